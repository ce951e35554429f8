// Library state, the device table, the trace line and the library exports.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/ch9326.h"
#include "platform/module.h"
#include "service/service.h"

namespace vorlanic {

std::array<std::atomic<DeviceRecord*>, MaxDevices + 1> DeviceTable{};
int DeviceCount = 0;
std::recursive_timed_mutex& DeviceTableMutex = Immortal<std::recursive_timed_mutex>();
std::atomic<bool> Initialised{false};
std::atomic<EventCallback> CallbackAddr{nullptr};
platform::Event& ThreadDoneEvent = Immortal<platform::Event>(platform::Event::Mode::Auto);

std::atomic<int> AnswerThreadRun{0};
std::thread& AnswerThread = Immortal<std::thread>();
std::atomic<int> MonitorThreadRun{0};
std::thread& MonitorThread = Immortal<std::thread>();

std::atomic<std::uint8_t> FirmwareMajor{0};
std::uint8_t LastUsageMask[UsageMaskSize] = {};
std::mutex& LastUsageMaskLock = Immortal<std::mutex>();

int WorkMode = 0;
int QuestionCount = 0;
int QuestionTypes[10] = {};
std::uint32_t SessionTimeout = 0;

std::atomic<std::uint8_t> SignInRunning{0};
std::atomic<std::uint8_t> SignInWithTime{0};
std::mutex& SignInMutex = Immortal<std::mutex>();
std::condition_variable& SignInCondition = Immortal<std::condition_variable>();

namespace {
constexpr std::uint8_t MiddlewareVer[2] = {1, 2};
thread_local LibraryThread tCurrentThread = LibraryThread::Host;
thread_local DeviceRecord* tReceiveDevice = nullptr;
thread_local DeviceRecord* tVisitedDevice = nullptr;
}  // namespace

namespace {

// The records the host calls on this thread hold, innermost last; each call
// holds a record once however often it looks it up.  A nested call (one made
// from the callback of an outer one) has claims of its own, from `base` on,
// and gives back only those: it sees the device table as it is now, so a
// station it opens under the number of one its outer call held (and closed)
// is found, while the outer call never moves on to that station.
constexpr int kMaxClaims = 32;
struct Claims {
    int depth = 0;
    int base = 0;  // the innermost call's first claim
    int count = 0;
    DeviceRecord* records[kMaxClaims] = {};
};
thread_local Claims tClaims;

DeviceRecord* Claimed(int device) {
    for (int i = tClaims.base; i < tClaims.count; ++i)
        if (tClaims.records[i]->DeviceNo == device) return tClaims.records[i];
    return nullptr;
}

// Host callbacks running now, counted in two halves by the parity of the
// callback generation: setting the callback moves the generation on and
// waits for the half it left to empty.
std::atomic<unsigned> CallbackGeneration{0};
std::atomic<int> CallbacksRunning[2];
std::mutex& CallbackSetLock = Immortal<std::mutex>();
thread_local int tCallbackDepth = 0;

}  // namespace

DeviceRecord* LookupDevice(int device) {
    if (device < 1 || device > MaxDevices) return nullptr;
    auto& entry = DeviceTable[static_cast<std::size_t>(device)];
    if (tClaims.depth == 0) return entry.load(std::memory_order_acquire);
    // Held by this call already: the same record while it is open, and null
    // once it was closed, even when another station has taken the number.
    if (DeviceRecord* held = Claimed(device)) return held->Closing.load() != 0 ? nullptr : held;
    std::lock_guard<std::recursive_timed_mutex> table(DeviceTableMutex);
    DeviceRecord* record = entry.load(std::memory_order_acquire);
    if (record == nullptr || tClaims.count == kMaxClaims) return record;
    // Under the table lock: a close empties the entry under it, so the
    // record cannot lose its last reference before this one is counted.
    record->References.fetch_add(1, std::memory_order_acq_rel);
    tClaims.records[tClaims.count++] = record;
    return record;
}

ExportMark EnterExport() {
    ++tClaims.depth;
    const ExportMark mark{tClaims.count, tClaims.base};
    tClaims.base = tClaims.count;
    return mark;
}

void LeaveExport(ExportMark mark) {
    while (tClaims.count > mark.claims) ReleaseReference(tClaims.records[--tClaims.count]);
    tClaims.base = mark.base;
    --tClaims.depth;
}

int OwnClaims(const DeviceRecord* record) {
    int held = 0;
    for (int i = 0; i < tClaims.count; ++i)
        if (tClaims.records[i] == record) ++held;
    return held;
}

void ReleaseReference(DeviceRecord* record) {
    if (record->References.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    CloseTransport(*record);
    delete record;
}

bool InCallback() { return tCallbackDepth > 0; }

std::atomic<TraceSinkFunction> TraceSink{nullptr};

int WriteLog(const char* line) noexcept {
    if (TraceSinkFunction sink = TraceSink.load(std::memory_order_acquire)) sink(line);
    return 1;
}

void TraceLine(const char* function, int line) noexcept {
    char text[256];
    std::snprintf(text, sizeof text, "%s function, in %s file, %d line", function, "Brisquard",
                  line);
    WriteLog(text);
}

void SendEvent(int device, int type, int length, const void* data) {
    // Counted before the callback is read, so a setter that stored a new one
    // and moved the generation on waits for every call of the old one.
    unsigned generation = CallbackGeneration.load();
    for (;;) {
        CallbacksRunning[generation & 1].fetch_add(1);
        const unsigned now = CallbackGeneration.load();
        if (now == generation) break;
        CallbacksRunning[generation & 1].fetch_sub(1);
        generation = now;
    }
    struct Running {
        unsigned half;
        Running(unsigned h) : half(h) { ++tCallbackDepth; }
        ~Running() {
            --tCallbackDepth;
            CallbacksRunning[half].fetch_sub(1);
        }
    } running{generation & 1};
    // The value tested for null is the value called.
    EventCallback callback = CallbackAddr.load();
    if (callback != nullptr) callback(device, type, length, static_cast<const char*>(data));
}

LibraryThread CurrentLibraryThread() { return tCurrentThread; }

void SetCurrentLibraryThread(LibraryThread kind, DeviceRecord* device) {
    tCurrentThread = kind;
    tReceiveDevice = device;
}

DeviceRecord* CurrentReceiveDevice() { return tReceiveDevice; }

DeviceRecord* CurrentVisitedDevice() { return tVisitedDevice; }

void SetCurrentVisitedDevice(DeviceRecord* device) { tVisitedDevice = device; }

bool ServingDevice(const DeviceRecord& record) {
    return CurrentReceiveDevice() == &record || CurrentVisitedDevice() == &record;
}

bool HasCapability(const DeviceRecord& record, int byte, std::uint8_t bit) {
    return (CapabilityByte(record, byte) & bit) != 0;
}

std::uint8_t CapabilityByte(const DeviceRecord& record, int byte) {
    std::lock_guard<std::mutex> lock(record.UsageMaskLock);
    return record.UsageMask[byte];
}

void StoreUsageMask(DeviceRecord& record, const std::uint8_t* block) {
    std::lock_guard<std::mutex> lock(record.UsageMaskLock);
    std::memcpy(record.UsageMask, block, UsageMaskSize);
}

std::int64_t CardNumberFromText(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Accumulate as a negative number so that INT64_MIN is reachable.
    constexpr std::int64_t kMin = INT64_MIN;
    std::int64_t value = 0;
    bool saturated = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const int digit = *p - '0';
        if (saturated) continue;
        if (value < (kMin + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) return negative ? INT64_MIN : INT64_MAX;
    if (negative) return value;
    return value == kMin ? INT64_MAX : -value;
}

void PutCardNumber(std::uint64_t value, std::uint8_t* out5) {
    for (int i = 4; i >= 0; --i) {
        out5[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

std::uint64_t GetCardNumber(const std::uint8_t* in5) {
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i) value = (value << 8) | in5[i];
    return value;
}

}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_Init(void) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int {
        platform::KeepModuleLoaded();
        platform::CH9326DllInt();
        std::uint8_t guid[16];
        platform::CH9326GetHidGuid(guid);
        // A second initialisation while devices may be open changes nothing.
        if (Initialised.load()) return RES_OK;
        {
            // Counted, not set to 0: a host thread may have opened a station
            // since the last release.
            std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
            DeviceCount = 0;
            for (int n = 1; n <= MaxDevices; ++n)
                if (DeviceTable[static_cast<std::size_t>(n)].load() != nullptr) ++DeviceCount;
        }
        ThreadDoneEvent.Reset();
        Initialised.store(true);
        return RES_OK;
    });
}

extern "C" int ZREDU_STDCALL ZREDU_SetCallbackAddr(EventCallback callback) {
    CallbackAddr.store(callback);
    // Returns once no call of a callback set before is running, so a host may
    // free what its old callback used.  From inside a callback that would be
    // a wait for itself: it returns at once.
    if (InCallback()) return RES_OK;
    try {
        std::lock_guard<std::mutex> lock(CallbackSetLock);
        const unsigned left = CallbackGeneration.fetch_add(1) & 1;
        while (CallbacksRunning[left].load() != 0) platform::SleepMs(1);
    } catch (...) {
    }
    return RES_OK;
}

extern "C" int ZREDU_STDCALL ZREDU_GetMiddlewareVer(unsigned char* major, unsigned char* minor) {
    if (major == nullptr || minor == nullptr) return ERR_ARGUMENT;
    *major = MiddlewareVer[0];
    *minor = MiddlewareVer[1];
    return RES_OK;
}
