// The receive thread of a device: it reads what the station sends, cuts it
// into frames and routes each by its bytes 3 and 4.
#include <cstring>
#include <new>

#include "platform/ch9326.h"
#include "service/service.h"

namespace vorlanic {

std::atomic<bool> WaitsEndEarly{true};
platform::Event& RecordsAppended = Immortal<platform::Event>(platform::Event::Mode::Auto);
platform::Event& HandsAppended = Immortal<platform::Event>(platform::Event::Mode::Auto);

namespace {

// The receive cycle's pause when the transport cannot be waited on.
constexpr std::uint32_t kCycleMs = kLongestInputPauseMs;

std::unique_ptr<std::uint8_t[]> Allocate(std::uint32_t size) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]());
}

// Stages one answer or hand-raise upload.  Only whole records are staged, so
// record boundaries in AnswerBuf and HandBuf can never shift.
void Stage(DeviceRecord& record, std::uint8_t* stage, std::uint32_t& stage_len,
           const std::uint8_t* frame, std::uint32_t n) {
    if (n != AnswerRecordSize || stage_len + n > WorkBufferSize) {
        record.DroppedUploads.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::memcpy(stage + stage_len, frame, n);
    stage_len += n;
}

// Hands a reply to the armed requester.  A reply while nothing is armed is
// dropped; so is one whose copy cannot be made (the requester then times
// out: the event is never set without a new reply in LastReply).
void TakeReply(DeviceRecord& record, const std::uint8_t* frame, std::uint32_t n) {
    if (record.AwaitingReply.load() == 0) return;
    std::unique_ptr<std::uint8_t[]> copy = Allocate(n);
    if (!copy) return;
    std::memcpy(copy.get(), frame, n);
    if (record.AwaitingReply.exchange(0) == 0) return;  // given up meanwhile
    {
        std::lock_guard<std::mutex> lock(record.ReplyLock);
        record.LastReply = std::move(copy);
        record.LastReplyLen = n;
    }
    record.ReplyEvent.Set();
}

void RouteFrame(DeviceRecord& record, RecvState& s, const std::uint8_t* frame, std::uint32_t n) {
    // Frames with L of 0 or 1 have no bytes 3 and 4 of their own: replies.
    if (n >= 5 && frame[3] == UploadMarker) {
        switch (frame[4]) {
            case UPLOAD_ANSWER:
                Stage(record, s.AnswerStage.get(), s.AnswerStageLen, frame, n);
                return;
            case UPLOAD_HAND:
                Stage(record, s.HandStage.get(), s.HandStageLen, frame, n);
                return;
            case UPLOAD_RAW: {
                // A close made from another callback does not wait for this one.
                struct InCallback {
                    std::atomic<int>& flag;
                    ~InCallback() { flag.store(0); }
                } in_callback{record.RecvInCallback};
                record.RecvInCallback.store(1);
                SendEvent(record.DeviceNo, EVENT_RAW_FRAME, static_cast<int>(n), frame);
                return;
            }
            default:
                break;
        }
    }
    TakeReply(record, frame, n);
}

// Appends a stage to AnswerBuf or HandBuf under DeviceMutex; what does not fit
// is dropped whole records at a time and counted.
void Deliver(DeviceRecord& record, std::uint8_t* stage, std::uint32_t& stage_len,
             std::unique_ptr<std::uint8_t[]>& buffer, std::uint32_t& buffer_len) {
    std::lock_guard<std::recursive_timed_mutex> lock(record.DeviceMutex);
    if (!buffer) return;  // stopped meanwhile: keep nothing
    std::uint32_t room = RecordBufferSize - buffer_len;
    std::uint32_t take = stage_len <= room ? stage_len : room - room % AnswerRecordSize;
    std::memcpy(buffer.get() + buffer_len, stage, take);
    buffer_len += take;
    if (take < stage_len)
        record.DroppedUploads.fetch_add((stage_len - take) / AnswerRecordSize,
                                        std::memory_order_relaxed);
    stage_len = 0;
}

// The receive cycles, repeated while RecvRunning is set.
void Cycles(DeviceRecord& rec, RecvState& s) {
    DeviceRecord* record = &rec;
    InputPacing pacing;
    while (record->RecvRunning.load() != 0) {
        // With a wake the wait needs no limit: StopRecvThread ends it.
        // Without one the pause is paced: short only while bytes come.  A
        // wait that saw no bytes leaves the port unread.
        bool readable = true;
        const bool early = WaitsEndEarly.load(std::memory_order_relaxed);
        const bool paced = early && record->RecvWake == 0;
        if (!early)
            platform::SleepMs(kCycleMs);
        else
            readable = WaitForInput(*record, paced ? pacing.pause_ms : platform::kInfinite);
        s.AnswerStageLen = 0;
        std::uint32_t got = 0;
        if (readable &&
            !ReadTransport(*record, s.RxBuffer.get() + s.RxLen, WorkBufferSize - s.RxLen, &got)) {
            record->Connected.store(0);
            NudgeDelivery();
            break;
        }
        // A reply awaited is bytes on their way.
        if (paced) PaceInput(pacing, got != 0 || record->AwaitingReply.load() != 0);
        if (got != 0) TakeReceived(*record, s, got);
    }
}

}  // namespace

