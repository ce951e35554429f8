// The real receive thread fed through a simulated station: an arbitrary
// stream, split into reads at arbitrary bytes.  Afterwards AnswerBuf and
// HandBuf must hold exactly the 18-byte answer and hand-raise uploads of the
// stream in order, the host must have seen exactly its raw frames, and an
// armed request must have been handed the first reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fuzz/stream_model.h"
#include "sim/sim_bridges.h"
#include "support.h"

using namespace vorlanic;

namespace {

std::mutex g_raw_lock;
std::vector<streammodel::Bytes> g_raws;

void ZREDU_CDECL OnEvent(int, int type, int length, const char* data) {
    if (type != EVENT_RAW_FRAME) return;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    std::lock_guard<std::mutex> lock(g_raw_lock);
    g_raws.emplace_back(p, p + length);
}

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_routing: %s\n", what);
    std::abort();
}

// A hang is a finding too.
void WaitOrFail(const std::function<bool()>& pred, const char* what) {
    if (!testsupport::Eventually(pred, 5000)) Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = [] {
        ZREDU_Init();
        ZREDU_SetCallbackAddr(OnEvent);
        return true;
    }();
    (void)initialised;
    if (size > 8192) return -1;  // a few reads' worth is enough

    FuzzedDataProvider fdp(data, size);
    const bool arm = fdp.ConsumeBool();
    const std::size_t pieces = fdp.ConsumeIntegralInRange<std::size_t>(0, 6);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < pieces; ++i) cuts.push_back(fdp.ConsumeIntegral<std::uint16_t>());
    const std::vector<std::uint8_t> stream = fdp.ConsumeRemainingBytes<std::uint8_t>();
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::size_t> offsets;
    for (std::size_t c : cuts)
        if (c > 0 && c < stream.size() && (offsets.empty() || offsets.back() != c))
            offsets.push_back(c);

    sim::SimHidBus::Get().Reset();
    {
        std::lock_guard<std::mutex> lock(g_raw_lock);
        g_raws.clear();
    }
    auto station = std::make_shared<sim::SimBaseStation>();
    const platform::Handle handle = testsupport::OpenSimCh9326("fuzz-route", station);
    const int device = testsupport::RegisterDevice(TransportHid, handle, HidLibrary::Ch9326);
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr || StartRecvThread(device) != RES_OK) Fail("setup failed");
    if (arm) {
        record->ReplyEvent.Reset();
        record->AwaitingReply.store(1);
    }

    if (!stream.empty()) station->SendSplit(stream, offsets);
    WaitOrFail([&] { return station->PendingBytes() == 0; }, "the stream was never read");
    // The cycle that took the last bytes has ended once the next read begins.
    const std::size_t reads = station->Reads();
    WaitOrFail([&] { return station->Reads() > reads; }, "receive thread stuck");

    const streammodel::Expected want =
        streammodel::RouteAll(streammodel::CutAll(stream.data(), stream.size()));
    {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        if (streammodel::Bytes(record->AnswerBuf.get(),
                               record->AnswerBuf.get() + record->AnswerLen) != want.answers)
            Fail("AnswerBuf differs from the answer uploads of the stream");
        if (streammodel::Bytes(record->HandBuf.get(), record->HandBuf.get() + record->HandLen) !=
            want.hands)
            Fail("HandBuf differs from the hand-raise uploads of the stream");
    }
    if (record->DroppedUploads.load() != want.dropped) Fail("refused uploads miscounted");
    {
        std::lock_guard<std::mutex> lock(g_raw_lock);
        if (g_raws != want.raws) Fail("raw frames to the host differ");
    }
    if (arm) {
        const bool signalled = record->ReplyEvent.Wait(0) == platform::WaitResult::Signalled;
        if (signalled != !want.replies.empty()) Fail("reply hand-off wrong");
        if (signalled) {
            std::lock_guard<std::mutex> lock(record->ReplyLock);
            if (streammodel::Bytes(record->LastReply.get(),
                                   record->LastReply.get() + record->LastReplyLen) !=
                want.replies.front())
                Fail("the reply handed over is not the first reply of the stream");
        }
    } else if (record->LastReply) {
        Fail("a reply was taken while none was awaited");
    }
    testsupport::UnregisterDevice(device);
    return 0;
}
