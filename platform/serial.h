// A serial port, as the library's COM transport uses it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace platform {

// How a host's COM name becomes the path that is opened.
enum class SerialNaming {
    Windows,  // COMn as given; from 10 on behind the "\\.\" device prefix
    Posix     // COMn is /dev/ttyS{n-1}; a name beginning with /dev/ as given
};
SerialNaming NativeSerialNaming();

// Opens `path` exclusively (a second open of the same port fails), binary/raw,
// 115200 baud 8N1 with every other setting as it was, reads that return at
// once with what has arrived, a write that ends short after 100 ms.
// Returns 0 when the port cannot be opened or configured (nothing stays open).
Handle SerialOpen(const std::string& path);
// Writes `count` bytes; *written gets the bytes taken.  false on an error.
bool SerialWrite(Handle port, const std::uint8_t* data, std::uint32_t count,
                 std::uint32_t* written);
// Writes all `count` bytes at once or none of them, never waiting for room:
// NoRoom when the port cannot take them all now (its output held off, or
// its buffer full), with nothing written.  Where the port says it has room
// but then takes only part, the rest follows within the write time-out, so
// that no part of the bytes stays on the line alone.
enum class WriteNowResult { Written, NoRoom, Failed };
WriteNowResult SerialWriteNow(Handle port, const std::uint8_t* data, std::uint32_t count);
// true where SerialWriteNow never waits: the platform can ask the port for
// room.  false where a port that reports no hold and room in its queue can
// still keep the write waiting until its time-out (Win32: a driver need not
// report either).
bool SerialWritesAtOnce();
// Reads what has already arrived, at most `room` bytes, without waiting.
// false when the port can no longer be read (it vanished).
bool SerialRead(Handle port, std::uint8_t* buffer, std::uint32_t room, std::uint32_t* got);
// Waits at most `timeout_ms` for bytes to arrive; true when some are there.
bool SerialWaitReadable(Handle port, std::uint32_t timeout_ms);
// A wake for a thread waiting in SerialWaitInput, so that it can wait for
// input without a time limit and still be told to stop.  0 where the
// platform has none (the waiter then keeps a time limit of its own).
Handle SerialWakeOpen();
// Ends the wait in progress or the next one, and every one after it.
void SerialWake(Handle wake);
void SerialWakeClose(Handle wake);
enum class SerialWaitResult {
    Readable,  // bytes are there, or the port hung up (the next read tells)
    Woken,     // SerialWake was called
    TimedOut,
    Other  // interrupted, or the port reports a state without bytes
};
// Waits at most `timeout_ms` (kInfinite: no limit) for bytes on `port` or
// for `wake` (0: none).  On a platform without wakes (Win32, where a
// synchronous port cannot be waited on) this pauses the whole time and then
// looks once; Other then means the port could not be asked.
SerialWaitResult SerialWaitInput(Handle port, Handle wake, std::uint32_t timeout_ms);
// A set of ports that one thread waits on together.  A port is reported
// once input arrives after it was last reported (or it hangs up): its reader
// reads it until a read comes back short, or is told again only by the next
// input.  0 where the platform has none (each port then gets its own waiter).
Handle SerialSetOpen();
void SerialSetClose(Handle set);
// Adds `port`, reported under `key`; false when it cannot be added.
bool SerialSetAdd(Handle set, Handle port, std::uint64_t key);
void SerialSetRemove(Handle set, Handle port);
// Waits at most `timeout_ms` (kInfinite: no limit; 0: not at all) for ports
// with input or for SerialSetWake.  Fills at most `max` keys and returns how
// many (0 after a wake, a time-out or an interrupted wait).
int SerialSetWait(Handle set, std::uint64_t* keys, int max, std::uint32_t timeout_ms);
// Ends the wait in progress, or the next one.
void SerialSetWake(Handle set);
// Waits at most `timeout_us` microseconds for input on any of the `n` ports
// (in the set or not; at most 128) or for SerialSetWake on `set`.  Unlike
// SerialSetWait it looks at the ports as they are: one whose input is
// already there, read or not, ends it at once.  Sets ready[i] for each port
// with input (or hung up) and returns how many; 0 after a wake, a time-out
// or an interrupted wait, and at once where the platform has no set.
int SerialSetWaitPorts(Handle set, const Handle* ports, int n, bool* ready,
                       std::uint32_t timeout_us);

// Drops what is queued in both directions.
void SerialPurge(Handle port);
void SerialClose(Handle port);

}  // namespace platform
