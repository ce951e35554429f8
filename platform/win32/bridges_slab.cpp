// The HID-to-UART client library, loaded by name at run time.  Without it
// (or with an incomplete one) no bridge is counted and none opens.
//
// The library takes its device handles as pointers to objects of its own, so
// a handle it did not open (a CH9326 handle, or 0) must never reach it: the
// handles it opened are remembered, and every other one gets a failure
// status here and is left untouched.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/slab_hid_uart.h"
#include "platform/win32/dll_loader.h"

namespace platform {
namespace {

constexpr const char* kLibraryFile = "SLABHIDtoUART.dll";

using Device = void*;
using Status = int;

// The library's operations as it exports them (stdcall, status 0 = success).
struct SlabLibrary {
    Status(WINAPI* GetNumDevices)(DWORD* count, WORD vid, WORD pid);
    Status(WINAPI* GetString)(DWORD index, WORD vid, WORD pid, char* buffer, DWORD option);
    Status(WINAPI* Open)(Device* device, DWORD index, WORD vid, WORD pid);
    Status(WINAPI* GetPartNumber)(Device device, BYTE* part, BYTE* version);
    Status(WINAPI* SetUartConfig)(Device device, DWORD baud, BYTE data_bits, BYTE parity,
                                  BYTE stop_bits, BYTE flow);
    Status(WINAPI* GetUartConfig)(Device device, DWORD* baud, BYTE* data_bits, BYTE* parity,
                                  BYTE* stop_bits, BYTE* flow);
    Status(WINAPI* SetTimeouts)(Device device, DWORD read_ms, DWORD write_ms);
    Status(WINAPI* Write)(Device device, BYTE* data, DWORD count, DWORD* written);
    Status(WINAPI* Read)(Device device, BYTE* buffer, DWORD count, DWORD* read);
    Status(WINAPI* FlushBuffers)(Device device, BOOL transmit, BOOL receive);
    Status(WINAPI* Close)(Device device);
};

const SlabLibrary* Load() {
    static SlabLibrary library{};
    win32::Imports imports(kLibraryFile);
    imports.Find("HidUart_GetNumDevices", library.GetNumDevices);
    imports.Find("HidUart_GetString", library.GetString);
    imports.Find("HidUart_Open", library.Open);
    imports.Find("HidUart_GetPartNumber", library.GetPartNumber);
    imports.Find("HidUart_SetUartConfig", library.SetUartConfig);
    imports.Find("HidUart_GetUartConfig", library.GetUartConfig);
    imports.Find("HidUart_SetTimeouts", library.SetTimeouts);
    imports.Find("HidUart_Write", library.Write);
    imports.Find("HidUart_Read", library.Read);
    imports.Find("HidUart_FlushBuffers", library.FlushBuffers);
    imports.Find("HidUart_Close", library.Close);
    return imports.Complete() ? &library : nullptr;
}

const SlabLibrary* Library() {
    static const SlabLibrary* const library = Load();
    return library;
}

// Our failure statuses: the library's own are any value but 0.
constexpr Status kNoLibrary = 0xFF;
constexpr Status kNotOurHandle = 0x01;
// The library's status for a read that timed out with the bytes it got so far.
constexpr Status kReadTimedOut = 0x12;

std::mutex OpenLock;
std::vector<Handle>& OpenDevices() {
    static std::vector<Handle> devices;
    return devices;
}

bool IsOpen(Handle device) {
    std::lock_guard<std::mutex> lock(OpenLock);
    const auto& devices = OpenDevices();
    return device != 0 && std::find(devices.begin(), devices.end(), device) != devices.end();
}

Device Native(Handle device) { return reinterpret_cast<Device>(device); }

}  // namespace

int HidUart_GetNumDevices(std::uint32_t* count, std::uint16_t vid, std::uint16_t pid) {
    *count = 0;
    const auto* lib = Library();
    if (lib == nullptr) return kNoLibrary;
    DWORD n = 0;
    const Status status = lib->GetNumDevices(&n, vid, pid);
    if (status == 0) *count = n;
    return status;
}

int HidUart_GetString(std::uint32_t index, std::uint16_t vid, std::uint16_t pid, char* buffer,
                      std::uint32_t option) {
    const auto* lib = Library();
    return lib ? lib->GetString(index, vid, pid, buffer, option) : kNoLibrary;
}

int HidUart_Open(Handle* device, std::uint32_t index, std::uint16_t vid, std::uint16_t pid) {
    const auto* lib = Library();
    if (lib == nullptr) return kNoLibrary;
    Device opened = nullptr;
    const Status status = lib->Open(&opened, index, vid, pid);
    if (status != 0) return status;
    *device = reinterpret_cast<Handle>(opened);
    std::lock_guard<std::mutex> lock(OpenLock);
    OpenDevices().push_back(*device);
    return 0;
}

int HidUart_GetPartNumber(Handle device, std::uint8_t* part, std::uint8_t* version) {
    if (!IsOpen(device)) return kNotOurHandle;
    return Library()->GetPartNumber(Native(device), part, version);
}

int HidUart_SetUartConfig(Handle device, std::uint32_t baud, std::uint8_t data_bits,
                          std::uint8_t parity, std::uint8_t stop_bits, std::uint8_t flow) {
    if (!IsOpen(device)) return kNotOurHandle;
    return Library()->SetUartConfig(Native(device), baud, data_bits, parity, stop_bits, flow);
}

int HidUart_GetUartConfig(Handle device, std::uint32_t* baud, std::uint8_t* data_bits,
                          std::uint8_t* parity, std::uint8_t* stop_bits, std::uint8_t* flow) {
    if (!IsOpen(device)) return kNotOurHandle;
    DWORD rate = 0;
    const Status status =
        Library()->GetUartConfig(Native(device), &rate, data_bits, parity, stop_bits, flow);
    *baud = rate;
    return status;
}

int HidUart_SetTimeouts(Handle device, std::uint32_t read_ms, std::uint32_t write_ms) {
    if (!IsOpen(device)) return kNotOurHandle;
    return Library()->SetTimeouts(Native(device), read_ms, write_ms);
}

int HidUart_Write(Handle device, const std::uint8_t* data, std::uint32_t count,
                  std::uint32_t* written) {
    *written = 0;
    if (!IsOpen(device)) return kNotOurHandle;
    DWORD n = 0;
    const Status status =
        Library()->Write(Native(device), const_cast<std::uint8_t*>(data), count, &n);
    *written = n;
    return status;
}

int HidUart_Read(Handle device, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) {
    *read = 0;
    if (!IsOpen(device)) return kNotOurHandle;
    DWORD n = 0;
    Status status = Library()->Read(Native(device), buffer, count, &n);
    // With a 0 ms read time-out every read that finds less than `count`
    // bytes "times out": that is the normal case, not a failure.
    if (status == kReadTimedOut) status = 0;
    if (status == 0) *read = n;
    return status;
}

int HidUart_FlushBuffers(Handle device, int transmit, int receive) {
    if (!IsOpen(device)) return kNotOurHandle;
    return Library()->FlushBuffers(Native(device), transmit, receive);
}

int HidUart_Close(Handle device) {
    if (!IsOpen(device)) return kNotOurHandle;
    const Status status = Library()->Close(Native(device));
    if (status == 0) {
        std::lock_guard<std::mutex> lock(OpenLock);
        auto& devices = OpenDevices();
        devices.erase(std::remove(devices.begin(), devices.end(), device), devices.end());
    }
    return status;
}

}  // namespace platform
