// The reader: one thread reads every serial port the library has started,
// where the platform can wait on many ports at once, instead of a receive
// thread per port.  It waits on all of them together (edge-triggered) and
// reads each ready port through the same per-read work as a receive thread
// (receive.h).
//
// Gathering.  A wake that comes within kGatherUs of the last sweep waits out
// the rest of that window, then sweeps every port that became ready meanwhile
// and signals delivery once for the sweep; a wake after a quiet spell is read
// at once, so a lone station keeps its latency.  Under a steady load (sweeps
// closer together than kLoadedUs) the window is waited out right after each
// sweep instead, so that a sweep costs the reader one wake, not two.
//
// The window is for uploads.  A port with a request armed is read as soon as
// its bytes come, window or not: a wake that brings one is swept at once (and
// does not count as load, or back-to-back requests would make the reader
// gather after each of their replies), and during a window the reader waits
// on the armed ports themselves and reads one the moment it has input, the
// others still gathering.  A request armed while the reader is in a window
// wakes it (ReaderRequestArmed) so that it watches that port too.
//
// Callbacks.  The reader never calls the host: one callback stalled there
// would stop the reading of every port, and a port whose driver buffer fills
// drops what comes next.  Raw frames are queued, in their order, to the
// caller thread, which hands them to the host.  The answers and hand raises
// a port sends after a raw frame wait in the port's stages until the host
// has had that frame, so EVENT_RAW_FRAME still comes before the answers of
// the same read.  The reader never waits for a DeviceMutex either (a delivery
// visit holds it across the host's callback): it tries it, and a port whose
// mutex is taken keeps its stages (they grow as needed) and is tried again
// within a millisecond.  A raw-frame callback that blocks holds up the raw
// frames of every port (one queue, one thread), and so the answers of every
// port that queued a raw frame meanwhile; it loses nothing, and every port
// goes on being read.
//
// The caller thread runs each raw frame's callback as that device's receive
// thread (CurrentReceiveDevice() is the device, RecvInCallback is set), so a
// request or stop made from it is refused as from a receive thread's
// callback.  A request to another station from it is answered: the reader
// hands replies over at once.
//
// Stopping.  ReaderRemove takes the port out of the set and returns only
// once the reader is not reading it and the caller thread is not in its
// callback; the raw frames of the port still queued are dropped, as a receive
// thread's stop leaves unread what the port still holds.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "service/receive.h"

