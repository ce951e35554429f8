// The bridge backend of the Linux build until a USB backend exists: no HID
// bridge is found, none opens, and every operation on a handle fails.
#include "platform/ch9326.h"
#include "platform/slab_hid_uart.h"

namespace platform {
namespace {
// CH9326 functions and HidUart_ functions read a status the opposite way round: returning this 0
// from a HidUart_ function would report success.
constexpr int kFailed = 0;        // CH9326 operations: 0 is failure
constexpr int kSlabNoDevice = 1;  // HID-to-UART: any status but 0 is failure
}  // namespace

// Start-up reports success even here; the absence of a bridge shows only when devices are looked
// for or opened.
int CH9326DllInt() { return 1; }
int CH9326GetHidGuid(void*) { return 0; }
// A 0 at index 0 already ends the enumeration, so the caller sees an empty list; `path` is left
// unwritten.
int CH9326GetDevicePath(std::uint32_t, char*, std::uint32_t) { return kFailed; }
// Failure is all bits set, not 0 as in the calls around it, so a caller has to compare with
// kInvalidHandle.
Handle CH9326OpenDevicePath(const char*) { return kInvalidHandle; }
// The outputs stay unwritten, so they hold nothing usable after the 0.
int CH9326GetAttributes(Handle, std::uint16_t*, std::uint16_t*, std::uint16_t*) { return kFailed; }
int CH9326GetBufferLen(Handle, std::uint16_t*, std::uint16_t*) { return kFailed; }
int CH9326SetRate(Handle, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
    return kFailed;
}
int CH9326SetTimeOut(Handle, std::uint32_t, std::uint32_t) { return kFailed; }
int CH9326GetManufacturerString(Handle, void*, std::uint32_t, std::uint32_t) { return kFailed; }
int CH9326WriteData(Handle, const std::uint8_t*, std::uint32_t, Handle) { return kFailed; }
// *count still holds the room passed in and must not be taken as a number of bytes received.
int CH9326ReadData(Handle, std::uint8_t*, std::uint32_t*, Handle) { return kFailed; }
int CH9326InitThreadData(Handle) { return kFailed; }
// Returning 0 means the device cannot be read; "nothing new" would be non-zero with *count set to
// 0.
int CH9326ReadThreadData(Handle, std::uint8_t*, std::uint32_t*) { return kFailed; }
int CH9326ClearThreadData(Handle) { return kFailed; }
int CH9326StopThread(Handle) { return kFailed; }
int CH9326CloseDevice(Handle) { return kFailed; }
bool HidProbeOpen(const char*) { return false; }
// 0 stands for "no event" and comes back to CloseIoEvent, which has nothing to release.
Handle MakeIoEvent() { return 0; }
void CloseIoEvent(Handle) {}

int HidUart_GetNumDevices(std::uint32_t* count, std::uint16_t, std::uint16_t) {
    *count = 0;
    // Success with a count of 0: the search itself worked and found nothing, so a caller looping
    // over the count never reaches an index.
    return 0;
}
int HidUart_GetString(std::uint32_t, std::uint16_t, std::uint16_t, char*, std::uint32_t) {
    return kSlabNoDevice;
}
// The handle behind the pointer is not set; only the status tells the caller not to use it.
int HidUart_Open(Handle*, std::uint32_t, std::uint16_t, std::uint16_t) { return kSlabNoDevice; }
int HidUart_GetPartNumber(Handle, std::uint8_t*, std::uint8_t*) { return kSlabNoDevice; }
int HidUart_SetUartConfig(Handle, std::uint32_t, std::uint8_t, std::uint8_t, std::uint8_t,
                          std::uint8_t) {
    return kSlabNoDevice;
}
int HidUart_GetUartConfig(Handle, std::uint32_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                          std::uint8_t*) {
    return kSlabNoDevice;
}
int HidUart_SetTimeouts(Handle, std::uint32_t, std::uint32_t) { return kSlabNoDevice; }
int HidUart_Write(Handle, const std::uint8_t*, std::uint32_t, std::uint32_t*) {
    return kSlabNoDevice;
}
int HidUart_Read(Handle, std::uint8_t*, std::uint32_t, std::uint32_t*) { return kSlabNoDevice; }
int HidUart_FlushBuffers(Handle, int, int) { return kSlabNoDevice; }
int HidUart_Close(Handle) { return kSlabNoDevice; }

}  // namespace platform
