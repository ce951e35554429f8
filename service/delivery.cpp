// The two delivery threads: they hand the host what the receive threads
// collect in each device's AnswerBuf and HandBuf.
//
// The answer thread runs while answer collection runs: it delivers answer
// batches and hand-raise batches, both as EVENT_ANSWERS, and keeps each
// connected device alive.  The monitor thread runs while any device is open
// and delivers hand-raise batches as EVENT_HANDS.  Both report, in every
// visit, a device whose read failed or whose receive thread could not start.
//
// Record lifetime.  A delivery thread visits a device without holding
// DeviceTableMutex, so a close may empty the device's entry meanwhile.  The
// record stays valid through a per-record visitor count: the scan takes
// DeviceTableMutex briefly, reads the entry and, if it is not empty, adds
// one to the record's Visitors before it lets the mutex go; the visit ends by
// taking the one away.  A close empties the entry under DeviceTableMutex --
// after that no scan can find the record -- and then waits, without the
// mutex, in WaitUntilNoVisitors until Visitors is 0 before it destroys the
// record.  DeviceTableMutex is never held while a DeviceMutex is waited for.
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "service/service.h"

namespace vorlanic {

std::atomic<std::uint32_t> KeepAliveIntervalMs{DefaultKeepAliveIntervalMs};
std::atomic<std::uint32_t> FailDeliveryAllocations{0};
std::atomic<std::size_t> DeliveryTextLimit{SIZE_MAX};
std::atomic<int> LiveAnswerThreads{0};
std::atomic<int> LiveMonitorThreads{0};

namespace {

constexpr std::uint32_t kPassSleepMs = 10;
// With WaitsEndEarly, the longest pause of a pass that found nothing to do:
// appends, opened devices, lost devices and stops end it sooner; this bound
// only catches a change that tells no one.
constexpr std::uint32_t kIdlePassMs = 100;
constexpr auto kTableWait = std::chrono::milliseconds(2000);
constexpr auto kDeviceWait = std::chrono::milliseconds(5000);
// "Memory allocation failed", GBK, with its terminating NUL.
constexpr char kAllocFailedText[] = "\xC4\xDA\xB4\xE6\xB7\xD6\xC5\xE4\xCA\xA7\xB0\xDC";

// Set by each thread as the last thing it does, so that a stop can wait a
// bounded time for that very thread (a std::thread has no timed join).
platform::Event& AnswerEnded = Immortal<platform::Event>(platform::Event::Mode::Manual);
platform::Event& MonitorEnded = Immortal<platform::Event>(platform::Event::Mode::Manual);

// Keep the std::thread objects and their starts apart.  Neither is held by a
// thread of its own kind, so a delivery thread's callback that reaches a
// start or stop of the other kind cannot deadlock against its own.
std::mutex& AnswerLifecycle = Immortal<std::mutex>();
std::mutex& MonitorLifecycle = Immortal<std::mutex>();

enum class Kind { Answer, Monitor };

// The devices appended to since a thread's last pass, one bit per device
// number, and whether its next pass must visit every device (NudgeDelivery).
struct Changed {
    std::atomic<std::uint64_t> marks[2] = {};
    std::atomic<bool> everything{true};
};
Changed& AnswerChanged = Immortal<Changed>();
Changed& MonitorChanged = Immortal<Changed>();
Changed& ChangedFor(Kind kind) { return kind == Kind::Answer ? AnswerChanged : MonitorChanged; }

void Mark(Changed& changed, int device) {
    const auto bit = static_cast<unsigned>(device);
    changed.marks[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_release);
}

// The one pause between passes: 10 ms; with WaitsEndEarly at most
// `wait_ms`, over as soon as a receive thread has appended records this
// thread drains, or NudgeDelivery or a stop was called.
void PassPause(Kind kind, std::uint32_t wait_ms) {
    if (!WaitsEndEarly.load(std::memory_order_relaxed)) {
        platform::SleepMs(kPassSleepMs);
        return;
    }
    (kind == Kind::Answer ? RecordsAppended : HandsAppended).Wait(wait_ms);
}

// Takes `mutex` if it comes free within `limit`.  It polls try_lock instead
// of using try_lock_for, whose pthread_mutex_clocklock ThreadSanitizer does
// not follow: the delivery threads' locking must stay checkable.
bool LockWithin(std::recursive_timed_mutex& mutex, std::chrono::milliseconds limit) {
    // Mostly free: the clock is read only when it is not.
    if (mutex.try_lock()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        platform::SleepMs(1);
    }
    return true;
}

bool AllocationFails(std::uint32_t code) {
    return (FailDeliveryAllocations.load(std::memory_order_relaxed) & (1u << code)) != 0;
}

// A delivery thread's batch blocks, kept from batch to batch and grown when
// a batch needs more.  Neither is zero-filled: the records are copied over
// whole, and the builder writes its text from the front and ends it with a
// NUL.
template <class T>
struct Block {
    std::unique_ptr<T[]> bytes;
    std::size_t room = 0;
    // `size` elements, or null when they cannot be had.
    T* Get(std::size_t size) {
        if (size > room) {
            bytes.reset();
            room = 0;
            bytes.reset(new (std::nothrow) T[size]);
            if (!bytes) return nullptr;
            room = size;
        }
        return bytes.get();
    }
};
struct BatchBlocks {
    Block<std::uint8_t> records;
    Block<char> text;
};

std::uint8_t* RecordsBlock(BatchBlocks& blocks, std::size_t size) {
    if (AllocationFails(DELIVER_ERR_RECORDS)) return nullptr;
    return blocks.records.Get(size);
}

char* TextBlock(BatchBlocks& blocks, std::size_t size) {
    if (AllocationFails(DELIVER_ERR_TEXT)) return nullptr;
    if (size > DeliveryTextLimit.load(std::memory_order_relaxed)) return nullptr;
    return blocks.text.Get(size);
}

using Builder = JsonBuilder;
using DeviceLock = std::unique_lock<std::recursive_timed_mutex>;

// Takes the whole records of one buffer and hands them to the host as one
// event, with DeviceMutex held.  false: the visit is over (the mutex was
// released first, so the error event is sent without it).
bool DeliverBatch(int device, DeviceLock& lock, BatchBlocks& blocks,
                  std::unique_ptr<std::uint8_t[]>& buffer, std::uint32_t& length, Builder builder,
                  int event_type) {
    const std::uint32_t n = length / AnswerRecordSize;
    const std::uint32_t rem = length % AnswerRecordSize;
    // No whole record, no event: a batch event always carries records.
    if (n == 0 || !buffer) return true;
    const std::size_t record_bytes = std::size_t{n} * AnswerRecordSize;

    std::uint8_t* const records = RecordsBlock(blocks, record_bytes);
    if (records == nullptr) {
        lock.unlock();
        SendEvent(device, EVENT_ERROR, DELIVER_ERR_RECORDS, kAllocFailedText);
        return false;  // the batch stays for a later pass
    }
    std::memcpy(records, buffer.get(), record_bytes);
    // The receive thread stages whole records only, so a tail is not
    // expected; should one appear it moves to the front and waits for the
    // rest of its record.
    if (rem > 0) std::memmove(buffer.get(), buffer.get() + record_bytes, rem);
    length = rem;

    // Room for n records at their longest, so the builder needs no checks:
    // 150 bytes a record for answers, 74 for hand raises.
    char* const text = TextBlock(blocks, JsonTextRoom(builder, n));
    if (text == nullptr) {
        lock.unlock();
        SendEvent(device, EVENT_ERROR, DELIVER_ERR_TEXT, kAllocFailedText);
        return false;  // the n records are lost, the host is told
    }
    builder(records, static_cast<int>(n), text);
    // The length is the records taken, skipped ones included.
    SendEvent(device, event_type, static_cast<int>(n), text);
    return true;
}

// What a pass learnt for the next pause: the earliest keep-alive due, and
// whether a device needs the next pass within the 10 ms cadence (it is
// reported as lost or in error, or its visit could not finish).
struct PassOutlook {
    std::uint64_t next_keepalive = UINT64_MAX;
    bool busy = false;
};

// The answer thread's keep-alive for one device, under its DeviceMutex.
// Each device keeps its own time; nothing before `started` counts, so a
// new answer thread waits a whole interval before its first keep-alive.
void KeepAlive(DeviceRecord& record, std::uint64_t started, std::uint64_t now,
               PassOutlook& outlook) {
    const std::uint64_t last = record.KeepAliveMs > started ? record.KeepAliveMs : started;
    const std::uint64_t interval = KeepAliveIntervalMs.load(std::memory_order_relaxed);
    if (now - last <= interval) {
        // Due once more than the interval has passed.
        if (last + interval + 1 < outlook.next_keepalive)
            outlook.next_keepalive = last + interval + 1;
        return;
    }
    // Never while a request on this station awaits its answer: a station
    // that answers the keep-alive would have that answer taken for the
    // request's.  It waits for the next pass instead.
    if (!TryTurn(record)) {
        outlook.busy = true;
        return;
    }
    std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, CMD_KEEPALIVE, 0x00};
    // No reply is awaited and a failed write is not noticed.  WriteFrame
    // takes the device's write lock, so the frame never falls between the
    // chunks of a command a host thread is writing.
    WriteFrame(record, frame, sizeof frame);
    NoteUnarmedWrite(record);
    GiveTurn(record);
    record.KeepAliveMs = now;
    if (now + interval + 1 < outlook.next_keepalive) outlook.next_keepalive = now + interval + 1;
}

// What a pass is: the time it began (the pass's one clock reading), whether
// it reports lost and failed devices, and whether it visits every device
// (and keeps them alive) or only those appended to.
struct Pass {
    std::uint64_t started;  // when the thread began
    std::uint64_t now;
    bool report_state;
    bool full;
    BatchBlocks& blocks;
};

void Visit(Kind kind, int device, DeviceRecord& record, const Pass& pass, PassOutlook& outlook) {
    const bool report_state = pass.report_state;
    if (record.Connected.load() == 0) {
        outlook.busy = true;
        if (report_state) SendEvent(device, EVENT_DISCONNECTED, 0, nullptr);
        return;
    }
    const int recv_error = record.RecvError.load();
    if (recv_error > 0) {
        outlook.busy = true;
        if (report_state) SendEvent(device, EVENT_ERROR, recv_error, kAllocFailedText);
        return;
    }
    // Not acquired: the buffers keep their bytes for a later pass.
    if (!LockWithin(record.DeviceMutex, kDeviceWait)) {
        outlook.busy = true;
        return;
    }
    DeviceLock lock(record.DeviceMutex, std::adopt_lock);

    bool delivered = true;
    if (kind == Kind::Answer) {
        if (pass.full) KeepAlive(record, pass.started, pass.now, outlook);
        // Within one visit the answer batch goes out before the hand batch.
        delivered = DeliverBatch(device, lock, pass.blocks, record.AnswerBuf, record.AnswerLen,
                                 QM_ToJson, EVENT_ANSWERS) &&
                    DeliverBatch(device, lock, pass.blocks, record.HandBuf, record.HandLen,
                                 QM_ToHandJson, EVENT_ANSWERS);
    } else {
        // The monitor thread never touches AnswerBuf.
        delivered = DeliverBatch(device, lock, pass.blocks, record.HandBuf, record.HandLen,
                                 QM_ToHandJson, EVENT_HANDS);
    }
    // A batch that could not go out is tried again within the cadence.
    if (!delivered) outlook.busy = true;
}

// Gives a visit's claim on the record back, however the visit ends.
struct VisitClaim {
    DeviceRecord* record;
    ~VisitClaim() {
        if (record != nullptr) record->Visitors.fetch_sub(1, std::memory_order_acq_rel);
    }
};

// The entry's record with one visitor added, or null when it is empty (or
// the table could not be taken).
DeviceRecord* ClaimEntry(int entry, bool* table_taken) {
    *table_taken = LockWithin(DeviceTableMutex, kTableWait);
    if (!*table_taken) return nullptr;
    std::lock_guard<std::recursive_timed_mutex> table(DeviceTableMutex, std::adopt_lock);
    DeviceRecord* record = DeviceTable[static_cast<std::size_t>(entry)].load();
    if (record != nullptr) record->Visitors.fetch_add(1, std::memory_order_acq_rel);
    return record;
}

// Visits device `entry` if its entry holds a record.  false when the table
// could not be taken (the pass ends).
bool VisitEntry(Kind kind, int entry, const Pass& pass, PassOutlook& outlook, bool* found) {
    bool table_taken = false;
    VisitClaim claim{ClaimEntry(entry, &table_taken)};
    *found = claim.record != nullptr;
    if (!table_taken) {
        outlook.busy = true;
        return false;
    }
    if (claim.record == nullptr) return true;
    // Calls the host makes from this visit's callbacks must not wait for
    // this device's receive thread or for this visit to end.
    SetCurrentVisitedDevice(claim.record);
    Visit(kind, entry, *claim.record, pass, outlook);
    SetCurrentVisitedDevice(nullptr);
    return true;
}

void RunPasses(Kind kind) {
    std::atomic<int>& run = kind == Kind::Answer ? AnswerThreadRun : MonitorThreadRun;
    Changed& changed = ChangedFor(kind);
    const std::uint64_t started = platform::SteadyMs();
    std::uint64_t reported = 0;
    // When the earliest keep-alive is due, as the last full pass found.
    std::uint64_t next_keepalive = 0;
    BatchBlocks blocks;
    // The first pause is a whole cadence, as with plain sleeps.
    std::uint32_t wait_ms = kPassSleepMs;
    while (run.load() != 0) {
        PassPause(kind, wait_ms);
        wait_ms = kPassSleepMs;
        const std::uint64_t now = platform::SteadyMs();
        const bool early = WaitsEndEarly.load(std::memory_order_relaxed);
        // A pass whose pause ended early reports lost devices only once the
        // last report is a whole pause old, so the host hears of them as
        // often as with plain sleeps, not once per append.
        const bool report_state = !early || now - reported >= kPassSleepMs;
        if (report_state) reported = now;
        // Every device on that cadence, after a nudge, and when a keep-alive
        // is due; in between only the devices appended to.
        const bool everything = changed.everything.exchange(false);
        const bool full = report_state || everything || now >= next_keepalive;
        std::uint64_t marks[2];
        for (int word = 0; word < 2; ++word)
            marks[word] = changed.marks[word].exchange(0, std::memory_order_acquire);
        Pass pass{started, now, report_state, full, blocks};
        PassOutlook outlook;
        if (full) {
            int device_count = 0;
            if (!LockWithin(DeviceTableMutex, kTableWait)) continue;  // this pass scans nothing
            {
                std::lock_guard<std::recursive_timed_mutex> table(DeviceTableMutex,
                                                                  std::adopt_lock);
                device_count = DeviceCount;
            }
            int visited = 0;
            for (int entry = 1; entry <= MaxDevices; ++entry) {
                if (visited >= device_count || run.load() == 0) break;
                bool found = false;
                if (!VisitEntry(kind, entry, pass, outlook, &found)) break;
                if (found) ++visited;  // a gap is not counted
            }
            next_keepalive = outlook.next_keepalive;
        } else {
            for (int word = 0; word < 2; ++word) {
                for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
                    if (run.load() == 0) break;
                    const int entry = word * 64 + std::countr_zero(bits);
                    if (entry < 1 || entry > MaxDevices) continue;
                    bool found = false;
                    if (!VisitEntry(kind, entry, pass, outlook, &found)) break;
                }
            }
        }
        // Nothing due within the cadence: sleep until the next keep-alive, an
        // append, a nudge or a stop.  The report time goes on as before.
        if (!outlook.busy) {
            std::uint64_t until = now + kIdlePassMs;
            if (next_keepalive < until) until = next_keepalive;
            wait_ms = until > now ? static_cast<std::uint32_t>(until - now) : 0;
        }
    }
}

