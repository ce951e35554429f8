// The JSON texts of answer and hand-raise batches: every record the host
// receives goes through one of the two builders.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "service/service.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Record(std::uint8_t kind, std::uint64_t card, std::uint8_t repeat, std::uint32_t word,
             std::uint8_t version) {
    Bytes r{0xB1, 0x00, 0x0F, 0x80, kind};
    for (int i = 4; i >= 0; --i) r.push_back(static_cast<std::uint8_t>(card >> (8 * i)));
    r.push_back(repeat);
    for (int i = 3; i >= 0; --i) r.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    r.push_back(version);
    r.push_back(0x00);
    r.push_back(vorlanic::FrameChecksum(r.data(), static_cast<int>(r.size())));
    return r;
}

// A classroom's mix: mostly mark answers, some numbers, the odd kind-254 and
// field-less record.
Bytes AnswerBatch(int count) {
    Bytes batch;
    for (int k = 0; k < count; ++k) {
        const std::uint64_t card = 1000000000ULL + static_cast<std::uint64_t>(k) * 7919;
        Bytes r;
        switch (k % 8) {
            case 3:
                r = Record(0x61, card, 0x01, 0x4140C02A, 0x12);
                break;  // the number 42
            case 5:
                r = Record(0x61, card, 0x00, 0xFE070000, 0x21);
                break;  // kind 254
            case 7:
                r = Record(0x61, card, 0x0A, 0x1F000000, 0xAB);
                break;  // no answer fields
            default:
                r = Record(0x61, card, 0x00, 0x20C000FF, 0x12);
                break;  // all eight marks
        }
        batch.insert(batch.end(), r.begin(), r.end());
    }
    return batch;
}

Bytes HandBatch(int count) {
    Bytes batch;
    for (int k = 0; k < count; ++k) {
        const Bytes r = Record(0x62, 9876543210ULL + static_cast<std::uint64_t>(k),
                               static_cast<std::uint8_t>(k % 3), k % 4 == 0 ? 0x01000000 : 0, 0x12);
        batch.insert(batch.end(), r.begin(), r.end());
    }
    return batch;
}

using Builder = vorlanic::JsonBuilder;

// The builder alone, into a text buffer made once.
void RunBuilder(benchmark::State& state, Builder builder, const Bytes& records) {
    const int count = static_cast<int>(state.range(0));
    std::unique_ptr<char[]> text(new char[vorlanic::JsonTextRoom(builder, std::size_t(count))]);
    for (auto _ : state) {
        int written = builder(records.data(), count, text.get());
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["text_bytes"] = static_cast<double>(std::strlen(text.get()));
}

void BM_QM_ToJson(benchmark::State& state) {
    RunBuilder(state, vorlanic::QM_ToJson, AnswerBatch(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_QM_ToJson)->Arg(1)->Arg(10)->Arg(1000);

void BM_QM_ToHandJson(benchmark::State& state) {
    RunBuilder(state, vorlanic::QM_ToHandJson, HandBatch(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_QM_ToHandJson)->Arg(1)->Arg(10)->Arg(1000);

// What one batch costs a delivery thread besides the builder: the copy of
// the records and the text room its records need, neither zero-filled.
void BM_QM_ToJsonWithBatchAllocations(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const Bytes records = AnswerBatch(count);
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[records.size()]);
        std::memcpy(copy.get(), records.data(), records.size());
        std::unique_ptr<char[]> text(
            new char[vorlanic::JsonTextRoom(vorlanic::QM_ToJson, std::size_t(count))]);
        int written = vorlanic::QM_ToJson(copy.get(), count, text.get());
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_QM_ToJsonWithBatchAllocations)->Arg(1)->Arg(10)->Arg(1000);

}  // namespace
