// FindFrame driven the way the receive thread drives it: an arbitrary byte
// stream arriving in reads of arbitrary sizes.  Whatever the boundaries, the
// frames cut must be exactly the well-formed frames of the stream, in order,
// and nothing may be read or written outside the buffers handed over.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/stream_model.h"
#include "service/service.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_frames: %s\n", what);
    std::abort();
}

constexpr std::uint32_t kRx = vorlanic::WorkBufferSize;
constexpr std::uint32_t kMaxFrame = 258;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    // Read sizes come from the end of the input, the stream from its front.
    const std::size_t stream_len =
        fdp.ConsumeIntegralInRange<std::size_t>(0, fdp.remaining_bytes());
    const std::vector<std::uint8_t> stream = fdp.ConsumeBytes<std::uint8_t>(stream_len);
    std::vector<std::uint32_t> reads;
    while (fdp.remaining_bytes() > 0)
        reads.push_back(fdp.ConsumeIntegralInRange<std::uint32_t>(1, kRx));

    std::vector<streammodel::Bytes> cut;
    std::uint8_t rx[kRx];
    std::uint32_t rx_len = 0;
    std::size_t pos = 0, next_read = 0;
    while (pos < stream.size()) {
        // One cycle: the read offers the free end of the buffer.
        std::uint32_t want = next_read < reads.size() ? reads[next_read++] : kRx;
        std::uint32_t got = std::min<std::uint32_t>(
            {want, kRx - rx_len, static_cast<std::uint32_t>(stream.size() - pos)});
        if (got == 0) Fail("the receive buffer has no room for a read");
        std::memcpy(rx + rx_len, stream.data() + pos, got);
        pos += got;
        rx_len += got;
        for (;;) {
            // Exactly sized copies, so that any access past them is caught.
            std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[rx_len]);
            std::memcpy(buffer.get(), rx, rx_len);
            std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[kMaxFrame]);
            std::uint32_t frame_len = 12345;
            const std::uint32_t consumed =
                vorlanic::FindFrame(buffer.get(), rx_len, frame.get(), &frame_len);
            if (std::memcmp(buffer.get(), rx, rx_len) != 0) Fail("FindFrame changed its input");
            if (consumed > rx_len) Fail("consumed more than the buffer holds");
            if (frame_len != 0) {
                if (frame_len < 3 || frame_len > kMaxFrame || frame_len > consumed)
                    Fail("bad frame length");
                const std::uint8_t* start = rx + consumed - frame_len;
                if (start[0] != 0xB1 || start[2] + 3u != frame_len)
                    Fail("cut frame is not head, L, L bytes");
                if (std::memchr(rx, 0xB1, consumed - frame_len) != nullptr)
                    Fail("skipped a head byte");
                if (std::memcmp(frame.get(), start, frame_len) != 0) Fail("frame copy differs");
                cut.emplace_back(frame.get(), frame.get() + frame_len);
            } else if (consumed != 0 && consumed != rx_len) {
                // Only noise is consumed without a frame: up to the head, or all.
                if (rx[consumed] != 0xB1 || std::memchr(rx, 0xB1, consumed) != nullptr)
                    Fail("consumed bytes without cutting a frame");
            }
            if (consumed == 0) break;
            rx_len -= consumed;
            if (rx_len == 0) break;
            std::memmove(rx, rx + consumed, rx_len);
        }
        // Between cycles: at most 2 bytes, or the beginning of one frame.
        if (rx_len > 2 && (rx[0] != 0xB1 || rx_len >= rx[2] + 3u))
            Fail("leftover is not one frame's start");
    }

    const std::vector<streammodel::Bytes> expected =
        streammodel::CutAll(stream.data(), stream.size());
    if (cut != expected) Fail("frames cut differ from the frames in the stream");
    return 0;
}