void DeliveryThread(Kind kind) {
    std::atomic<int>& live = kind == Kind::Answer ? LiveAnswerThreads : LiveMonitorThreads;
    SetCurrentLibraryThread(kind == Kind::Answer ? LibraryThread::Answer : LibraryThread::Monitor);
    try {
        RunPasses(kind);
    } catch (...) {
        // Nothing in a pass is expected to throw (a host callback that throws
        // breaks its contract); if something does, the thread still ends the
        // way its stoppers wait for, and a later start makes a new one.
        (kind == Kind::Answer ? AnswerThreadRun : MonitorThreadRun).store(0);
    }
    ThreadDoneEvent.Set();
    live.fetch_sub(1);
    (kind == Kind::Answer ? AnswerEnded : MonitorEnded).Set();
}

// Starts the thread of one kind unless its run flag is set; an earlier thread
// of that kind, told to stop, is waited for first.
int StartDeliveryThread(Kind kind) {
    const LibraryThread own = kind == Kind::Answer ? LibraryThread::Answer : LibraryThread::Monitor;
    std::atomic<int>& run = kind == Kind::Answer ? AnswerThreadRun : MonitorThreadRun;
    std::thread& thread = kind == Kind::Answer ? AnswerThread : MonitorThread;
    platform::Event& ended = kind == Kind::Answer ? AnswerEnded : MonitorEnded;

    if (CurrentLibraryThread() == own) {
        // The thread itself, inside its callback: it runs if its flag is
        // set; otherwise a start would first wait for itself to end.
        return run.load() != 0 ? RES_OK : ZREDU_ERR_IN_CALLBACK;
    }
    std::lock_guard<std::mutex> guard(kind == Kind::Answer ? AnswerLifecycle : MonitorLifecycle);
    if (run.load() != 0) return RES_OK;
    if (thread.joinable()) thread.join();
    std::atomic<int>& live = kind == Kind::Answer ? LiveAnswerThreads : LiveMonitorThreads;
    ended.Reset();
    // A stop's wake-up meant for the earlier thread is not this one's.
    (kind == Kind::Answer ? RecordsAppended : HandsAppended).Reset();
    if (kind == Kind::Monitor) {
        // The monitor runs while a device is open.  The last close clears its
        // flag under the table lock; set here under the same lock, the flag
        // is never left set by a start that raced that close, with nothing
        // open and nobody left to join the thread.
        std::lock_guard<std::recursive_timed_mutex> table(DeviceTableMutex);
        if (DeviceCount == 0) return RES_OK;
        run.store(1);
    } else {
        run.store(1);
    }
    live.fetch_add(1);  // counted from creation; the thread takes itself off
    try {
        thread = std::thread(kind == Kind::Answer ? Thread_AnswerProcess : Thread_Monitor);
    } catch (...) {
        // No thread (refused, or no memory for its state).  Nothing runs, so
        // nothing claims to: a later start tries again.
        live.fetch_sub(1);
        run.store(0);
        return ERR_UNSUPPORTED;
    }
    return RES_OK;
}

}  // namespace

