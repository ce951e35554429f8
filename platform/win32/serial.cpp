// Serial ports on Win32.  A port handle is the HANDLE of CreateFileA.
#include "platform/serial.h"

#include "platform/sync.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

HANDLE Native(Handle port) { return reinterpret_cast<HANDLE>(port); }

// Driver queues: room for a burst of uploads on the way in.
constexpr DWORD kInQueue = 0x14000;
constexpr DWORD kOutQueue = 0x2000;

// Reads return at once with what has arrived; a write the port has not
// finished within 100 ms ends short.
constexpr COMMTIMEOUTS kTimeouts = {MAXDWORD, 0, 0, 0, 100};

// How often SerialWaitReadable looks at the driver's input queue.
constexpr DWORD kPollMs = 1;

}  // namespace

SerialNaming NativeSerialNaming() { return SerialNaming::Windows; }

Handle SerialOpen(const std::string& path) {
    // Exclusive and synchronous: no sharing, no overlapped flag.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    ::SetupComm(h, kInQueue, kOutQueue);  // a driver may keep its own sizes
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        ::CloseHandle(h);
        return 0;
    }
    // 115200 8N1; flow control and the special characters stay as read.
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    COMMTIMEOUTS timeouts = kTimeouts;
    if (!::SetCommState(h, &dcb) || !::SetCommTimeouts(h, &timeouts)) {
        ::CloseHandle(h);
        return 0;
    }
    return reinterpret_cast<Handle>(h);
}

bool SerialWrite(Handle port, const std::uint8_t* data, std::uint32_t count,
                 std::uint32_t* written) {
    DWORD LengthSent = 0;
    const BOOL ok = ::WriteFile(Native(port), data, count, &LengthSent, nullptr);
    *written = LengthSent;
    return ok != FALSE;
}

WriteNowResult SerialWriteNow(Handle port, const std::uint8_t* data, std::uint32_t count) {
    // A synchronous write cannot be given up, so the port is asked first:
    // output held off by the station (CTS, DSR or carrier low, XOFF) or a
    // queue without room for the bytes would keep the write waiting.  A
    // driver that reports neither can still keep it until its 100 ms
    // time-out, which is why the keep-alive is written on the station's own
    // receive thread here (SerialWritesAtOnce).
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(Native(port), &errors, &status)) return WriteNowResult::Failed;
    if (status.fCtsHold || status.fDsrHold || status.fRlsdHold || status.fXoffHold ||
        status.fXoffSent)
        return WriteNowResult::NoRoom;
    if (status.cbOutQue + count > kOutQueue) return WriteNowResult::NoRoom;
    DWORD LengthSent = 0;
    if (!::WriteFile(Native(port), data, count, &LengthSent, nullptr)) return WriteNowResult::Failed;
    return LengthSent == count ? WriteNowResult::Written : WriteNowResult::Failed;
}

bool SerialWritesAtOnce() { return false; }

bool SerialRead(Handle port, std::uint8_t* buffer, std::uint32_t room, std::uint32_t* got) {
    *got = 0;
    if (room == 0) return true;
    DWORD n = 0;
    // The MAXDWORD interval time-out makes this return at once.
    if (!::ReadFile(Native(port), buffer, room, &n, nullptr)) return false;
    *got = n;
    return true;
}

namespace {

enum class InputCount { Some, None, Unknown };

// The driver's input count, looked at without waiting.
InputCount LookAtInput(Handle port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(Native(port), &errors, &status)) return InputCount::Unknown;
    return status.cbInQue > 0 ? InputCount::Some : InputCount::None;
}

}  // namespace

bool SerialWaitReadable(Handle port, std::uint32_t timeout_ms) {
    // The port is synchronous, so WaitCommEvent could not be given up after
    // a time-out; the driver's input count can be looked at without waiting.
    const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
    for (;;) {
        const InputCount count = LookAtInput(port);
        if (count != InputCount::None) return count == InputCount::Some;
        if (::GetTickCount64() >= deadline) return false;
        ::Sleep(kPollMs);
    }
}

// No wake here: a synchronous port's wait is a poll of its input count, so
// the receive thread keeps its own time limit.
Handle SerialWakeOpen() { return 0; }

void SerialWake(Handle) {}

void SerialWakeClose(Handle) {}

// Nothing to wait on: the whole pause, then one look.  Each look is a call
// into the driver, so the receive thread chooses how often it looks (short
// pauses only while bytes are coming) instead of this polling on its own.
SerialWaitResult SerialWaitInput(Handle port, Handle, std::uint32_t timeout_ms) {
    if (timeout_ms == kInfinite) timeout_ms = kPollMs;  // no wake could end it
    if (timeout_ms != 0) ::Sleep(timeout_ms);
    switch (LookAtInput(port)) {
        case InputCount::Some:
            return SerialWaitResult::Readable;
        case InputCount::None:
            return SerialWaitResult::TimedOut;
        case InputCount::Unknown:
            break;
    }
    // The port cannot be asked: the read tells whether it is gone.
    return SerialWaitResult::Other;
}

// No set either: every port has its own receive thread.
Handle SerialSetOpen() { return 0; }

void SerialSetClose(Handle) {}

bool SerialSetAdd(Handle, Handle, std::uint64_t) { return false; }

void SerialSetRemove(Handle, Handle) {}

int SerialSetWait(Handle, std::uint64_t*, int, std::uint32_t) { return 0; }

void SerialSetWake(Handle) {}

int SerialSetWaitPorts(Handle, const Handle*, int, bool*, std::uint32_t) { return 0; }

void SerialPurge(Handle port) { ::PurgeComm(Native(port), PURGE_TXCLEAR | PURGE_RXCLEAR); }

void SerialClose(Handle port) { ::CloseHandle(Native(port)); }

}  // namespace platform
