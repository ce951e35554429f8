// The CH9326 client library, as the library calls it.
//
// One implementation is linked into each binary: the Windows loader of the
// vendor DLL, the simulator for tests, or the backend that finds no device.
// Handles are opaque words; kInvalidHandle (all bits set) is the invalid one.
// Every operation returns non-zero on success unless noted otherwise.
// `event` is an event handle the caller made for the operation (unnamed,
// manual reset, created signalled); backends may ignore it.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// Called once, first, by ZREDU_Init; the result is ignored.
int CH9326DllInt();
// Writes the HID class GUID (16 bytes); the result is ignored.
int CH9326GetHidGuid(void* guid16);
// The path of HID interface `index` (from 0), NUL-terminated, into `path`
// (room `size`).  0 after the last interface.
int CH9326GetDevicePath(std::uint32_t index, char* path, std::uint32_t size);
// Opens the interface at `path` through the CH9326 library; kInvalidHandle
// when it does not open.
Handle CH9326OpenDevicePath(const char* path);
int CH9326GetAttributes(Handle h, std::uint16_t* vendor, std::uint16_t* product,
                        std::uint16_t* version);
int CH9326GetBufferLen(Handle h, std::uint16_t* input_len, std::uint16_t* output_len);
// Sets the chip's UART (the library passes 13, 4, 1, 4, 0x30 for 115200 8N1).
int CH9326SetRate(Handle h, std::uint8_t baud, std::uint8_t parity, std::uint8_t stop,
                  std::uint8_t data_bits, std::uint8_t interval);
int CH9326SetTimeOut(Handle h, std::uint32_t read_ms, std::uint32_t write_ms);
// The USB manufacturer string as NUL-terminated UTF-16 into `buffer`
// (`bytes` bytes, `units` UTF-16 units).
int CH9326GetManufacturerString(Handle h, void* buffer, std::uint32_t bytes, std::uint32_t units);
// Sends `count` bytes (the library sends at most 30 at a time).
int CH9326WriteData(Handle h, const std::uint8_t* data, std::uint32_t count, Handle event);
// Reads what the device delivers within its read time-out: on entry *count
// is the room (the library always offers enough for a whole report), on
// success it holds the bytes placed in `buffer` (0 allowed).
int CH9326ReadData(Handle h, std::uint8_t* buffer, std::uint32_t* count, Handle event);
// From now on the library buffers the device's input on its own thread.
int CH9326InitThreadData(Handle h);
// Copies at most *count buffered bytes (the room) and sets *count to the
// number copied (0 = nothing new).  0 when the device can no longer be read.
int CH9326ReadThreadData(Handle h, std::uint8_t* buffer, std::uint32_t* count);
// Drops the buffered input; result ignored.
int CH9326ClearThreadData(Handle h);
// Ends the buffering started by CH9326InitThreadData.
int CH9326StopThread(Handle h);
int CH9326CloseDevice(Handle h);

// The probe open of enumeration: true when the HID interface at `path` can be
// opened for reading and writing (shared, overlapped); the probe is closed
// again before this returns.
bool HidProbeOpen(const char* path);

// The caller's per-call event (unnamed, manual reset, signalled).  Backends
// that need none return 0; CloseIoEvent accepts what MakeIoEvent returned.
Handle MakeIoEvent();
void CloseIoEvent(Handle event);

}  // namespace platform
