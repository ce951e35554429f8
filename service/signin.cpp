// Sign-in: the station gathers card numbers from the keypads; a worker of
// our own polls for them and hands each list to the host as text.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "service/service.h"

namespace vorlanic {

std::atomic<bool> FailSignInWorker{false};

namespace {

// A poll answer is awaited as long as a CH9326 read waits on its own.
constexpr std::uint32_t AnswerWaitMs = 500;
// On a byte stream (serial port, HID-to-UART bridge) a frame can arrive in
// pieces: the rest is awaited this long after each piece.
constexpr std::uint32_t RestOfFrameMs = 20;
// After a delivered list; and after a transport that refused a write or a
// read, so that a vanished station is not polled in a tight loop.
constexpr std::uint32_t ListPauseMs = 20;
constexpr std::uint32_t FailurePauseMs = 5;
// The close: how long it waits for the worker, and how long it reads.
constexpr auto WorkerEndWait = std::chrono::seconds(2);
constexpr std::uint64_t CloseReadMs = 2000;

constexpr std::size_t RecvBufSize = 128;

// Under SignInMutex: a worker exists.  Claimed by a start before anything is
// sent, cleared by the worker as its last act (or by a start that could not
// make one), so the close and the release wait for the worker itself rather
// than for a notification that can come before anyone waits.
bool WorkerActive = false;
// The record the worker serves; it holds a reference on it for its whole
// run, so the record outlives the worker whatever closes it.
std::atomic<DeviceRecord*> WorkerRecord{nullptr};
// The worker is inside the host callback.
std::atomic<int> WorkerInCallback{0};

bool WorkerEnded() { return !WorkerActive; }

// The worker's thread, joined by the next start or by the release, so no
// worker is ever left running once ZREDU_Release has returned.  A process
// that exits without a release lets it go rather than abort.
// Never destroyed: a host may exit with a worker running.
struct WorkerThread {
    std::mutex lock;  // the thread object; never held while a worker runs code of ours
    std::thread thread;
    void Join() {
        std::lock_guard<std::mutex> guard(lock);
        if (thread.joinable()) thread.join();
    }
};
WorkerThread& Worker = Immortal<WorkerThread>();

void ReleaseClaim() {
    std::lock_guard<std::mutex> lock(SignInMutex);
    WorkerActive = false;
    WorkerRecord.store(nullptr);
    SignInCondition.notify_all();
}

// Reads one answer frame from the device.  A CH9326 device delivers a frame
// whole in one report; a byte stream is read on while it holds the start of a
// frame and more keeps coming.
bool ReadAnswer(DeviceRecord& record, std::uint8_t* buffer, std::uint32_t* got,
                std::uint32_t timeout_ms) {
    if (!DirectRead(record, buffer, RecvBufSize, got, timeout_ms)) return false;
    if (record.TransportKind == TransportHid && record.HidOpener == HidLibrary::Ch9326) return true;
    while (*got != 0 && *got < RecvBufSize && WholeFrameLength(buffer, *got) == 0) {
        std::uint32_t more = 0;
        if (!DirectRead(record, buffer + *got, RecvBufSize - *got, &more, RestOfFrameMs))
            return false;
        if (more == 0) break;
        *got += more;
    }
    return true;
}

bool ChecksumHolds(const std::uint8_t* bytes, std::uint32_t count) {
    return count != 0 && bytes[count - 1] == FrameChecksum(bytes, static_cast<int>(count - 1));
}

// How long a cycle waits for its turn on the station before it looks at its
// flags again: a host request may be under way.
constexpr std::uint32_t TurnWaitMs = 50;

// Formats the list of n card numbers at `cards` into `text` (8192 bytes).
void FormatList(const std::uint8_t* cards, int n, bool with_time, char* text) {
    std::size_t used = 0;
    for (int k = 0; k < n; ++k) {
        const unsigned long long value = GetCardNumber(cards + 5 * k);
        char CardIDChar[64];
        int length = 0;
        if (with_time) {
            const platform::LocalTime t = platform::GetLocalTime();
            length = std::snprintf(CardIDChar, sizeof CardIDChar,
                                   "%.10llu,%04d-%02d-%02d %02d:%02d:%02d;", value, t.year, t.month,
                                   t.day, t.hour, t.minute, t.second);
        } else {
            length = std::snprintf(CardIDChar, sizeof CardIDChar, "%.10llu;", value);
        }
        std::memcpy(text + used, CardIDChar, static_cast<std::size_t>(length));
        used += static_cast<std::size_t>(length);
    }
    text[used] = '\0';
}

}  // namespace

int SignInList(const std::uint8_t* answer, std::uint32_t count, bool with_time, char* text) {
    if (!ChecksumHolds(answer, count) || count < 4 || answer[3] != CMD_SIGN_IN_POLL) return -1;
    int n = (static_cast<int>(answer[2]) - 2) / 5;
    const int whole = count > 5 ? static_cast<int>(count - 5) / 5 : 0;
    if (n > whole) n = whole;
    if (n < 0) n = 0;
    FormatList(answer + 4, n, with_time, text);
    return n;
}

namespace {

// One poll cycle after another until SignInRunning is cleared or the
// station is closed.
void PollUntilEnded(DeviceRecord& record) {
    const int device = record.DeviceNo;
    std::uint8_t SendCmd[5] = {RequestHeader, 0xFF, 0x02, CMD_SIGN_IN_POLL, 0};
    std::uint8_t RecvBuf[RecvBufSize];
    char CardIDText[8192];

    while (SignInRunning.load() != 0) {
        if (record.Closing.load() != 0) {
            // The device was closed: nothing is left to poll.
            SignInRunning.store(0);
            return;
        }
        // The poll and its answer are one turn on the station, so a host
        // request (the close's among them) never takes the answer.
        const int turn = TakeTurn(record, TurnWaitMs);
        if (turn != RES_OK) continue;
        std::memset(RecvBuf, 0, sizeof RecvBuf);
        std::uint32_t RecvLen = 0;
        bool read = false;
        try {
            // An answer still owed to a keep-alive would be read as the poll's.
            // The poll goes through the frame writer, under the device's write lock.
            read = SignInRunning.load() != 0 && DrainStrayAnswers(record) == RES_OK &&
                   SignInRunning.load() != 0 && WriteFrame(record, SendCmd, sizeof SendCmd) > 0 &&
                   ReadAnswer(record, RecvBuf, &RecvLen, AnswerWaitMs);
        } catch (...) {
            read = false;
        }
        GiveTurn(record);
        if (!read) {
            platform::SleepMs(FailurePauseMs);
            continue;
        }
        const bool with_time = SignInWithTime.load() != 0;
        const int n = SignInList(RecvBuf, RecvLen, with_time, CardIDText);
        if (n < 0) continue;
        // A close or release that came meanwhile gets no more lists.
        if (SignInRunning.load() == 0 || record.Closing.load() != 0) return;
        WorkerInCallback.store(1);
        SendEvent(device, with_time ? EVENT_SIGN_IN_TIME : EVENT_SIGN_IN, n, CardIDText);
        WorkerInCallback.store(0);
        platform::SleepMs(ListPauseMs);
    }
}

void Thread_SignIn(DeviceRecord* record) {
    SetCurrentLibraryThread(LibraryThread::SignIn);
    try {
        PollUntilEnded(*record);
    } catch (...) {
        // Nothing may escape a thread; the worker simply ends.
    }
    WorkerInCallback.store(0);
    // The reference goes before the claim, so that whoever waits for the
    // worker to end finds the record free of it.  The last reference frees a
    // record that was closed from the worker's own callback.
    ReleaseReference(record);
    ReleaseClaim();
}

int StartSignIn(int device, std::uint32_t timeout_ms, bool with_time, bool check_capability) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (check_capability && !HasCapability(*record, 0, 0x01)) return ERR_UNSUPPORTED;

