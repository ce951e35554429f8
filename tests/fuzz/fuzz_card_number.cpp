// Card-number texts from the host: any text converts like a base-10 signed
// 64-bit conversion with saturation, and its low 40 bits go on the wire as
// five bytes, most significant first.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "service/service.h"

namespace {

void Fail(const char* what, const char* text) {
    std::fprintf(stderr, "fuzz_card_number: %s for \"%s\"\n", what, text);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The host's text ends at its first zero byte; the copy ends exactly there.
    const std::size_t len = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> text(new char[len + 1]);
    std::memcpy(text.get(), data, len);
    text[len] = '\0';

    // The C library's own conversion in the "C" locale is the reference.
    errno = 0;
    const long long reference = std::strtoll(text.get(), nullptr, 10);
    const std::int64_t value = vorlanic::CardNumberFromText(text.get());
    if (value != reference) Fail("value differs from strtoll", text.get());

    // Five bytes, exactly, and they round-trip to the low 40 bits.
    std::unique_ptr<std::uint8_t[]> wire(new std::uint8_t[5]);
    vorlanic::PutCardNumber(static_cast<std::uint64_t>(value), wire.get());
    const std::uint64_t low40 = static_cast<std::uint64_t>(value) & 0xFFFFFFFFFFull;
    for (int i = 0; i < 5; ++i)
        if (wire[i] != static_cast<std::uint8_t>(low40 >> (8 * (4 - i))))
            Fail("wire byte wrong", text.get());
    if (vorlanic::GetCardNumber(wire.get()) != low40)
        Fail("wire bytes do not read back", text.get());
    return 0;
}
