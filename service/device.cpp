// Opening a base station into the device table, closing it, releasing the
// library.
#include <cctype>
#include <cstring>
#include <new>

#include "platform/module.h"
#include "service/receive.h"
#include "service/service.h"
#include "vorlanic_settings.h"

namespace vorlanic {
namespace {

constexpr std::size_t ComNameCapacity = 11;  // a COMn name
constexpr std::size_t PathCapacity = 259;    // a HID name or a device path

bool StartsWithCom(const char* name) {
    return std::tolower(static_cast<unsigned char>(name[0])) == 'c' &&
           std::tolower(static_cast<unsigned char>(name[1])) == 'o' &&
           std::tolower(static_cast<unsigned char>(name[2])) == 'm';
}

bool IsDevicePath(const char* name) { return std::strncmp(name, "/dev/", 5) == 0; }

// Takes the lowest empty entry for `record`; its number, or ERR_FAILED when
// all 100 are taken.
int Register(DeviceRecord* record) {
    std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
    for (int n = 1; n <= MaxDevices; ++n) {
        auto& entry = DeviceTable[static_cast<std::size_t>(n)];
        if (entry.load() != nullptr) continue;
        record->DeviceNo = n;
        entry.store(record, std::memory_order_release);
        ++DeviceCount;
        return n;
    }
    return ERR_FAILED;
}

// Registration common to both kinds once the transport is open.
int RegisterOpened(DeviceRecord* record, DeviceRecord** registered) {
    const int number = Register(record);
    if (number <= 0) {
        CloseTransport(*record);
        delete record;
        return number;
    }
    if (registered != nullptr) *registered = record;
    return number;
}

// The model text from byte 39 of the block, up to its NUL or the block's end.
bool ModelMatches(const std::uint8_t* mask) {
    const char* model = reinterpret_cast<const char*>(mask + ModelStringOffset);
    const std::size_t room = UsageMaskSize - ModelStringOffset;
    const std::size_t length = strnlen(model, room);
    return length == sizeof ExpectedModel - 1 && std::memcmp(model, ExpectedModel, length) == 0;
}

// From inside a callback, a close must not wait for a thread that may itself
// be inside a callback, waiting for this one: a delivery visit of the device
// on another thread, its receive thread's raw-frame callback, or its sign-in
// worker's list callback (unless that is the caller: the worker is then only
// told to end).
bool WouldWaitForCallback(const DeviceRecord& record) {
    return record.Visitors.load() != 0 || record.RecvInCallback.load() != 0 ||
           (SignInWorkerInCallback(record) && CurrentLibraryThread() != LibraryThread::SignIn);
}

// The whole close of device `device`, when its entry holds `expected` (any
// record when null).  Only the close that empties the entry goes on; another
// close of the same device finds it empty and returns RES_NO_DEVICE.
int CloseStation(int device, const DeviceRecord* expected = nullptr) {
    if (device < 1 || device > MaxDevices) return RES_NO_DEVICE;
    DeviceRecord* record = nullptr;
    {
        std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
        auto& entry = DeviceTable[static_cast<std::size_t>(device)];
        record = entry.load();
        if (record == nullptr || (expected != nullptr && record != expected)) return RES_NO_DEVICE;
        if (ServingDevice(*record)) return ZREDU_ERR_IN_CALLBACK;
        if (InCallback() && WouldWaitForCallback(*record)) return ZREDU_ERR_IN_CALLBACK;
        // From here on no scan, lookup or claim finds the record.
        entry.store(nullptr, std::memory_order_release);
        --DeviceCount;
        // The monitor thread serves every open device: it ends with the last
        // one.  Told under the table lock, so an open registering meanwhile
        // either counts here or finds the flag already clear and starts anew.
        if (DeviceCount == 0) StopMonitorThread();
    }
    // Calls in flight on the device end soon with a failure.
    WakeCallsInFlight(*record);
    EndSignInWorkerOf(*record);
    StopRecvThreadOf(*record);
    // A delivery thread that entered a visit before the entry was emptied
    // finishes it before the record goes.
    WaitUntilNoVisitors(*record);
    // The calls in flight on other threads leave soon, woken above.  From
    // inside a callback nothing more is awaited: the last call to leave
    // closes the transport and frees the record, as this thread does when
    // its own outer call (an upgrade whose progress callback closed the
    // station) leaves.
    if (!InCallback())
        while (record->References.load() > 1 + OwnClaims(record)) platform::SleepMs(1);
    ReleaseReference(record);  // the table's
    // The last close leaves no monitor thread behind that nobody joins.
    JoinStoppedMonitorThread();
    return RES_OK;
}

}  // namespace

int AddComDevice(const char* name, DeviceRecord** registered) {
    const std::size_t length = std::strlen(name);
    if (length > (IsDevicePath(name) ? PathCapacity : ComNameCapacity)) return ERR_FAILED;
    const Handle port = OpenComPort(name);
    if (port == 0) return ERR_FAILED;
    auto* record = new (std::nothrow) DeviceRecord;
    if (record == nullptr) {
        CloseComPort(port);
        return ERR_HEAP;
    }
    std::memcpy(record->ComName, name, length + 1);
    record->ComHandle = port;
    record->TransportKind = TransportCom;
    return RegisterOpened(record, registered);
}

int AddHidDevice(const char* name, DeviceRecord** registered) {
    const std::size_t length = std::strlen(name);
    if (length > PathCapacity) return ERR_FAILED;
    HidLibrary opener = HidLibrary::None;
    const Handle hid = OpenHidDevice(name, &opener);
    if (hid == 0 || hid == kInvalidHandle) return ERR_FAILED;
    auto* record = new (std::nothrow) DeviceRecord;
    if (record == nullptr) {
        CloseHidDevice(hid, opener);
        return ERR_HEAP;
    }
    std::memcpy(record->HidPath, name, length + 1);
    record->HidHandle = hid;
    record->HidOpener = opener;
    record->TransportKind = TransportHid;
    return RegisterOpened(record, registered);
}

int CloseTransport(DeviceRecord& record) {
    switch (record.TransportKind) {
        case TransportCom:
            CloseComPort(record.ComHandle);
            break;
        case TransportHid:
            CloseHidDevice(record.HidHandle, record.HidOpener);
            break;
        case TransportTcp:
            TcpClose(record.TcpSocket);
            break;
        default:
            break;
    }
    return RES_OK;
}

}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_CloseDevice(int device) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int { return CloseStation(device); });
}

