// Frame cutting and the frame checksum: the receive thread runs FindFrame
// over every byte a station sends, and every frame written carries a
// FrameChecksum.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/link.h"
#include "service/service.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Append(Bytes& stream, Bytes frame) {
    frame.push_back(vorlanic::FrameChecksum(frame.data(), static_cast<int>(frame.size())));
    stream.insert(stream.end(), frame.begin(), frame.end());
}

// What a busy station sends: mostly 18-byte answers, some hand raises, a
// reply now and then, a raw report, and a little line noise before a head.
Bytes MixedStream(std::size_t at_least) {
    Bytes stream;
    std::uint32_t n = 0;
    while (stream.size() < at_least) {
        const std::uint8_t card = static_cast<std::uint8_t>(n);
        switch (n % 16) {
            case 5:
                Append(stream, {0xB1, 0x00, 0x0F, 0x80, 0x62, 0x00, 0x00, 0x01, 0xE2, card, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x12, 0x00});
                break;
            case 9:
                Append(stream, {0xB1, 0x00, 0x04, 0x00, 0x02, 0x01});  // firmware reply
                break;
            case 12:
                stream.push_back(0x00);  // noise the cutter passes over
                stream.push_back(0x7E);
                Append(stream, {0xB1, 0x00, 0x11, 0x80, 0xF8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                13, 14});
                break;
            default:
                Append(stream, {0xB1, 0x00, 0x0F, 0x80, 0x61, 0x00, 0x00, 0x01, 0xE2, card, 0x00,
                                0x20, 0xC0, 0x00, 0x05, 0x12, 0x00});
                break;
        }
        ++n;
    }
    return stream;
}

// The cutter as the receive thread calls it, over a long stream held whole
// (the thread's moves of the unparsed rest are not part of this figure).
void BM_FindFrame(benchmark::State& state) {
    const Bytes stream = MixedStream(static_cast<std::size_t>(state.range(0)));
    std::uint8_t frame[vorlanic::WorkBufferSize];
    std::uint64_t frames = 0;
    for (auto _ : state) {
        const std::uint8_t* p = stream.data();
        std::uint32_t left = static_cast<std::uint32_t>(stream.size());
        for (;;) {
            std::uint32_t saved = 0;
            const std::uint32_t consumed = vorlanic::FindFrame(p, left, frame, &saved);
            frames += saved != 0;
            if (consumed == 0) break;
            p += consumed;
            left -= consumed;
        }
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindFrame)->Arg(4096)->Arg(1 << 20);

// The receive thread's own loop: a 4096-byte read window, cut, move the rest
// to the front, read more.
void BM_FindFrameReceiveWindow(benchmark::State& state) {
    const Bytes stream = MixedStream(1 << 20);
    std::uint8_t rx[vorlanic::WorkBufferSize];
    std::uint8_t frame[vorlanic::WorkBufferSize];
    for (auto _ : state) {
        std::size_t fed = 0;
        std::uint32_t rx_len = 0;
        while (fed < stream.size() || rx_len >= 3) {
            std::uint32_t room = vorlanic::WorkBufferSize - rx_len;
            std::uint32_t take =
                static_cast<std::uint32_t>(std::min<std::size_t>(room, stream.size() - fed));
            std::memcpy(rx + rx_len, stream.data() + fed, take);
            fed += take;
            rx_len += take;
            for (;;) {
                std::uint32_t saved = 0;
                const std::uint32_t consumed = vorlanic::FindFrame(rx, rx_len, frame, &saved);
                if (consumed == 0) break;
                rx_len -= consumed;
                if (rx_len == 0) break;
                std::memmove(rx, rx + consumed, rx_len);
            }
            if (take == 0) break;
        }
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FindFrameReceiveWindow);

void BM_FrameChecksum(benchmark::State& state) {
    Bytes frame(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37);
    const int count = static_cast<int>(frame.size()) - 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        std::uint8_t sum = vorlanic::FrameChecksum(frame.data(), count);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * count);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// A keep-alive, an answer record, the longest frame.
BENCHMARK(BM_FrameChecksum)->Arg(5)->Arg(18)->Arg(258);

}  // namespace
