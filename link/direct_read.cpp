// Direct reads: the whitelist read-back and sign-in read a stopped device's
// transport themselves, each through the device's own bridge or port.
#include "link/link.h"
#include "platform/ch9326.h"
#include "platform/serial.h"
#include "platform/slab_hid_uart.h"
#include "platform/sync.h"

namespace vorlanic {
namespace {

// How often a Silicon Labs bridge is asked again while nothing has come:
// its reads return at once (read time-out 0 from the open).
constexpr std::uint32_t SlabPollMs = 2;

bool ReadCh9326(Handle hid, std::uint8_t* buffer, std::uint32_t room, std::uint32_t* got) {
    // The chip's own read time-out (set at open) bounds the wait.
    const Handle event = platform::MakeIoEvent();
    std::uint32_t count = room;
    const int ok = platform::CH9326ReadData(hid, buffer, &count, event);
    platform::CloseIoEvent(event);
    if (ok == 0) return false;
    *got = count <= room ? count : room;
    return true;
}

bool ReadSlab(Handle hid, std::uint8_t* buffer, std::uint32_t room, std::uint32_t* got,
              std::uint32_t timeout_ms) {
    const std::uint64_t start = platform::SteadyMs();
    for (;;) {
        std::uint32_t n = 0;
        if (platform::HidUart_Read(hid, buffer, room, &n) != 0) return false;
        if (n != 0) {
            *got = n <= room ? n : room;
            return true;
        }
        if (platform::SteadyMs() - start >= timeout_ms) return true;
        platform::SleepMs(SlabPollMs);
    }
}

bool ReadSerial(Handle port, std::uint8_t* buffer, std::uint32_t room, std::uint32_t* got,
                std::uint32_t timeout_ms) {
    // The read follows the wait whatever it said: nothing within the time-out
    // is a read of 0 bytes, and a port that hung up fails its read.
    platform::SerialWaitReadable(port, timeout_ms);
    return platform::SerialRead(port, buffer, room, got);
}

}  // namespace

bool DirectRead(TransportRecord& record, std::uint8_t* buffer, std::uint32_t room,
                std::uint32_t* got, std::uint32_t timeout_ms) {
    *got = 0;
    if (room == 0) return true;
    switch (record.TransportKind) {
        case TransportHid:
            if (record.HidOpener == HidLibrary::Ch9326)
                return ReadCh9326(record.HidHandle, buffer, room, got);
            if (record.HidOpener == HidLibrary::SiliconLabs)
                return ReadSlab(record.HidHandle, buffer, room, got, timeout_ms);
            return false;
        case TransportCom:
            return ReadSerial(record.ComHandle, buffer, room, got, timeout_ms);
        default:
            // A socket is never read: there is nothing to wait for.
            return false;
    }
}

bool DirectReadWithin(TransportRecord& record, std::uint8_t* buffer, std::uint32_t room,
                      std::uint32_t* got, std::uint32_t timeout_ms) {
    if (record.TransportKind != TransportHid || record.HidOpener != HidLibrary::Ch9326 ||
        timeout_ms >= Ch9326TimeoutMs)
        return DirectRead(record, buffer, room, got, timeout_ms);
    *got = 0;
    if (room == 0) return true;
    // A time-out of 0 may mean "no limit" to the chip.
    platform::CH9326SetTimeOut(record.HidHandle, timeout_ms != 0 ? timeout_ms : 1, Ch9326TimeoutMs);
    const bool ok = ReadCh9326(record.HidHandle, buffer, room, got);
    platform::CH9326SetTimeOut(record.HidHandle, Ch9326TimeoutMs, Ch9326TimeoutMs);
    return ok;
}

std::uint32_t WholeFrameLength(const std::uint8_t* bytes, std::uint32_t count) {
    if (count < 3) return 0;
    const std::uint32_t length = static_cast<std::uint32_t>(bytes[2]) + 3;
    return count >= length ? length : 0;
}

std::uint32_t NextFrameStart(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t length) {
    std::uint32_t k = length;
    while (k < count && bytes[k] != ReplyHeader) ++k;
    return k < count ? k : count;
}

}  // namespace vorlanic
