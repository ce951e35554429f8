// The receive cycle's work on an arbitrary stream, split into reads at
// arbitrary bytes, driven here read by read as the receive thread drives it.
// Afterwards AnswerBuf and HandBuf must hold exactly the 18-byte answer and
// hand-raise uploads of the stream in order, the host must have seen exactly
// its raw frames, and an armed request must have been handed the first reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/stream_model.h"
#include "service/service.h"

using namespace vorlanic;

namespace {

std::vector<streammodel::Bytes> g_raws;

void ZREDU_CDECL OnEvent(int, int type, int length, const char* data) {
    if (type != EVENT_RAW_FRAME) return;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    g_raws.emplace_back(p, p + length);
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_routing: %s\n", what);
    std::abort();
}

std::unique_ptr<std::uint8_t[]> Buffer(std::uint32_t size) {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]());
}

// A device as a started receive thread leaves it, and that thread's state.
struct Receiver {
    DeviceRecord record;
    RecvState state;
    Receiver() {
        record.DeviceNo = 1;
        record.AnswerBuf = Buffer(RecordBufferSize);
        record.HandBuf = Buffer(RecordBufferSize);
        if (PrepareRecvState(state, WorkBufferSize) != 0) std::abort();
    }
    void Reset(bool arm) {
        record.AnswerLen = record.HandLen = 0;
        record.DroppedUploads.store(0);
        record.LastReply.reset();
        record.LastReplyLen = 0;
        record.ReplyEvent.Reset();
        record.AwaitingReply.store(arm ? 1 : 0);
        state.RxLen = state.Answers.len = state.Hands.len = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Receiver* receiver = [] {
        ZREDU_SetCallbackAddr(OnEvent);
        return new Receiver;
    }();
    if (size > 8192) return -1;  // a few reads' worth is enough

    FuzzedDataProvider fdp(data, size);
    const bool arm = fdp.ConsumeBool();
    const std::size_t pieces = fdp.ConsumeIntegralInRange<std::size_t>(0, 6);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < pieces; ++i) cuts.push_back(fdp.ConsumeIntegral<std::uint16_t>());
    const std::vector<std::uint8_t> stream = fdp.ConsumeRemainingBytes<std::uint8_t>();
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(stream.size());

    g_raws.clear();
    receiver->Reset(arm);
    DeviceRecord& record = receiver->record;
    RecvState& s = receiver->state;
    // Each piece is read as the transport would deliver it: as much of it
    // as the receive buffer has room for in one read, the rest in the next.
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        cut = std::min(cut, stream.size());
        while (from < cut) {
            const std::uint32_t room = WorkBufferSize - s.RxLen;
            if (room == 0) Fail("the receive buffer filled up and was never emptied");
            const auto got = static_cast<std::uint32_t>(std::min<std::size_t>(room, cut - from));
            std::memcpy(s.RxBuffer.get() + s.RxLen, stream.data() + from, got);
            TakeReceived(record, s, got);
            from += got;
        }
    }

    const streammodel::Expected want =
        streammodel::RouteAll(streammodel::CutAll(stream.data(), stream.size()));
    if (streammodel::Bytes(record.AnswerBuf.get(), record.AnswerBuf.get() + record.AnswerLen) !=
        want.answers)
        Fail("AnswerBuf differs from the answer uploads of the stream");
    if (streammodel::Bytes(record.HandBuf.get(), record.HandBuf.get() + record.HandLen) !=
        want.hands)
        Fail("HandBuf differs from the hand-raise uploads of the stream");
    if (record.DroppedUploads.load() != want.dropped) Fail("refused uploads miscounted");
    if (g_raws != want.raws) Fail("raw frames to the host differ");
    if (arm) {
        const bool signalled = record.ReplyEvent.Wait(0) == platform::WaitResult::Signalled;
        if (signalled != !want.replies.empty()) Fail("reply hand-off wrong");
        if (signalled && streammodel::Bytes(record.LastReply.get(),
                                            record.LastReply.get() + record.LastReplyLen) !=
                             want.replies.front())
            Fail("the reply handed over is not the first reply of the stream");
    } else if (record.LastReply) {
        Fail("a reply was taken while none was awaited");
    }
    return 0;
}
