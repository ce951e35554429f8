// The device link: frames, the frame writer, and the transports to a base
// station (serial port, the two USB HID bridges, a TCP socket).
//
// The link keeps no state of its own beyond LastCh9326Handle; it takes no
// lock except the write lock of the transport it writes to, and starts no
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/handle.h"
#include "platform/serial.h"

namespace vorlanic {

using platform::Handle;
using platform::kInvalidHandle;

// First byte of every request frame and of every frame a station sends.
inline constexpr std::uint8_t RequestHeader = 0xA1;
inline constexpr std::uint8_t ReplyHeader = 0xB1;

// The most bytes HidWrite hands to one CH9326WriteData call.
inline constexpr std::uint32_t Ch9326ChunkSize = 30;

enum TransportKindValue : int {
    TransportNone = 0,
    TransportHid = 1,
    TransportCom = 2,
    TransportTcp = 3,
};

// Which bridge library opened a HID handle, so that each library is only
// ever handed its own handles.
enum class HidLibrary : std::uint8_t { None, SiliconLabs, Ch9326 };

// The transport part of a device record: which kind, its handle, and the
// lock that keeps the frames of two writers to one device apart.
struct TransportRecord {
    Handle ComHandle = 0;
    Handle HidHandle = 0;
    HidLibrary HidOpener = HidLibrary::None;
    Handle TcpSocket = kInvalidHandle;
    int TransportKind = TransportNone;
    std::mutex WriteLock;
    // Lets the receive thread wait for a serial port without a time limit
    // and still be stopped (0: none; see OpenRecvWake).
    Handle RecvWake = 0;
    // Calls of ReadTransport so far (relaxed): how often the device was read.
    std::atomic<std::uint64_t> TransportReads{0};
};

// ------------------------------------------------------------------ frames

// Two's complement of the 8-bit sum of the first `count` bytes; 0 for a
// count of 0 or below.  All bytes of a frame sum to 0 modulo 256.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, int count);

// Writes one whole frame (its last byte is overwritten with the checksum)
// through the writer of the record's kind, under the record's write lock.
// 1 when every byte was taken; 0 when the kind is none of 1, 2, 3 or the
// socket is invalid; -1 when the transport refused the frame or took part.
int WriteFrame(TransportRecord& record, std::uint8_t* frame, std::uint32_t length);

// Writes one whole frame (checksum stored as WriteFrame does) at once, or
// nothing, for a frame that awaits no answer and may be left for later (the
// keep-alive).  1 when it went out whole; 0 when nothing of it went out: the
// port has no room for all of it now, or the kind is none of 1, 2, 3; -1
// when the transport failed.  Under the write lock, as WriteFrame.  A serial
// port is asked for room first (see platform::SerialWriteNow).  A HID bridge
// cannot say whether a frame fits: the frame goes as one piece (a CH9326
// frame longer than one piece is not written), whole or not at all, and the
// call can wait until the bridge's write time-out (200 ms Silicon Labs,
// 500 ms CH9326).  A socket is written as TcpWrite does.
int WriteFrameNow(TransportRecord& record, std::uint8_t* frame, std::uint32_t length);
// WriteFrameNow never waits on this transport: it can be called on a thread
// that serves other devices too.
bool WritesAtOnce(const TransportRecord& record);

int ComWrite(Handle port, std::uint8_t* frame, std::uint32_t length);
int HidWrite(Handle hid, HidLibrary opener, std::uint8_t* frame, int length);
int TcpWrite(Handle socket, std::uint8_t* frame, int length);
void TcpClose(Handle socket);

// ---------------------------------------------------------- HID bridges

// The most names ZREDU_EnumDevices lists, and the room of one name.
inline constexpr int MaxListedDevices = 256;
inline constexpr int DeviceNameRoom = 260;

// The CH9326 device opened last: null at load, kInvalidHandle after a HID
// open that was not a CH9326 device.
extern std::atomic<Handle> LastCh9326Handle;

// Fills up to MaxListedDevices rows of DeviceNameRoom bytes (all zero on
// entry); returns the rows filled.
int EnumHidDevices(char (*rows)[DeviceNameRoom]);
// 0: the manufacturer string equals ExpectedMaker; -1 the path does not
// open; -2 the device refuses the rate; -5 any other manufacturer text.
int CheckMakerString(const char* path);
// The open bridge's handle and *opener; or 0 (no Silicon Labs bridge
// opened), or kInvalidHandle (a CH9326 device that failed its set-up).
Handle OpenHidDevice(const char* name, HidLibrary* opener);
// Always 1.
int CloseHidDevice(Handle hid, HidLibrary opener);

// ---------------------------------------------------------- serial port

// The path a COM name is opened under (the name as given, or with the
// device-namespace prefix; on POSIX COMn maps to /dev/ttyS{n-1}).
std::string ComPortPath(const char* name, platform::SerialNaming naming);
// The port handle, or 0.
Handle OpenComPort(const char* name);
// Always 1.
int CloseComPort(Handle port);

// -------------------------------------------------------------- reading

// The receive thread's read: whatever the transport has buffered, at most
// `room` bytes, without a long wait.  false when the device can no longer
// be read.
bool ReadTransport(TransportRecord& record, std::uint8_t* buffer, std::uint32_t room,
                   std::uint32_t* got);

// Waits at most `timeout_ms` for the transport to have bytes and returns
// whether the read that follows may find any.  A serial port with a wake
// (POSIX) ends the wait as soon as bytes come, it hangs up (the next read
// tells which) or WakeRecv was called; false after a time-out or the wake.
// A port without one (Win32: a synchronous port cannot be waited on) is
// paused for the whole time and then looked at once; false when it holds no
// bytes.  The HID bridges offer no look: for them, and for a port whose wait
// ends early for another reason, this sleeps the whole time (5 ms when
// `timeout_ms` is platform::kInfinite) and returns true.
bool WaitForInput(TransportRecord& record, std::uint32_t timeout_ms);

// The pause of a receive cycle that cannot wait on its transport until bytes
// come (no wake): short while bytes are coming or a reply is awaited, so a
// busy device is answered quickly, and backing off to the full cycle once it
// has been quiet a while, so an idle one costs no more than a plain 5 ms
// cycle.  Never longer than that cycle.
inline constexpr std::uint32_t kBusyInputPauseMs = 1;
inline constexpr std::uint32_t kLongestInputPauseMs = 5;
// How long a device stays at the short pause after its last bytes.
inline constexpr std::uint32_t kInputHoldMs = 50;
struct InputPacing {
    std::uint32_t pause_ms = kLongestInputPauseMs;  // of the next cycle
    std::uint32_t quiet_ms = kInputHoldMs;          // paused since the last bytes
};
// Takes in the outcome of the cycle that just paused for `pacing.pause_ms`:
// `input` when it got bytes or expects some soon.
void PaceInput(InputPacing& pacing, bool input);

// The receive thread's wake: opened for a serial port where the platform has
// one (RecvWake stays 0 otherwise, and the thread paces its own pauses).
// WakeRecv ends the thread's current wait and every later one; the record
// is not read by a waiter while the wake is opened or closed.
void OpenRecvWake(TransportRecord& record);
void WakeRecv(TransportRecord& record);
void CloseRecvWake(TransportRecord& record);

// The serial ports one reader waits on together (see platform::SerialSet*).
// OpenPortSet gives 0 where the platform has no such set; AddToPortSet adds
// a serial port only.
Handle OpenPortSet();
void ClosePortSet(Handle set);
bool AddToPortSet(Handle set, TransportRecord& record, std::uint64_t key);
void RemoveFromPortSet(Handle set, TransportRecord& record);
// The keys of ports with input (see platform::SerialSetWait).
int WaitPortSet(Handle set, std::uint64_t* keys, int max, std::uint32_t timeout_ms);
void WakePortSet(Handle set);
// Waits at most `timeout_us` for input on a few serial ports of the set, by
// their ComHandle, or for WakePortSet (see platform::SerialSetWaitPorts).
int WaitPortsOfSet(Handle set, const Handle* ports, int n, bool* ready, std::uint32_t timeout_us);

// A direct read from the named device's own transport (whitelist read-back,
// sign-in): waits at most `timeout_ms` for bytes and returns what arrived,
// at most `room`.  false when the read failed.  A CH9326 read waits as long
// as the chip's own read time-out (Ch9326TimeoutMs) instead.
bool DirectRead(TransportRecord& record, std::uint8_t* buffer, std::uint32_t room,
                std::uint32_t* got, std::uint32_t timeout_ms);
// The same, but a CH9326 read too waits at most `timeout_ms`: the chip's
// read time-out is set to it for this read and set back after.
bool DirectReadWithin(TransportRecord& record, std::uint8_t* buffer, std::uint32_t room,
                      std::uint32_t* got, std::uint32_t timeout_ms);
// The CH9326 chip's read and write time-outs, as the open sets them.
inline constexpr std::uint32_t Ch9326TimeoutMs = 500;

// Frame assembly of the direct reads, which cut no frames as the receive
// thread does: their reads go one after the other into one buffer, and a
// frame ends at its own length, whatever the pieces it came in.
//
// The length of the frame at the front of the `count` bytes received: L + 3
// (up to 258) once that many have come; 0 while they have not.
std::uint32_t WholeFrameLength(const std::uint8_t* bytes, std::uint32_t count);
// Where the frame after the first `length` bytes starts: at the first 0xB1
// from `length` on, or at `count` when none has come.  Bytes before it belong
// to no frame.
std::uint32_t NextFrameStart(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t length);

// The receive thread's start: purges a serial port; flushes a HID bridge.
void FlushTransport(TransportRecord& record);
// Flushes a HID bridge (HidUart_FlushBuffers on a Silicon Labs handle,
// CH9326ClearThreadData on a CH9326 handle); nothing for other kinds.
void FlushHidBridge(TransportRecord& record);

}  // namespace vorlanic
