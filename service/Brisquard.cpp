// Library state, the device table, the trace line and the library exports.
#include <cctype>
#include <cstdio>
#include <exception>

#include "platform/ch9326.h"
#include "service/service.h"

namespace vorlanic {

std::array<std::atomic<DeviceRecord*>, MaxDevices + 1> DeviceTable{};
int DeviceCount = 0;
std::recursive_timed_mutex DeviceTableMutex;
std::atomic<bool> Initialised{false};
std::atomic<EventCallback> CallbackAddr{nullptr};
platform::Event ThreadDoneEvent{platform::Event::Mode::Auto};

std::atomic<int> AnswerThreadRun{0};
std::thread AnswerThread;
std::atomic<int> MonitorThreadRun{0};
std::thread MonitorThread;

std::atomic<std::uint8_t> FirmwareMajor{0};
std::uint8_t LastUsageMask[UsageMaskSize] = {};
std::mutex LastUsageMaskLock;

int WorkMode = 0;
int QuestionCount = 0;
int QuestionTypes[10] = {};
std::uint32_t SessionTimeout = 0;

std::atomic<std::uint8_t> SignInRunning{0};
std::atomic<std::uint8_t> SignInWithTime{0};
std::mutex SignInMutex;
std::condition_variable SignInCondition;

namespace {
constexpr std::uint8_t MiddlewareVer[2] = {1, 2};
thread_local LibraryThread tCurrentThread = LibraryThread::Host;
thread_local DeviceRecord* tReceiveDevice = nullptr;
thread_local DeviceRecord* tVisitedDevice = nullptr;
}  // namespace

DeviceRecord* LookupDevice(int device) {
    if (device < 1 || device > MaxDevices) return nullptr;
    return DeviceTable[static_cast<std::size_t>(device)].load(std::memory_order_acquire);
}

int WriteLog(const char*) { return 1; }

void TraceLine(const char* function, int line) {
    char text[256];
    std::snprintf(text, sizeof text, "%s function, in %s file, %d line", function, "Brisquard",
                  line);
    WriteLog(text);
}

void SendEvent(int device, int type, int length, const void* data) {
    // The value tested for null is the value called.
    EventCallback callback = CallbackAddr.load(std::memory_order_acquire);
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

bool HasCapability(const DeviceRecord& record, int byte, std::uint8_t bit) {
    return (record.UsageMask[byte] & bit) != 0;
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
    return GuardExport([&]() -> int {
        VORLANIC_TRACE();
        platform::CH9326DllInt();
        std::uint8_t guid[16];
        platform::CH9326GetHidGuid(guid);
        // A second initialisation while devices may be open changes nothing.
        if (Initialised.load()) return RES_OK;
        {
            std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
            DeviceCount = 0;
        }
        ThreadDoneEvent.Reset();
        Initialised.store(true);
        return RES_OK;
    });
}

extern "C" int ZREDU_STDCALL ZREDU_SetCallbackAddr(EventCallback callback) {
    CallbackAddr.store(callback, std::memory_order_release);
    return RES_OK;
}

extern "C" int ZREDU_STDCALL ZREDU_GetMiddlewareVer(unsigned char* major, unsigned char* minor) {
    *major = MiddlewareVer[0];
    *minor = MiddlewareVer[1];
    return RES_OK;
}