    // One worker at a time, also when the second start names another device:
    // claimed before anything is sent, so a refused start tells no station
    // to begin.
    {
        std::lock_guard<std::mutex> lock(SignInMutex);
        // A start while a worker runs times out, as where its station's
        // answer is never handed over; here at once, with nothing sent.
        if (WorkerActive) return ERR_TIMEOUT;
        WorkerActive = true;
        WorkerRecord.store(record);
    }
    std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, CMD_SIGN_IN, 0};
    const int result = ExchangeCommand(*record, frame, sizeof frame, timeout_ms);
    if (result != RES_OK) {
        ReleaseClaim();
        return result;
    }
    const int stopped = StopRecvThread(device);
    if (stopped != RES_OK) {
        ReleaseClaim();
        return stopped;
    }
    SignInWithTime.store(with_time ? 1 : 0);
    SignInRunning.store(1);
    record->References.fetch_add(1);  // the worker's
    try {
        Worker.Join();  // an earlier worker has cleared its claim: it is ending
        std::lock_guard<std::mutex> guard(Worker.lock);
        if (FailSignInWorker.load()) throw std::bad_alloc();
        Worker.thread = std::thread(Thread_SignIn, record);
    } catch (...) {
        // No worker (refused, or no memory for its state): nothing stays
        // claimed and the station is read as before.
        SignInRunning.store(0);
        ReleaseReference(record);
        ReleaseClaim();
        StartRecvThread(device);
        return ERR_UNSUPPORTED;
    }
    return RES_OK;
}

