// Answers to the sign-in poll as the worker reads them from a byte stream
// (serial port, HID-to-UART bridge): the answer arrives in reads cut at
// arbitrary bytes, and reading goes on until the frame at the front is whole
// or the 128-byte buffer is full.  A list comes out exactly when the last
// byte read is the checksum of those before it and byte 3 is the poll
// command, and then it holds exactly the card numbers that lie whole in the
// read, as many as the length byte announces at most.  An answer that is one
// frame, however it is cut, is read exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/service.h"

using namespace vorlanic;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t RecvBufSize = 128;

[[noreturn]] void Fail(const char* what, const Bytes& answer) {
    std::fprintf(stderr, "fuzz_signin: %s\n  answer:", what);
    for (std::uint8_t b : answer) std::fprintf(stderr, " %02X", b);
    std::fprintf(stderr, "\n");
    std::abort();
}

// The text a list of the read's card numbers must give, or no list (-1).
int Expect(const Bytes& read, bool with_time, std::string* text) {
    if (read.size() < 4 || read[3] != CMD_SIGN_IN_POLL) return -1;
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < read.size(); ++i) sum += read[i];
    if (static_cast<std::uint8_t>(sum + read.back()) != 0) return -1;
    int n = (read[2] - 2) / 5;
    const int whole = read.size() > 5 ? static_cast<int>(read.size() - 5) / 5 : 0;
    n = std::max(0, std::min(n, whole));
    text->clear();
    for (int k = 0; k < n; ++k) {
        unsigned long long card = 0;
        for (int i = 0; i < 5; ++i)
            card = (card << 8) | read[static_cast<std::size_t>(4 + 5 * k + i)];
        char entry[32];
        std::snprintf(entry, sizeof entry, with_time ? "%.10llu," : "%.10llu;", card);
        *text += entry;
        // The local time: "yyyy-mm-dd hh:mm:ss;", checked by its shape below.
        if (with_time) *text += "####-##-## ##:##:##;";
    }
    return n;
}

bool SameShape(const std::string& got, const std::string& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool digit = got[i] >= '0' && got[i] <= '9';
        if (want[i] == '#' ? !digit : got[i] != want[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256) return -1;  // two buffers' worth is enough
    FuzzedDataProvider fdp(data, size);
    const bool with_time = fdp.ConsumeBool();
    std::vector<std::size_t> cuts;
    const std::size_t pieces = fdp.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < pieces; ++i) cuts.push_back(fdp.ConsumeIntegral<std::uint8_t>());
    const Bytes answer = fdp.ConsumeRemainingBytes<std::uint8_t>();
    for (std::size_t& cut : cuts) cut = std::min(cut, answer.size());
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(answer.size());

    // The worker's reads: each brings the next piece, or as much of it as
    // the buffer has room for; the first read that ends with the frame at
    // the front whole, or the buffer full, is the last.
    std::uint8_t RecvBuf[RecvBufSize] = {};
    std::uint32_t got = 0;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (from == cut) continue;
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(RecvBufSize - got, cut - from));
        std::memcpy(RecvBuf + got, answer.data() + from, n);
        got += n;
        from += n;
        if (got >= RecvBufSize || WholeFrameLength(RecvBuf, got) != 0) break;
    }
    const Bytes read(RecvBuf, RecvBuf + got);
    if (answer.size() >= 3 && answer.size() == static_cast<std::size_t>(answer[2]) + 3 &&
        answer.size() <= RecvBufSize && read != answer)
        Fail("an answer of one frame was not read exactly", answer);

    char text[8192];
    std::memset(text, 0x5A, sizeof text);
    const int n = SignInList(RecvBuf, got, with_time, text);
    std::string want;
    const int expected = Expect(read, with_time, &want);
    if (n != expected) Fail("a list came that should not, or none came, or its length", read);
    if (n >= 0 && !SameShape(text, want))
        Fail("the list differs from the card numbers of the answer", read);
    return 0;
}