void TakeReceived(DeviceRecord& record, RecvState& s, std::uint32_t got) {
    s.RxLen += got;
    for (;;) {
        std::uint32_t dwBytesSaved = 0;
        const std::uint32_t consumed =
            FindFrame(s.RxBuffer.get(), s.RxLen, s.FrameBuffer.get(), &dwBytesSaved);
        if (dwBytesSaved != 0) RouteFrame(record, s, s.FrameBuffer.get(), dwBytesSaved);
        if (consumed == 0) break;
        s.RxLen -= consumed;
        if (s.RxLen == 0) break;
        std::memmove(s.RxBuffer.get(), s.RxBuffer.get() + consumed, s.RxLen);
    }
    const bool answers = s.AnswerStageLen != 0, hands = s.HandStageLen != 0;
    if (answers)
        Deliver(record, s.AnswerStage.get(), s.AnswerStageLen, record.AnswerBuf, record.AnswerLen);
    if (hands) Deliver(record, s.HandStage.get(), s.HandStageLen, record.HandBuf, record.HandLen);
    if ((answers || hands) && WaitsEndEarly.load(std::memory_order_relaxed)) {
        RecordsAppended.Set();
        if (hands) HandsAppended.Set();
    }
}

std::uint32_t FindFrame(const std::uint8_t* buffer, std::uint32_t count, std::uint8_t* frame,
                        std::uint32_t* frame_length) {
    *frame_length = 0;
    if (count < 3) return 0;
    std::uint32_t k = 0;
    while (k < count && buffer[k] != ReplyHeader) ++k;
    if (k == count) return count;
    const std::uint32_t r = count - k;
    if (r < 3) return k;
    const std::uint32_t n = static_cast<std::uint32_t>(buffer[k + 2]) + 3;
    if (n > r) return k;
    std::memcpy(frame, buffer + k, n);
    *frame_length = n;
    return k + n;
}

