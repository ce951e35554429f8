// The whitelist read-back's frame assembly, fed as its reads feed it: up to
// five whitelist frames of any legal size (0 to 50 card numbers), sent back
// to back and cut into reads at arbitrary bytes.  Whatever the cuts, the
// card numbers taken must be exactly those of the first four frames, in
// order, and nothing past them may be written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/service.h"

using namespace vorlanic;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr unsigned long long Untouched = 0xA5A5A5A5A5A5A5A5ull;

[[noreturn]] void Fail(const char* what, const Bytes& stream) {
    std::fprintf(stderr, "fuzz_readback: %s\n  stream of %zu bytes:", what, stream.size());
    for (std::uint8_t b : stream) std::fprintf(stderr, " %02X", b);
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int frames = fdp.ConsumeIntegralInRange<int>(1, 5);
    Bytes stream;
    std::vector<unsigned long long> sent;
    for (int f = 0; f < frames; ++f) {
        const int n = fdp.ConsumeIntegralInRange<int>(0, 50);
        // The head of the first frame, the status and the checksum are not
        // looked at: any byte will do.
        const std::uint8_t head = f == 0 ? fdp.ConsumeIntegral<std::uint8_t>() : 0xB1;
        const Bytes cards = fdp.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(5 * n));
        const auto status = fdp.ConsumeIntegral<std::uint8_t>();
        const auto checksum = fdp.ConsumeIntegral<std::uint8_t>();
        stream.insert(stream.end(), {head, 0x00, static_cast<std::uint8_t>(5 * n + 3), status,
                                     static_cast<std::uint8_t>(n)});
        for (int i = 0; i < n; ++i) {
            unsigned long long card = 0;
            for (int b = 0; b < 5; ++b) {
                const std::size_t at = static_cast<std::size_t>(5 * i + b);
                const std::uint8_t byte = at < cards.size() ? cards[at] : 0;
                stream.push_back(byte);
                card = (card << 8) | byte;
            }
            if (f < 4) sent.push_back(card);
        }
        stream.push_back(checksum);
    }
    std::vector<std::size_t> cuts;
    const std::size_t pieces = fdp.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < pieces; ++i)
        cuts.push_back(fdp.ConsumeIntegralInRange<std::size_t>(0, stream.size()));
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(stream.size());

    // As the read-back takes them: each frame as soon as it is whole; when
    // the reads end (no more within a window), what has come.
    std::uint8_t RecvBuf[WhitelistReadRoom] = {};
    std::uint32_t received = 0;
    unsigned long long out[201];
    std::fill(std::begin(out), std::end(out), Untouched);
    int k = 0, taken = 0;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        while (from < cut && taken < 4) {
            const std::uint32_t room = WhitelistReadRoom - received;
            if (room == 0) Fail("the read buffer filled up without a whole frame", stream);
            const auto got = static_cast<std::uint32_t>(std::min<std::size_t>(room, cut - from));
            std::memcpy(RecvBuf + received, stream.data() + from, got);
            received += got;
            from += got;
            while (taken < 4 && WholeFrameLength(RecvBuf, received) != 0) {
                if (!TakeWhitelistFrame(RecvBuf, &received, out, &k))
                    Fail("a whole frame was refused", stream);
                ++taken;
            }
        }
    }
    while (taken < 4 && TakeWhitelistFrame(RecvBuf, &received, out, &k)) ++taken;

    if (taken != std::min(frames, 4)) Fail("frames taken differ from the frames sent", stream);
    if (k != static_cast<int>(sent.size())) Fail("as many card numbers as sent", stream);
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (out[i] != sent[i]) Fail("a card number differs from the one sent", stream);
    for (std::size_t i = sent.size(); i < 201; ++i)
        if (out[i] != Untouched) Fail("an entry past the card numbers was written", stream);
    for (std::uint32_t i = received; i < WhitelistReadRoom; ++i)
        if (RecvBuf[i] != 0) Fail("the read buffer is not zero past what was read", stream);
    return 0;
}