namespace vorlanic {

std::atomic<bool> FailPortSetOpen{false};

struct ReaderPort {
    DeviceRecord* record = nullptr;
    std::uint64_t key = 0;
    RecvState state;  // the reader's alone, while it reads the port
    // Under the reader's mutex.
    bool in_set = false;
    bool ended = false;       // a failed read or a callback that threw: no more reads
    std::uint64_t sweep = 0;  // the last sweep it was in
    bool in_sweep = false;    // the reader works on it now
    // Raw frames queued and not yet handed to the host (written under the
    // mutex; the reader reads it without).
    std::atomic<int> raw_queued{0};
    // The reader's alone.
    bool held = false;  // its stages wait to be appended
};

namespace {

// Slots of the set; a key is the slot and the slot's generation, so a stale
// report of a removed port never finds the port that took its slot.
constexpr int kSlots = 128;
static_assert(kSlots > MaxDevices);
constexpr std::uint64_t kGatherUs = 500;
// Sweeps closer together than this mean a steady load.
constexpr std::uint64_t kLoadedUs = 2 * kGatherUs;
// How soon a port whose stages wait is tried again.
constexpr std::uint32_t kRetryMs = 1;
// The raw frames one port may have queued; more are dropped and counted.
constexpr int kMaxQueuedRaw = 4096;
constexpr std::uint32_t kLongestFrame = 258;

struct RawItem {
    ReaderPort* port;
    std::uint32_t length;
    std::uint8_t bytes[kLongestFrame];
};

struct Reader {
    std::mutex mutex;
    std::condition_variable queued;   // raw frames for the caller thread, or its end
    std::condition_variable settled;  // a sweep ended, or a callback
    Handle set = 0;  // opened by the first port, closed when the reader ends
    std::atomic<bool> run{false};  // written under the mutex
    // The reader is in a gathering window: an armed request wakes it.
    std::atomic<bool> gathering{false};
    // Requests armed on serial ports so far, and the count at the reader's
    // last look that found none armed (the reader's alone): while the two
    // are equal no port is armed, and the records need not be looked at.
    std::atomic<std::uint64_t> arms{0};
    std::uint64_t quiet_arms = 0;
    ReaderPort* slots[kSlots] = {};
    std::uint32_t generation[kSlots] = {};
    int members = 0;
    std::uint64_t sweep = 0;           // the reader's sweeps so far
    ReaderPort* delivering = nullptr;  // the port whose raw frame the host has now
    int stoppers = 0;                  // removals waiting on `settled`
    std::deque<RawItem> raw;
    std::thread reader, caller;
};

Reader& R = Immortal<Reader>();
// Starts and ends of the two threads, one at a time.
std::mutex& ReaderLifecycle = Immortal<std::mutex>();
thread_local bool tReaderThread = false;

// Under the mutex.
ReaderPort* Resolve(std::uint64_t key) {
    const std::uint64_t slot = key & 0xFF;
    if (slot >= kSlots) return nullptr;
    ReaderPort* port = R.slots[slot];
    return port != nullptr && port->key == key ? port : nullptr;
}

// Under the mutex: the port's queued raw frames go.
// (One the caller thread has taken out is not among them: it counts that
// one off itself.)
void DropQueuedRaw(ReaderPort* port) {
    if (port->raw_queued.load() == 0) return;
    for (auto it = R.raw.begin(); it != R.raw.end();) {
        if (it->port != port) {
            ++it;
            continue;
        }
        it = R.raw.erase(it);
        port->raw_queued.fetch_sub(1);
    }
}

// Under the mutex: no more reads of the port.
void EndPort(ReaderPort* port) {
    port->ended = true;
    if (port->in_set) RemoveFromPortSet(R.set, *port->record);
    port->in_set = false;
}

// The reader's raw-frame sink: the frame is queued for the caller thread.
void QueueRaw(void* context, DeviceRecord& record, const std::uint8_t* frame, std::uint32_t n) {
    auto* port = static_cast<ReaderPort*>(context);
    std::lock_guard<std::mutex> lock(R.mutex);
    // Stopped while this sweep still reads it: the removal has dropped what
    // was queued and frees the port once the sweep lets it go, so nothing
    // more may point at it.  As a receive thread's stop, the rest is unread.
    if (port->ended) return;
    if (n > kLongestFrame || port->raw_queued.load() >= kMaxQueuedRaw) {
        record.DroppedUploads.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    try {
        R.raw.emplace_back();
    } catch (const std::bad_alloc&) {
        record.DroppedUploads.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    RawItem& item = R.raw.back();
    item.port = port;
    item.length = n;
    std::memcpy(item.bytes, frame, n);
    port->raw_queued.fetch_add(1);
    R.queued.notify_one();
}

struct SweepOutcome {
    bool appended = false;
    bool hands = false;
};

// Appends the port's stages unless a raw frame of it still waits for the
// host or its mutex is taken; then it is held for a later try.  Reader only,
// on a port of the sweep.
void TryAppend(ReaderPort* port, std::vector<std::uint64_t>& held, SweepOutcome& outcome) {
    if (StagesEmpty(port->state)) return;
    const int appended = port->raw_queued.load() != 0
                             ? kAppendBusy
                             : AppendStages(*port->record, port->state, false);
    if (appended == kAppendBusy) {
        if (!port->held) {
            port->held = true;
            held.push_back(port->key);
        }
        return;
    }
    if (appended != 0) outcome.appended = true;
    if ((appended & kAppendedHands) != 0) outcome.hands = true;
}

// One sweep: the ports reported ready are read until they have no more, and
// the held ones are tried again.  The ports are claimed for the sweep under
// one lock and let go under one more; a removal waits for its port's release.
class Sweep {
public:
    Sweep(const std::uint64_t* keys, int n, std::vector<std::uint64_t>& held) : held_(held) {
        retry_.swap(held_);
        std::lock_guard<std::mutex> lock(R.mutex);
        ++R.sweep;
        for (int i = 0; i < n; ++i) {
            ReaderPort* port = Resolve(keys[i]);
            // A port that reads no more, or is in this sweep already.
            if (port == nullptr || port->ended || port->sweep == R.sweep) continue;
            Claim(port, true);
        }
        for (std::uint64_t key : retry_) {
            ReaderPort* port = Resolve(key);
            if (port == nullptr) continue;  // removed: its stages went with it
            port->held = false;
            if (port->sweep != R.sweep) Claim(port, false);
        }
        retry_.clear();
    }
    ~Sweep() {
        std::lock_guard<std::mutex> lock(R.mutex);
        for (int i = 0; i < count_; ++i) {
            if (failed_[i]) EndPort(ports_[i]);
            ports_[i]->in_sweep = false;
        }
        if (R.stoppers != 0) R.settled.notify_all();
    }
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;

    void Run(SweepOutcome& outcome) {
        for (int i = 0; i < count_; ++i) {
            ReaderPort* port = ports_[i];
            while (read_[i]) {
                const ReadResult read = ReadOnce(*port->record, port->state);
                if (!read.ok) {
                    failed_[i] = true;
                    break;
                }
                if (read.got != 0)
                    RouteReceived(*port->record, port->state, read.got, QueueRaw, port);
                if (!read.full) break;
            }
            TryAppend(port, held_, outcome);
        }
    }

private:
    void Claim(ReaderPort* port, bool read) {
        port->sweep = R.sweep;
        port->in_sweep = true;
        ports_[count_] = port;
        read_[count_] = read;
        failed_[count_] = false;
        ++count_;
    }

    std::vector<std::uint64_t>& held_;
    // The reader's own, reused from sweep to sweep.
    static thread_local std::vector<std::uint64_t> retry_;
    ReaderPort* ports_[kSlots];
    bool read_[kSlots];
    bool failed_[kSlots];
    int count_ = 0;
};
thread_local std::vector<std::uint64_t> Sweep::retry_;

// Whether one of the ports reported by `keys` has a request armed.
bool AnyArmed(const std::uint64_t* keys, int n) {
    if (R.arms.load() == R.quiet_arms) return false;
    std::lock_guard<std::mutex> lock(R.mutex);
    for (int i = 0; i < n; ++i) {
        const ReaderPort* port = Resolve(keys[i]);
        if (port != nullptr && !port->ended && port->record->AwaitingReply.load() != 0) return true;
    }
    return false;
}

// A gathering window, until `until` (steady microseconds): what the ports
// send meanwhile is left for the sweep after it, except on a port with a
// request armed, which is swept the moment its bytes come.  The wakes of the
// set end it early and are used up here: false when one was the reader's
// stop, whose wake the reader's next wait would not see.
bool Gather(std::uint64_t until, std::vector<std::uint64_t>& held) {
    std::uint64_t keys[kSlots];
    Handle ports[kSlots];
    bool ready[kSlots];
    // Raised before the armed ports are looked for: a request armed after
    // the look finds it raised and wakes the wait below.
    R.gathering.store(true);
    for (;;) {
        const std::uint64_t now = platform::SteadyUs();
        if (now >= until || !R.run.load()) break;
        int armed = 0;
        // Counted before the look: an arm counted after it is seen next time.
        if (const std::uint64_t arms = R.arms.load(); arms != R.quiet_arms) {
            std::lock_guard<std::mutex> lock(R.mutex);
            for (ReaderPort* port : R.slots) {
                if (port == nullptr || port->ended || port->record->AwaitingReply.load() == 0)
                    continue;
                keys[armed] = port->key;
                ports[armed] = port->record->ComHandle;
                ++armed;
            }
            if (armed == 0) R.quiet_arms = arms;
        }
        const int got =
            WaitPortsOfSet(R.set, ports, armed, ready, static_cast<std::uint32_t>(until - now));
        if (got == 0) continue;  // the window passed, or a wake: look again
        int n = 0;
        for (int i = 0; i < armed; ++i)
            if (ready[i]) keys[n++] = keys[i];
        SweepOutcome outcome;
        Sweep(keys, n, held).Run(outcome);
        if (outcome.appended) SignalAppended(outcome.hands);
    }
    {
        std::lock_guard<std::mutex> lock(R.mutex);
        R.gathering.store(false);
    }
    return R.run.load();
}

void ReaderLoop() {
    SetCurrentLibraryThread(LibraryThread::Receive, nullptr);
    tReaderThread = true;
    std::uint64_t keys[2 * kSlots];
    std::vector<std::uint64_t> held;
    held.reserve(kSlots);
    std::uint64_t last_sweep = 0;
    // Under a steady load sweeps come one window after another: the window
    // is waited out right after a sweep, and the wait that follows finds what
    // came meanwhile without a wake of its own.
    bool loaded = false;
    while (R.run.load()) {
        // A window waited out is the held ports' pause too (it may have used
        // up the wake that says their raw frames are delivered).
        const bool gathered = loaded;
        if (loaded && !Gather(platform::SteadyUs() + kGatherUs, held)) break;
        std::uint32_t wait_ms = platform::kInfinite;
        if (!held.empty()) wait_ms = gathered ? 0 : kRetryMs;
        int n = WaitPortSet(R.set, keys, kSlots, wait_ms);
        // A reply, or other bytes from a port whose request awaits them.
        const bool armed = n > 0 && AnyArmed(keys, n);
        if (n > 0 && !loaded && !armed) {
            const std::uint64_t now = platform::SteadyUs();
            if (now - last_sweep < kGatherUs) {
                if (!Gather(last_sweep + kGatherUs, held)) break;
                n += WaitPortSet(R.set, keys + n, kSlots, 0);
            }
        }
        SweepOutcome outcome;
        if (n > 0 || !held.empty()) Sweep(keys, n, held).Run(outcome);
        if (n > 0 && !armed) {
            const std::uint64_t now = platform::SteadyUs();
            loaded = now - last_sweep < kLoadedUs;
            last_sweep = now;
        } else if (n == 0) {
            loaded = false;
        }
        if (outcome.appended) SignalAppended(outcome.hands);
    }
}

void CallerLoop() {
    SetCurrentLibraryThread(LibraryThread::Receive, nullptr);
    tReaderThread = true;
    std::unique_lock<std::mutex> lock(R.mutex);
    for (;;) {
        R.queued.wait(lock, [] { return !R.raw.empty() || !R.run.load(); });
        if (!R.run.load()) break;
        RawItem item = R.raw.front();
        R.raw.pop_front();
        ReaderPort* port = item.port;
        DeviceRecord& record = *port->record;
        R.delivering = port;
        lock.unlock();

        // As the device's own receive thread, inside its callback.
        SetCurrentLibraryThread(LibraryThread::Receive, &record);
        record.RecvInCallback.store(1);
        bool threw = false;
        try {
            SendEvent(record.DeviceNo, EVENT_RAW_FRAME, static_cast<int>(item.length), item.bytes);
        } catch (...) {
            threw = true;
        }
        record.RecvInCallback.store(0);
        SetCurrentLibraryThread(LibraryThread::Receive, nullptr);

        lock.lock();
        R.delivering = nullptr;
        port->raw_queued.fetch_sub(1);
        if (threw && !port->ended) {
            // As a receive thread whose callback threw: the port is read no
            // more and reported as no longer connected.
            EndPort(port);
            DropQueuedRaw(port);
            MarkLost(record);
        }
        // Its stages may have waited for this frame.
        if (port->raw_queued.load() == 0) WakePortSet(R.set);
        if (R.stoppers != 0) R.settled.notify_all();
    }
}

// Under ReaderLifecycle: both threads run (true) or neither.
bool StartThreads() {
    if (R.run.load()) return true;
    {
        std::lock_guard<std::mutex> lock(R.mutex);
        R.run.store(true);
    }
    try {
        R.reader = std::thread(ReaderLoop);
        R.caller = std::thread(CallerLoop);
        return true;
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(R.mutex);
            R.run.store(false);
            R.queued.notify_all();
        }
        WakePortSet(R.set);
        if (R.reader.joinable()) R.reader.join();
        if (R.caller.joinable()) R.caller.join();
        return false;
    }
}

}  // namespace

void ReaderRequestArmed(const DeviceRecord& record) {
    if (record.TransportKind != TransportCom) return;
    // Counted after AwaitingReply was raised and before gathering is read,
    // as the reader raises gathering before it reads the count: either the
    // reader's next look finds the request armed, or this wakes it.
    R.arms.fetch_add(1);
    if (!R.gathering.load()) return;
    // The reader lowers gathering under the mutex as it leaves its window:
    // while it is still raised there, the reader runs and its set is open.
    std::lock_guard<std::mutex> lock(R.mutex);
    if (R.gathering.load()) WakePortSet(R.set);
}

bool ReaderCanServe(const DeviceRecord& record) {
    return record.TransportKind == TransportCom && WaitsEndEarly.load(std::memory_order_relaxed);
}

int ReaderAdd(DeviceRecord& record) {
    std::lock_guard<std::mutex> lifecycle(ReaderLifecycle);
    // A set that could not be made (no descriptor left, for a moment) is
    // tried again by the next start; that port gets a thread of its own.
    if (R.set == 0 && !FailPortSetOpen.load()) R.set = OpenPortSet();
    if (R.set == 0) return ERR_UNSUPPORTED;
    std::unique_ptr<ReaderPort> port(new (std::nothrow) ReaderPort);
    if (!port) return ERR_HEAP;
    port->record = &record;
    // As in a receive thread: buffers that cannot be had leave the device
    // started and in error, reported by the delivery threads.
    const int error = PrepareRecvState(port->state, RecordBufferSize);
    if (!StartThreads()) return ERR_LOCK;
    std::lock_guard<std::mutex> lock(R.mutex);
    int slot = 0;
    while (slot < kSlots && R.slots[slot] != nullptr) ++slot;
    if (slot == kSlots) return ERR_FAILED;
    port->key = (static_cast<std::uint64_t>(++R.generation[slot]) << 8) | slot;
    if (error == 0) {
        if (!AddToPortSet(R.set, record, port->key)) return ERR_FAILED;
        port->in_set = true;
    } else {
        port->ended = true;
        record.RecvError.store(error);
        NudgeDelivery();
    }
    R.slots[slot] = port.get();
    ++R.members;
    R.arms.fetch_add(1);  // a request may be armed on it already
    record.Reader = port.release();
    return RES_OK;
}

void ReaderRemove(DeviceRecord& record) {
    ReaderPort* port = record.Reader;
    {
        std::unique_lock<std::mutex> lock(R.mutex);
        R.slots[port->key & 0xFF] = nullptr;
        --R.members;
        EndPort(port);
        DropQueuedRaw(port);
        ++R.stoppers;
        R.settled.wait(lock, [port] { return !port->in_sweep && R.delivering != port; });
        --R.stoppers;
    }
    record.Reader = nullptr;
    delete port;
    EndIdleReader();
}

void EndIdleReader() {
    // The caller thread cannot wait for itself to end; the threads then stay
    // (idle) for the next removal or the release.
    if (tReaderThread) return;
    std::lock_guard<std::mutex> lifecycle(ReaderLifecycle);
    {
        std::lock_guard<std::mutex> lock(R.mutex);
        // A port still being removed may have its callback running.
        if (!R.run.load() || R.members != 0 || R.delivering != nullptr) return;
        R.run.store(false);
        R.queued.notify_all();
    }
    WakePortSet(R.set);
    R.reader.join();
    R.caller.join();
    ClosePortSet(R.set);
    R.set = 0;
}

}  // namespace vorlanic