void Thread_AnswerProcess() { DeliveryThread(Kind::Answer); }

void Thread_Monitor() { DeliveryThread(Kind::Monitor); }

int StartAnswerThread() { return StartDeliveryThread(Kind::Answer); }

int StartMonitorThread() { return StartDeliveryThread(Kind::Monitor); }

int StopAnswerThread(std::uint32_t timeout_ms) {
    // On the answer thread the wait below could only time out.
    if (CurrentLibraryThread() == LibraryThread::Answer) return ZREDU_ERR_IN_CALLBACK;
    std::lock_guard<std::mutex> guard(AnswerLifecycle);
    AnswerThreadRun.store(0);
    RecordsAppended.Set();  // ends its pause
    if (!AnswerThread.joinable()) return RES_OK;
    // The thread's own end, not ThreadDoneEvent, which the monitor sets too.
    if (AnswerEnded.Wait(timeout_ms) != platform::WaitResult::Signalled) return ERR_STATUS;
    AnswerThread.join();
    return RES_OK;
}

void StopMonitorThread() {
    MonitorThreadRun.store(0);
    HandsAppended.Set();  // ends its pause
}

void JoinStoppedMonitorThread() {
    // From inside a callback the monitor may be waiting for this very thread.
    if (CurrentLibraryThread() == LibraryThread::Monitor || InCallback()) return;
    std::lock_guard<std::mutex> guard(MonitorLifecycle);
    if (MonitorThreadRun.load() == 0 && MonitorThread.joinable()) MonitorThread.join();
}

