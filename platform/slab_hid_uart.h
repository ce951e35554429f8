// The Silicon Labs HID-to-UART client library, as the library calls it.
//
// Every operation returns a status, 0 for success.  One implementation is
// linked into each binary (Windows DLL loader, simulator, or none).
// HidUart_Write, HidUart_Read, HidUart_FlushBuffers and HidUart_Close give a
// status other than 0 for a handle this library did not open (a CH9326 handle
// or 0) and leave such a handle untouched.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

inline constexpr std::uint16_t kSlabVendorId = 0x10C4;
inline constexpr std::uint16_t kSlabProductId = 0xEA80;
// HidUart_GetString option: the serial string.
inline constexpr std::uint32_t kSlabSerialString = 4;

int HidUart_GetNumDevices(std::uint32_t* count, std::uint16_t vid, std::uint16_t pid);
// NUL-terminated string `option` of bridge `index` into `buffer` (260 bytes).
int HidUart_GetString(std::uint32_t index, std::uint16_t vid, std::uint16_t pid, char* buffer,
                      std::uint32_t option);
int HidUart_Open(Handle* device, std::uint32_t index, std::uint16_t vid, std::uint16_t pid);
int HidUart_GetPartNumber(Handle device, std::uint8_t* part, std::uint8_t* version);
int HidUart_SetUartConfig(Handle device, std::uint32_t baud, std::uint8_t data_bits,
                          std::uint8_t parity, std::uint8_t stop_bits, std::uint8_t flow);
int HidUart_GetUartConfig(Handle device, std::uint32_t* baud, std::uint8_t* data_bits,
                          std::uint8_t* parity, std::uint8_t* stop_bits, std::uint8_t* flow);
int HidUart_SetTimeouts(Handle device, std::uint32_t read_ms, std::uint32_t write_ms);
int HidUart_Write(Handle device, const std::uint8_t* data, std::uint32_t count,
                  std::uint32_t* written);
// Reads what has arrived within the read time-out (0 ms after the open's
// set-up: returns at once).  Status 0 with *read 0 means nothing new.  The
// vendor library reports a read that times out as status 0x12 with the
// bytes read so far; our backends report that as 0 with the count.
int HidUart_Read(Handle device, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read);
int HidUart_FlushBuffers(Handle device, int transmit, int receive);
int HidUart_Close(Handle device);

}  // namespace platform
