// The CH9326 client library, loaded by name at run time.  Without it (or
// with an incomplete one) no CH9326 interface is found and none opens.
//
// Also the Win32 parts of enumeration that belong to this bridge: the probe
// open of a HID interface and the per-write event.
#include <cstdint>

#include "platform/ch9326.h"
#include "platform/win32/dll_loader.h"

namespace platform {
namespace {

using win32::FromNative;
using win32::ToNative;

// No directory is given, so Windows finds the file by its standard DLL search order.
constexpr const char* kLibraryFile = "CH9326DLL.DLL";

// The library's operations as it exports them (stdcall, BOOL results).
struct Ch9326Library {
    // Every pointer starts null and is filled by Load. Only a table with all of them set is handed
    // out, so the wrappers below test the table and never a single pointer.
    BOOL(WINAPI* DllInt)();
    BOOL(WINAPI* GetHidGuid)(GUID* guid);
    BOOL(WINAPI* GetDevicePath)(ULONG index, PCHAR path, ULONG size);
    HANDLE(WINAPI* OpenDevicePath)(PCHAR path);
    BOOL(WINAPI* GetAttributes)(HANDLE h, PUSHORT vendor, PUSHORT product, PUSHORT version);
    BOOL(WINAPI* GetBufferLen)(HANDLE h, PUSHORT input_len, PUSHORT output_len);
    BOOL(WINAPI* SetRate)
    (HANDLE h, UCHAR baud, UCHAR parity, UCHAR stop, UCHAR data_bits, UCHAR interval);
    BOOL(WINAPI* SetTimeOut)(HANDLE h, ULONG read_ms, ULONG write_ms);
    BOOL(WINAPI* GetManufacturerString)(HANDLE h, PVOID buffer, ULONG units);
    BOOL(WINAPI* WriteData)(HANDLE h, PVOID data, ULONG count, HANDLE event);
    // count goes in as the room in buffer and comes back as the number of bytes read.
    BOOL(WINAPI* ReadData)(HANDLE h, PVOID buffer, PULONG count, HANDLE event);
    BOOL(WINAPI* InitThreadData)(HANDLE h);
    BOOL(WINAPI* ReadThreadData)(HANDLE h, PVOID buffer, PULONG count);
    BOOL(WINAPI* ClearThreadData)(HANDLE h);
    BOOL(WINAPI* StopThread)(HANDLE h);
    BOOL(WINAPI* CloseDevice)(HANDLE h);
};

// The table is static because the pointer returned outlives the call. After a failed load it may
// still hold addresses inside the unloaded library, and the null result keeps them from being
// called.
const Ch9326Library* Load() {
    static Ch9326Library library{};
    win32::Imports imports(kLibraryFile);
    imports.Find("CH9326DllInt", library.DllInt);
    imports.Find("CH9326GetHidGuid", library.GetHidGuid);
    imports.Find("CH9326GetDevicePath", library.GetDevicePath);
    imports.Find("CH9326OpenDevicePath", library.OpenDevicePath);
    imports.Find("CH9326GetAttributes", library.GetAttributes);
    imports.Find("CH9326GetBufferLen", library.GetBufferLen);
    imports.Find("CH9326SetRate", library.SetRate);
    imports.Find("CH9326SetTimeOut", library.SetTimeOut);
    imports.Find("CH9326GetManufacturerString", library.GetManufacturerString);
    imports.Find("CH9326WriteData", library.WriteData);
    imports.Find("CH9326ReadData", library.ReadData);
    imports.Find("CH9326InitThreadData", library.InitThreadData);
    imports.Find("CH9326ReadThreadData", library.ReadThreadData);
    imports.Find("CH9326ClearThreadData", library.ClearThreadData);
    imports.Find("CH9326StopThread", library.StopThread);
    imports.Find("CH9326CloseDevice", library.CloseDevice);
    // Must follow the last Find: with 15 of the 16 names found, Complete unloads the library and
    // the result is null.
    return imports.Complete() ? &library : nullptr;
}

// Loaded once, on first use (ZREDU_Init's CH9326DllInt), never from DllMain.
const Ch9326Library* Library() {
    // The static's initialiser runs once, and threads arriving meanwhile wait for it. A failed
    // load is remembered too: the null stays for the life of the process and no later call tries
    // again.
    static const Ch9326Library* const library = Load();
    return library;
}

// Same value as FALSE, so a caller cannot tell an absent library from a call that failed.
constexpr int kFailed = 0;

}  // namespace

int CH9326DllInt() {
    const auto* lib = Library();
    return lib ? lib->DllInt() : kFailed;
}

// guid16 must have room for a whole GUID, 16 bytes; without the library it is left as it was.
int CH9326GetHidGuid(void* guid16) {
    const auto* lib = Library();
    return lib ? lib->GetHidGuid(static_cast<GUID*>(guid16)) : kFailed;
}

int CH9326GetDevicePath(std::uint32_t index, char* path, std::uint32_t size) {
    const auto* lib = Library();
    return lib ? lib->GetDevicePath(index, path, size) : kFailed;
}

// Failure is kInvalidHandle here, not the 0 that the other wrappers return.
Handle CH9326OpenDevicePath(const char* path) {
    const auto* lib = Library();
    if (lib == nullptr) return kInvalidHandle;
    HANDLE h = lib->OpenDevicePath(const_cast<PCHAR>(path));
    // A null handle is no device either; the link layer knows only one
    // "did not open" value for this library.
    return h == nullptr ? kInvalidHandle : FromNative(h);
}

int CH9326GetAttributes(Handle h, std::uint16_t* vendor, std::uint16_t* product,
                        std::uint16_t* version) {
    const auto* lib = Library();
    return lib ? lib->GetAttributes(ToNative(h), vendor, product, version) : kFailed;
}

int CH9326GetBufferLen(Handle h, std::uint16_t* input_len, std::uint16_t* output_len) {
    const auto* lib = Library();
    return lib ? lib->GetBufferLen(ToNative(h), input_len, output_len) : kFailed;
}

int CH9326SetRate(Handle h, std::uint8_t baud, std::uint8_t parity, std::uint8_t stop,
                  std::uint8_t data_bits, std::uint8_t interval) {
    const auto* lib = Library();
    return lib ? lib->SetRate(ToNative(h), baud, parity, stop, data_bits, interval) : kFailed;
}

int CH9326SetTimeOut(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) {
    const auto* lib = Library();
    return lib ? lib->SetTimeOut(ToNative(h), read_ms, write_ms) : kFailed;
}

// The unnamed first size is dropped: given sizes 64 and 32, the library sees only the 32.
int CH9326GetManufacturerString(Handle h, void* buffer, std::uint32_t, std::uint32_t units) {
    // The library is told the room in UTF-16 units.
    const auto* lib = Library();
    return lib ? lib->GetManufacturerString(ToNative(h), buffer, units) : kFailed;
}

// The library takes a non-const pointer, hence the cast. An event of 0 reaches it as a null
// HANDLE.
int CH9326WriteData(Handle h, const std::uint8_t* data, std::uint32_t count, Handle event) {
    const auto* lib = Library();
    return lib ? lib->WriteData(ToNative(h), const_cast<std::uint8_t*>(data), count,
                                ToNative(event))
               : kFailed;
}

// On entry *count is the room in buffer, on return the bytes read. A failed read that came in with
// 64 leaves 0, so the room is never mistaken for received data.
int CH9326ReadData(Handle h, std::uint8_t* buffer, std::uint32_t* count, Handle event) {
    const auto* lib = Library();
    // The room is saved before *count is cleared. ULONG is also a different type from
    // std::uint32_t, so the library gets the address of this copy, not the caller's pointer.
    ULONG n = *count;
    *count = 0;
    // Tested only after *count was cleared, so the caller finds 0 bytes without the library as
    // well.
    if (lib == nullptr) return kFailed;
    const BOOL ok = lib->ReadData(ToNative(h), buffer, &n, ToNative(event));
    *count = ok ? n : 0;
    return ok;
}

int CH9326InitThreadData(Handle h) {
    const auto* lib = Library();
    return lib ? lib->InitThreadData(ToNative(h)) : kFailed;
}

// Keeps the same count rule as CH9326ReadData, but takes no event.
int CH9326ReadThreadData(Handle h, std::uint8_t* buffer, std::uint32_t* count) {
    const auto* lib = Library();
    ULONG n = *count;
    *count = 0;
    if (lib == nullptr) return kFailed;
    const BOOL ok = lib->ReadThreadData(ToNative(h), buffer, &n);
    *count = ok ? n : 0;
    return ok;
}

int CH9326ClearThreadData(Handle h) {
    const auto* lib = Library();
    return lib ? lib->ClearThreadData(ToNative(h)) : kFailed;
}

int CH9326StopThread(Handle h) {
    const auto* lib = Library();
    return lib ? lib->StopThread(ToNative(h)) : kFailed;
}

int CH9326CloseDevice(Handle h) {
    const auto* lib = Library();
    return lib ? lib->CloseDevice(ToNative(h)) : kFailed;
}

// Tells whether the path can be opened for reading and writing at this moment; the handle is
// closed again, so nothing is reserved for a later open. Sharing both ways lets the probe succeed
// beside another handle that also shares.
bool HidProbeOpen(const char* path) {
    HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, not null.
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
}

// Each call makes a new event, which the caller gives back through CloseIoEvent. Being signalled
// from the start, it lets a wait before the first write return at once; being manual reset, it is
// not cleared by that wait.
Handle MakeIoEvent() {
    // Unnamed, manual reset, signalled; 0 when it cannot be made.
    HANDLE event = ::CreateEventA(nullptr, TRUE, TRUE, nullptr);
    return FromNative(event);
}

// Accepts 0, so the result of a failed MakeIoEvent can be passed in unchecked.
void CloseIoEvent(Handle event) {
    if (event != 0) ::CloseHandle(ToNative(event));
}

}  // namespace platform