void NudgeDelivery() {
    AnswerChanged.everything.store(true);
    MonitorChanged.everything.store(true);
    RecordsAppended.Set();
    HandsAppended.Set();
}

namespace {

// Ends the thread of one kind for good.  Its flag is cleared under the lock
// that starts it, so a start cannot set it again between the clear and the
// join: the thread joined is always one told to stop.
void EndDeliveryThread(Kind kind) {
    std::lock_guard<std::mutex> guard(kind == Kind::Answer ? AnswerLifecycle : MonitorLifecycle);
    (kind == Kind::Answer ? AnswerThreadRun : MonitorThreadRun).store(0);
    NudgeDelivery();
    std::thread& thread = kind == Kind::Answer ? AnswerThread : MonitorThread;
    if (thread.joinable()) thread.join();
}

}  // namespace

int EndDeliveryThreads() {
    const LibraryThread current = CurrentLibraryThread();
    if (current == LibraryThread::Answer || current == LibraryThread::Monitor)
        return ZREDU_ERR_IN_CALLBACK;
    EndDeliveryThread(Kind::Answer);
    EndDeliveryThread(Kind::Monitor);
    return RES_OK;
}

int EndAnswerThread() {
    if (CurrentLibraryThread() == LibraryThread::Answer) return ZREDU_ERR_IN_CALLBACK;
    EndDeliveryThread(Kind::Answer);
    return RES_OK;
}

void MarkAppended(int device, bool hands) {
    if (device < 1 || device > MaxDevices) return;
    // The answer thread drains both buffers, the monitor thread HandBuf.
    Mark(AnswerChanged, device);
    if (hands) Mark(MonitorChanged, device);
}

void WaitUntilNoVisitors(DeviceRecord& record) {
    // A visit lasts at most the 5000 ms DeviceMutex wait plus the host's
    // callbacks; a short poll keeps the close simple.
    while (record.Visitors.load(std::memory_order_acquire) != 0) platform::SleepMs(1);
}

}  // namespace vorlanic
