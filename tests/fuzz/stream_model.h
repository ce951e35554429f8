// An independent model of how a byte stream from a station is cut into
// frames and where each frame goes, written straight from the wire rules so
// that the fuzz targets and the fault tests can compare the library with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streammodel {

using Bytes = std::vector<std::uint8_t>;

// Every frame the stream holds, in order: from each head byte 0xB1, L + 3
// bytes where L is the byte two after the head; bytes before a head are
// noise.  Cutting stops at the first frame that has not fully arrived.
inline std::vector<Bytes> CutAll(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> frames;
    std::size_t i = 0;
    for (;;) {
        while (i < size && data[i] != 0xB1) ++i;
        if (i + 3 > size) break;
        const std::size_t n = static_cast<std::size_t>(data[i + 2]) + 3;
        if (i + n > size) break;
        frames.emplace_back(data + i, data + i + n);
        i += n;
    }
    return frames;
}

enum class Route { Answer, Hand, Raw, Reply };

inline Route RouteOf(const Bytes& frame) {
    if (frame.size() >= 5 && frame[3] == 0x80) {
        if (frame[4] == 0x61) return Route::Answer;
        if (frame[4] == 0x62) return Route::Hand;
        if (frame[4] == 0xF8) return Route::Raw;
    }
    return Route::Reply;
}

// What the receive side must make of a stream: the answer and hand-raise
// buffers (only 18-byte records are kept), the raw frames for the host, the
// first reply (taken by an armed request) and how many uploads were refused.
struct Expected {
    Bytes answers, hands;
    std::vector<Bytes> raws;
    std::vector<Bytes> replies;
    std::uint32_t dropped = 0;
};

inline Expected RouteAll(const std::vector<Bytes>& frames) {
    Expected e;
    for (const Bytes& f : frames) {
        switch (RouteOf(f)) {
            case Route::Answer:
            case Route::Hand: {
                Bytes& to = RouteOf(f) == Route::Answer ? e.answers : e.hands;
                if (f.size() == 18)
                    to.insert(to.end(), f.begin(), f.end());
                else
                    ++e.dropped;
                break;
            }
            case Route::Raw:
                e.raws.push_back(f);
                break;
            case Route::Reply:
                e.replies.push_back(f);
                break;
        }
    }
    return e;
}

}  // namespace streammodel