extern "C" int ZREDU_STDCALL ZREDU_OpenDevice(const char* name) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int {
        platform::KeepModuleLoaded();
        if (name == nullptr) return ERR_FAILED;
        // COMn in any letter case, and on POSIX a device path, take the
        // serial path; anything else is a HID name from the device list.
        const bool serial =
            (std::strlen(name) >= 3 && StartsWithCom(name)) ||
            (platform::NativeSerialNaming() == platform::SerialNaming::Posix && IsDevicePath(name));
        DeviceRecord* registered = nullptr;
        const int device = serial ? AddComDevice(name, &registered) : AddHidDevice(name, &registered);
        if (device <= 0) return device;
        // Closed meanwhile by another host thread, and its number maybe taken
        // by another station since: nothing of this open is left open.
        DeviceRecord* record = LookupDevice(device);
        if (record != registered) return static_cast<int>(RES_NO_DEVICE);
        // Closes this station only: a close or release on another thread may
        // have closed it meanwhile and another station taken its number.
        auto fail = [device, record](int result) {
            CloseStation(device, record);
            return result;
        };
        int result = StartRecvThread(device);
        if (result <= 0) return fail(result);
        unsigned char major = 0, minor = 0;
        result = ZREDU_GetFirmwareVer(device, &major, &minor);
        if (result <= 0) return fail(result);
        record->FirmwareMajor.store(major);
        FirmwareMajor.store(major);
        std::uint8_t mask[UsageMaskSize];
        result = ZREDU_GetUsageMask(device, mask, 1000);
        // 0: closed meanwhile by another thread; there is no block to check.
        if (result <= 0) return fail(result);
        {
            std::lock_guard<std::mutex> lock(LastUsageMaskLock);
            std::memcpy(LastUsageMask, mask, UsageMaskSize);
        }
        if (!ModelMatches(mask)) return fail(ERR_STATUS);
        ZREDU_UpdateTime(device, 1000);
        ZREDU_Att_All_Init(device, 1000);
        if (StartMonitorThread() != RES_OK) return fail(ERR_UNSUPPORTED);
        // Closed by another thread during the open: the caller hears so.
        if (record->Closing.load() != 0) return static_cast<int>(RES_NO_DEVICE);
        return RES_OK;
    });
}

extern "C" int ZREDU_STDCALL ZREDU_Release(void) {
    try {
        VORLANIC_TRACE();
        // Release waits for every library thread, which may be inside a
        // callback themselves; from inside a callback (on any thread) that
        // could be a wait for itself.
        if (CurrentLibraryThread() != LibraryThread::Host || InCallback())
            return ZREDU_ERR_IN_CALLBACK;
        EndSignInWorker();
        if (EndDeliveryThreads() != RES_OK) return ZREDU_ERR_IN_CALLBACK;
        for (int n = 1; n <= MaxDevices; ++n) CloseStation(n);
        // A start on another host thread may have made an answer thread since
        // (for a station the loop then closed): it ends too.  The monitor
        // ended with the last close.
        EndAnswerThread();
        EndIdleReader();
        Initialised.store(false);
        return RES_OK;
    } catch (...) {
        return RES_OK;
    }
}