int SignInClose(int device) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (!HasCapability(*record, 0, 0x01)) return ERR_UNSUPPORTED;
    // From inside a sign-in list the worker would wait for itself; a thread
    // serving the station cannot wait for its reading to stop and start.
    if (CurrentLibraryThread() == LibraryThread::SignIn || ServingDevice(*record))
        return ZREDU_ERR_IN_CALLBACK;

    SignInRunning.store(0);
    {
        // A worker still busy after the wait (a list callback that takes
        // long) polls no more: it looks at its flag before every poll, and
        // polls only in its turn on the station, which the close takes below.
        std::unique_lock<std::mutex> lock(SignInMutex);
        SignInCondition.wait_for(lock, WorkerEndWait, WorkerEnded);
    }
    Turn turn(*record, static_cast<std::uint32_t>(CloseReadMs));
    if (!turn) return turn.result();

    // The answer is read here, so a receive thread still running (no sign-in
    // was under way) is stopped for the read and runs again afterwards
    // whatever the outcome.
    const bool was_running = record->RecvRunning.load() != 0;
    if (was_running) {
        const int stopped = StopRecvThread(device);
        if (stopped != RES_OK) return stopped;
    }
    auto fail = [&](int result) {
        if (was_running) StartRecvThread(device);
        return result;
    };
    // Any frame with a valid checksum is taken for the answer: one still owed
    // to the clock or a keep-alive must not be.
    const int drained = DrainStrayAnswers(*record);
    if (drained == RES_NO_DEVICE) return RES_NO_DEVICE;
    if (drained != RES_OK) return fail(ERR_FAILED);

    std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, CMD_SIGN_IN_CLOSE, 0};
    const int written = WriteFrame(*record, frame, sizeof frame);
    if (written <= 0) return fail(written);

    const std::uint64_t t0 = platform::SteadyMs();
    for (;;) {
        const std::uint64_t elapsed = platform::SteadyMs() - t0;
        if (record->Closing.load() != 0) return RES_NO_DEVICE;
        if (elapsed >= CloseReadMs) return fail(ERR_STATUS);
        std::uint8_t RecvBuf[RecvBufSize] = {};
        std::uint32_t RecvLen = 0;
        if (!ReadAnswer(*record, RecvBuf, &RecvLen,
                        static_cast<std::uint32_t>(CloseReadMs - elapsed))) {
            platform::SleepMs(FailurePauseMs);
            continue;
        }
        if (RecvLen == 0) continue;
        // Any frame with a valid checksum is the station's answer.
        if (!ChecksumHolds(RecvBuf, RecvLen)) return fail(ERR_STATUS);
        SignInWithTime.store(0);
        if (StartRecvThread(device) == RES_OK) return RES_OK;
    }
}

}  // namespace

void EndSignInWorker() {
    SignInRunning.store(0);
    // On the worker's own thread (a release from inside a sign-in list) the
    // worker ends as soon as the callback returns.
    if (CurrentLibraryThread() == LibraryThread::SignIn) return;
    std::unique_lock<std::mutex> lock(SignInMutex);
    SignInCondition.wait(lock, WorkerEnded);
    lock.unlock();
    Worker.Join();
}

void EndSignInWorkerOf(DeviceRecord& record) {
    {
        std::lock_guard<std::mutex> lock(SignInMutex);
        if (!WorkerActive || WorkerRecord.load() != &record) return;
    }
    EndSignInWorker();
}

bool SignInWorkerInCallback(const DeviceRecord& record) {
    return WorkerInCallback.load() != 0 && WorkerRecord.load() == &record;
}

}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_SignIn(int device, unsigned int timeout) {
    return GuardExport([&]() -> int { return StartSignIn(device, timeout, false, true); });
}

extern "C" int ZREDU_STDCALL ZREDU_SignInWithTimeStamp(int device, unsigned int timeout) {
    return GuardExport([&]() -> int { return StartSignIn(device, timeout, true, false); });
}

extern "C" int ZREDU_STDCALL ZREDU_SignInClose(int device, int) {
    return GuardExport([&]() -> int { return SignInClose(device); });
}
