// Reading a device's transport and flushing it.
#include "link/link.h"
#include "platform/ch9326.h"
#include "platform/serial.h"
#include "platform/slab_hid_uart.h"
#include "platform/sync.h"

namespace vorlanic {

bool ReadTransport(TransportRecord& record, std::uint8_t* buffer, std::uint32_t room,
                   std::uint32_t* got) {
    *got = 0;
    // Counted before the kind is looked at, so failed reads and reads of a kind without a reader
    // count too.
    record.TransportReads.fetch_add(1, std::memory_order_relaxed);
    switch (record.TransportKind) {
        case TransportHid:
            if (record.HidOpener == HidLibrary::Ch9326) {
                // Goes in as the room of the buffer and comes back as the bytes read. It is copied
                // to `got` only on success, so a failed read leaves `got` at 0.
                std::uint32_t dwBytesRead = room;
                if (platform::CH9326ReadThreadData(record.HidHandle, buffer, &dwBytesRead) == 0)
                    return false;
                *got = dwBytesRead;
                return true;
            }
            if (record.HidOpener == HidLibrary::SiliconLabs)
                return platform::HidUart_Read(record.HidHandle, buffer, room, got) == 0;
            // A HID record with no opener belongs to neither library, so it reports a failed read
            // rather than an empty one.
            return false;
        case TransportCom:
            return platform::SerialRead(record.ComHandle, buffer, room, got);
        default:
            // No reader for this kind: no bytes, never an error.
            return true;
    }
}

namespace {

// The pause of a wait without a limit that ended without bytes or a wake.
constexpr std::uint32_t kRetryMs = 5;

}  // namespace

bool WaitForInput(TransportRecord& record, std::uint32_t timeout_ms) {
    // Taken before the serial wait, so that the time spent there comes off the sleep below: with a
    // limit of 20 ms and a wait that ends as Other after 3 ms, 17 ms are left to sleep.
    const std::uint64_t start = platform::SteadyMs();
    if (record.TransportKind == TransportCom) {
        switch (platform::SerialWaitInput(record.ComHandle, record.RecvWake, timeout_ms)) {
            case platform::SerialWaitResult::Readable:
                return true;
            case platform::SerialWaitResult::Woken:
            case platform::SerialWaitResult::TimedOut:
                return false;
            case platform::SerialWaitResult::Other:
                break;
        }
    }
    // No bytes: the rest of the time, so that a wait that keeps ending at
    // once (an interrupted poll) never makes the receive thread spin.
    if (timeout_ms == platform::kInfinite) {
        // An endless limit has no remainder to sleep, so a short fixed pause stands in and the
        // caller then tries a read.
        platform::SleepMs(kRetryMs);
        return true;
    }
    const std::uint64_t spent = platform::SteadyMs() - start;
    if (spent < timeout_ms) platform::SleepMs(static_cast<std::uint32_t>(timeout_ms - spent));
    return true;
}

// After input the pause is 1 ms and the quiet time 0. Fifty quiet cycles bring the quiet time to
// 50, and the fiftieth already doubles the pause to 2; the next two make it 4 and then 5, where it
// stays.
void PaceInput(InputPacing& pacing, bool input) {
    if (input) {
        pacing.pause_ms = kBusyInputPauseMs;
        pacing.quiet_ms = 0;
        return;
    }
    // Capped at the hold time, so a long idle spell cannot overflow the sum.
    pacing.quiet_ms = pacing.quiet_ms + pacing.pause_ms < kInputHoldMs
                          ? pacing.quiet_ms + pacing.pause_ms
                          : kInputHoldMs;
    if (pacing.quiet_ms < kInputHoldMs) return;
    // Quiet for a while: double the pause up to the full cycle.
    pacing.pause_ms =
        pacing.pause_ms * 2 < kLongestInputPauseMs ? pacing.pause_ms * 2 : kLongestInputPauseMs;
}

void OpenRecvWake(TransportRecord& record) {
    // A wake that is already open is kept, since overwriting its handle would lose it.
    if (record.TransportKind == TransportCom && record.RecvWake == 0)
        record.RecvWake = platform::SerialWakeOpen();
}

void WakeRecv(TransportRecord& record) { platform::SerialWake(record.RecvWake); }

void CloseRecvWake(TransportRecord& record) {
    platform::SerialWakeClose(record.RecvWake);
    // Back to 0, so that a later OpenRecvWake opens a new one.
    record.RecvWake = 0;
}

Handle OpenPortSet() { return platform::SerialSetOpen(); }

void ClosePortSet(Handle set) {
    if (set != 0) platform::SerialSetClose(set);
}

bool AddToPortSet(Handle set, TransportRecord& record, std::uint64_t key) {
    // The kind is tested first, so the ComHandle of any other transport never reaches the set.
    return record.TransportKind == TransportCom &&
           platform::SerialSetAdd(set, record.ComHandle, key);
}

void RemoveFromPortSet(Handle set, TransportRecord& record) {
    // The port is named by its current ComHandle, so remove it before that field changes.
    platform::SerialSetRemove(set, record.ComHandle);
}

int WaitPortSet(Handle set, std::uint64_t* keys, int max, std::uint32_t timeout_ms) {
    return platform::SerialSetWait(set, keys, max, timeout_ms);
}

void WakePortSet(Handle set) { platform::SerialSetWake(set); }

int WaitPortsOfSet(Handle set, const Handle* ports, int n, bool* ready, std::uint32_t timeout_us) {
    return platform::SerialSetWaitPorts(set, ports, n, ready, timeout_us);
}

void FlushHidBridge(TransportRecord& record) {
    if (record.TransportKind != TransportHid) return;
    if (record.HidOpener == HidLibrary::SiliconLabs)
        platform::HidUart_FlushBuffers(record.HidHandle, 1, 1);
    else if (record.HidOpener == HidLibrary::Ch9326)
        platform::CH9326ClearThreadData(record.HidHandle);
}

void FlushTransport(TransportRecord& record) {
    // A TCP record takes the other branch too, where FlushHidBridge returns without doing
    // anything.
    if (record.TransportKind == TransportCom)
        platform::SerialPurge(record.ComHandle);
    else
        FlushHidBridge(record);
}

}  // namespace vorlanic