void Thread_RecvData(DeviceRecord* record) {
    SetCurrentLibraryThread(LibraryThread::Receive, record);
    RecvState s;
    // A device in error is reported from the delivery threads' next pass.
    auto fail = [record](int code) {
        record->RecvError.store(code);
        NudgeDelivery();
    };
    s.RxBuffer = Allocate(WorkBufferSize);
    if (!s.RxBuffer) return fail(RECV_ERR_RX);
    s.AnswerStage = Allocate(WorkBufferSize);
    if (s.AnswerStage) s.HandStage = Allocate(WorkBufferSize);
    if (!s.AnswerStage || !s.HandStage) return fail(RECV_ERR_STAGE);
    s.FrameBuffer = Allocate(WorkBufferSize);
    if (!s.FrameBuffer) return fail(RECV_ERR_FRAME);
    // A CH9326 device is read through its library's own buffered reader.
    if (record->TransportKind == TransportHid && record->HidOpener == HidLibrary::Ch9326) {
        if (platform::CH9326InitThreadData(record->HidHandle) == 0) return;
        record->ThreadDataStarted = 1;
    }

    // Nothing may escape the thread: a host callback or a lock that throws
    // ends the reading, and the device is reported as no longer connected.
    try {
        Cycles(*record, s);
    } catch (...) {
        record->Connected.store(0);
        NudgeDelivery();
    }

    if (record->ThreadDataStarted) platform::CH9326StopThread(record->HidHandle);
}

int StartRecvThread(int device) {
    VORLANIC_TRACE();
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    // From its own raw-frame callback: the thread runs.
    if (CurrentReceiveDevice() == record) return RES_OK;
    std::lock_guard<std::mutex> lifecycle(record->RecvLifecycle);
    // A station being closed gets no new reader.
    if (record->Closing.load() != 0) return RES_NO_DEVICE;
    if (record->RecvRunning.load() != 0) return RES_OK;
    FlushTransport(*record);
    std::unique_ptr<std::uint8_t[]> answers = Allocate(RecordBufferSize);
    if (!answers) return ERR_HEAP;
    std::unique_ptr<std::uint8_t[]> hands = Allocate(RecordBufferSize);
    if (!hands) return ERR_HEAP;
    {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        record->AnswerBuf = std::move(answers);
        record->HandBuf = std::move(hands);
    }
    if (record->RecvThread.joinable()) record->RecvThread.join();
    record->ThreadDataStarted = 0;
    CloseRecvWake(*record);  // one that ended by itself may have used it
    OpenRecvWake(*record);
    // The flag is set before the thread exists, so its first test finds 1.
    record->RecvRunning.store(1);
    try {
        record->RecvThread = std::thread(Thread_RecvData, record);
    } catch (...) {
        // No thread (the system refused one, or there was no memory for its
        // state): nothing may claim that one runs.
        record->RecvRunning.store(0);
        CloseRecvWake(*record);
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        record->AnswerBuf.reset();
        record->HandBuf.reset();
        return ERR_LOCK;
    }
    // A newly opened device may be due a keep-alive or a report.
    NudgeDelivery();
    return RES_OK;
}

int StopRecvThread(int device) {
    VORLANIC_TRACE();
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    return StopRecvThreadOf(*record);
}

int StopRecvThreadOf(DeviceRecord& device) {
    DeviceRecord* record = &device;
    // The receive thread cannot wait for itself to end, and a delivery thread
    // visiting this device holds the mutex the receive thread may wait for.
    if (CurrentReceiveDevice() == record || CurrentVisitedDevice() == record)
        return ZREDU_ERR_IN_CALLBACK;
    std::lock_guard<std::mutex> lifecycle(record->RecvLifecycle);
    // A thread that ended by itself (a failed read) is still joined here.
    if (record->RecvRunning.load() == 0 && !record->RecvThread.joinable()) return RES_OK;
    record->RecvRunning.store(0);
    WakeRecv(*record);
    if (record->RecvThread.joinable()) record->RecvThread.join();
    CloseRecvWake(*record);
    std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
    record->AnswerBuf.reset();
    record->HandBuf.reset();
    record->AnswerLen = 0;
    record->HandLen = 0;
    return RES_OK;
}

}  // namespace vorlanic

using namespace vorlanic;

int ZREDU_STDCALL ZREDU_StartRecvData(int device) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int {
        if (LookupDevice(device) == nullptr) return RES_NO_DEVICE;
        return StartRecvThread(device);
    });
}

int ZREDU_STDCALL ZREDU_StopRecvData(int device) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int {
        if (LookupDevice(device) == nullptr) return RES_NO_DEVICE;
        return StopRecvThread(device);
    });
}
