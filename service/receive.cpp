// The receive thread of a device: it reads what the station sends, cuts it
// into frames and routes each by its bytes 3 and 4.  Serial ports on a
// platform that can wait on many at once are read by the reader instead
// (reader.cpp), through the same per-read work.
#include "service/receive.h"

#include <cstring>
#include <new>

#include "platform/ch9326.h"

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
void Stage(DeviceRecord& record, StageBuffer& stage, const std::uint8_t* frame, std::uint32_t n) {
    if (n != AnswerRecordSize) {
        record.DroppedUploads.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (stage.len + n > stage.room) {
        std::uint32_t room = stage.room * 2;
        if (room > stage.limit) room = stage.limit;
        std::unique_ptr<std::uint8_t[]> grown;
        if (room >= stage.len + n) grown.reset(new (std::nothrow) std::uint8_t[room]);
        if (!grown) {
            record.DroppedUploads.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::memcpy(grown.get(), stage.bytes.get(), stage.len);
        stage.bytes = std::move(grown);
        stage.room = room;
    }
    std::memcpy(stage.bytes.get() + stage.len, frame, n);
    stage.len += n;
}

// Hands a reply to the armed requester.  A reply while nothing is armed is
// dropped, and noted: it may be the answer to a frame that awaits none, or a
// late one, which the next request waits out.  One whose copy cannot be made
// is dropped too (the requester then times out: the event is never set
// without a new reply in LastReply).
void TakeReply(DeviceRecord& record, const std::uint8_t* frame, std::uint32_t n) {
    if (record.AwaitingReply.load() == 0) {
        NoteStrayFrame(record);
        return;
    }
    std::unique_ptr<std::uint8_t[]> copy = Allocate(n);
    if (!copy) return;
    std::memcpy(copy.get(), frame, n);
    if (record.AwaitingReply.exchange(0) == 0) {  // given up meanwhile
        NoteStrayFrame(record);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(record.ReplyLock);
        record.LastReply = std::move(copy);
        record.LastReplyLen = n;
    }
    record.ReplyEvent.Set();
}

void RouteFrame(DeviceRecord& record, RecvState& s, RawFrameSink raw, void* context,
                const std::uint8_t* frame, std::uint32_t n) {
    // Frames with L of 0 or 1 have no bytes 3 and 4 of their own: replies.
    if (n >= 5 && frame[3] == UploadMarker) {
        switch (frame[4]) {
            case UPLOAD_ANSWER:
                Stage(record, s.Answers, frame, n);
                return;
            case UPLOAD_HAND:
                Stage(record, s.Hands, frame, n);
                return;
            case UPLOAD_RAW:
                raw(context, record, frame, n);
                return;
            default:
                break;
        }
    }
    TakeReply(record, frame, n);
}

// Appends one stage to AnswerBuf or HandBuf, DeviceMutex held; what does not
// fit is dropped whole records at a time and counted.  The stage is empty
// after.
bool Append(DeviceRecord& record, StageBuffer& stage, std::unique_ptr<std::uint8_t[]>& buffer,
            std::uint32_t& buffer_len) {
    const std::uint32_t staged = stage.len;
    stage.len = 0;
    if (staged == 0 || !buffer) return false;  // stopped meanwhile: keep nothing
    std::uint32_t room = RecordBufferSize - buffer_len;
    std::uint32_t take = staged <= room ? staged : room - room % AnswerRecordSize;
    std::memcpy(buffer.get() + buffer_len, stage.bytes.get(), take);
    buffer_len += take;
    if (take < staged)
        record.DroppedUploads.fetch_add((staged - take) / AnswerRecordSize,
                                        std::memory_order_relaxed);
    return take != 0;
}

// The receive thread hands a raw frame to the host at once.
void CallHost(void*, DeviceRecord& record, const std::uint8_t* frame, std::uint32_t n) {
    // A close made from another callback does not wait for this one.
    struct InCallback {
        std::atomic<int>& flag;
        ~InCallback() { flag.store(0); }
    } in_callback{record.RecvInCallback};
    record.RecvInCallback.store(1);
    SendEvent(record.DeviceNo, EVENT_RAW_FRAME, static_cast<int>(n), frame);
}

// The receive cycles, repeated while RecvRunning is set.
void Cycles(DeviceRecord& record, RecvState& s) {
    InputPacing pacing;
    while (record.RecvRunning.load() != 0) {
        // With a wake the wait needs no limit: StopRecvThread ends it.
        // Without one the pause is paced: short only while bytes come.  A
        // wait that saw no bytes leaves the port unread.
        bool readable = true;
        const bool early = WaitsEndEarly.load(std::memory_order_relaxed);
        const bool paced = early && record.RecvWake == 0;
        if (!early)
            platform::SleepMs(kCycleMs);
        else
            readable = WaitForInput(record, paced ? pacing.pause_ms : platform::kInfinite);
        ReadResult read;
        if (readable) read = ReadOnce(record, s);
        if (!read.ok) break;
        // A reply awaited is bytes on their way.
        if (paced) PaceInput(pacing, read.got != 0 || record.AwaitingReply.load() != 0);
        if (read.got != 0) TakeReceived(record, s, read.got);
        // A keep-alive whose write may wait is written here, where waiting
        // holds up this station alone.
        if (record.KeepAliveDue.load(std::memory_order_relaxed) != 0)
            WriteKeepAliveOfOwnStation(record);
    }
}

}  // namespace

int PrepareRecvState(RecvState& s, std::uint32_t stage_limit) {
    s.RxBuffer = Allocate(WorkBufferSize);
    if (!s.RxBuffer) return RECV_ERR_RX;
    for (StageBuffer* stage : {&s.Answers, &s.Hands}) {
        stage->bytes = Allocate(WorkBufferSize);
        if (!stage->bytes) return RECV_ERR_STAGE;
        stage->room = WorkBufferSize;
        stage->limit = stage_limit < WorkBufferSize ? WorkBufferSize : stage_limit;
    }
    s.FrameBuffer = Allocate(WorkBufferSize);
    if (!s.FrameBuffer) return RECV_ERR_FRAME;
    return 0;
}

ReadResult ReadOnce(DeviceRecord& record, RecvState& s) {
    ReadResult result;
    const std::uint32_t room = WorkBufferSize - s.RxLen;
    if (!ReadTransport(record, s.RxBuffer.get() + s.RxLen, room, &result.got)) {
        MarkLost(record);
        result.ok = false;
        return result;
    }
    result.full = result.got != 0 && result.got == room;
    return result;
}

void RouteReceived(DeviceRecord& record, RecvState& s, std::uint32_t got, RawFrameSink raw,
                   void* context) {
    s.RxLen += got;
    for (;;) {
        std::uint32_t dwBytesSaved = 0;
        const std::uint32_t consumed =
            FindFrame(s.RxBuffer.get(), s.RxLen, s.FrameBuffer.get(), &dwBytesSaved);
        if (dwBytesSaved != 0)
            RouteFrame(record, s, raw, context, s.FrameBuffer.get(), dwBytesSaved);
        if (consumed == 0) break;
        s.RxLen -= consumed;
        if (s.RxLen == 0) break;
        std::memmove(s.RxBuffer.get(), s.RxBuffer.get() + consumed, s.RxLen);
    }
}

void TakeReceived(DeviceRecord& record, RecvState& s, std::uint32_t got) {
    RouteReceived(record, s, got, CallHost, nullptr);
    const int appended = AppendStages(record, s, true);
    if (appended != 0) SignalAppended((appended & kAppendedHands) != 0);
}

bool StagesEmpty(const RecvState& s) { return s.Answers.len == 0 && s.Hands.len == 0; }

int AppendStages(DeviceRecord& record, RecvState& s, bool wait) {
    if (StagesEmpty(s)) return 0;
    std::unique_lock<std::recursive_timed_mutex> lock(record.DeviceMutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return kAppendBusy;
    int appended = 0;
    if (Append(record, s.Answers, record.AnswerBuf, record.AnswerLen)) appended |= kAppendedAnswers;
    if (Append(record, s.Hands, record.HandBuf, record.HandLen)) appended |= kAppendedHands;
    lock.unlock();
    if (appended != 0) MarkAppended(record.DeviceNo, (appended & kAppendedHands) != 0);
    return appended;
}

void SignalAppended(bool hands) {
    if (!WaitsEndEarly.load(std::memory_order_relaxed)) return;
    RecordsAppended.Set();
    if (hands) HandsAppended.Set();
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
    if (const int code = PrepareRecvState(s, WorkBufferSize); code != 0) {
        record->RecvError.store(code);
        NudgeDelivery();
        return;
    }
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
        MarkLost(*record);
    }

    if (record->ThreadDataStarted) platform::CH9326StopThread(record->HidHandle);
}

void MarkLost(DeviceRecord& record) {
    record.Connected.store(0);
    // A request waiting for its answer ends now, not at its time-out; so
    // does one waiting out an answer owed to a frame nothing was armed for.
    WakeReplyWaiters(record);
    NudgeDelivery();
}

int StartRecvThread(int device) {
    VORLANIC_TRACE();
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    // From its own raw-frame callback: the thread runs.
    if (CurrentReceiveDevice() == record) return RES_OK;
    // A delivery visit of this device holds its DeviceMutex across the
    // callback, and a stop or a direct read on a host thread holds the
    // lifecycle while it waits for that mutex: the two would wait for each
    // other.
    if (CurrentVisitedDevice() == record) return ZREDU_ERR_IN_CALLBACK;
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
    // The flag is set before the thread exists, so its first test finds 1.
    record->RecvRunning.store(1);
    if (ReaderCanServe(*record) && ReaderAdd(*record) == RES_OK) {
        NudgeDelivery();
        return RES_OK;
    }
    OpenRecvWake(*record);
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
    if (record->Reader != nullptr) {
        record->RecvRunning.store(0);
        ReaderRemove(*record);
    } else {
        // A thread that ended by itself (a failed read) is still joined here.
        if (record->RecvRunning.load() == 0 && !record->RecvThread.joinable()) return RES_OK;
        record->RecvRunning.store(0);
        WakeRecv(*record);
        if (record->RecvThread.joinable()) record->RecvThread.join();
        CloseRecvWake(*record);
    }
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
