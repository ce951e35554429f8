// The command exchange: arm, write, wait for the receive thread to hand over
// the reply, check it.
#include <chrono>
#include <cstring>

#include "service/receive.h"

namespace vorlanic {

int StandardReplyTest(const Reply& reply) {
    // A reply without a status byte (L below 2) cannot say "accepted".
    if (reply.length < 5) return ERR_STATUS;
    return reply.bytes[3] == 0 ? RES_OK : ERR_STATUS;
}

std::atomic<std::uint32_t> StrayAnswerWaitMs{DefaultStrayAnswerWaitMs};

namespace {

// A new turn on the station: what strayed in before it is no answer to a
// frame written in it.
void TurnBegins(DeviceRecord& record) { record.QuietMark.store(record.StrayFrames.load()); }

// Under TurnLock: the turn goes to the first request in line, if any.
void GiveTurnLocked(DeviceRecord& record) {
    if (--record.TurnDepth != 0) return;
    TurnWaiter* next = record.TurnQueue;
    if (next == nullptr) {
        record.TurnOwner = std::thread::id();
        return;
    }
    record.TurnQueue = next->next;
    record.TurnOwner = next->thread;
    record.TurnDepth = 1;
    TurnBegins(record);
    record.TurnFree.notify_all();
}

// Under QuietLock: an answer is still owed and the wait for it is not over.
bool AnswerOwedLocked(const DeviceRecord& record, std::uint64_t now) {
    return record.QuietUntilMs != 0 && now < record.QuietUntilMs &&
           record.StrayFrames.load() - record.QuietBase < record.QuietOwed;
}

// Under QuietLock: one answer more may come with nothing armed for it.  A
// wait not under way begins with the stray frames counted from `base`; every
// answer owed gets the whole wait from now.
void OweAnswerLocked(DeviceRecord& record, std::uint64_t base) {
    const std::uint64_t now = platform::SteadyMs();
    if (record.QuietUntilMs == 0 || now >= record.QuietUntilMs) {
        record.QuietBase = base;
        record.QuietOwed = 0;
    }
    ++record.QuietOwed;
    record.QuietUntilMs = now + StrayAnswerWaitMs.load(std::memory_order_relaxed);
}

// Under QuietLock: nothing is owed any more.
void SettleLocked(DeviceRecord& record) {
    record.QuietUntilMs = 0;
    record.QuietOwed = 0;
    record.QuietMark.store(record.StrayFrames.load());
}

// Counts a stray frame (under QuietLock).
void CountStrayLocked(DeviceRecord& record) { record.StrayFrames.fetch_add(1); }

// A frame a station sends on its own, which is never an answer.
bool IsUpload(const std::uint8_t* frame, std::uint32_t n) {
    return n >= 5 && frame[3] == UploadMarker &&
           (frame[4] == UPLOAD_ANSWER || frame[4] == UPLOAD_HAND || frame[4] == UPLOAD_RAW);
}

// What is left of `timeout_ms` since `start`, rounded up, so that a request
// never waits less than its time-out in all.
std::uint32_t Remaining(std::uint32_t timeout_ms, std::chrono::steady_clock::time_point start) {
    if (timeout_ms == platform::kInfinite) return timeout_ms;
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    const long long left = static_cast<long long>(timeout_ms) * 1000 - spent;
    return left <= 0 ? 0 : static_cast<std::uint32_t>((left + 999) / 1000);
}

}  // namespace

int TakeTurn(DeviceRecord& record, std::uint32_t timeout_ms) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(record.TurnLock);
    if (record.Closing.load() != 0) return RES_NO_DEVICE;
    if (record.TurnDepth != 0 && record.TurnOwner == self) {
        ++record.TurnDepth;
        return RES_OK;
    }
    if (record.TurnDepth == 0 && record.TurnQueue == nullptr) {
        record.TurnOwner = self;
        record.TurnDepth = 1;
        TurnBegins(record);
        return RES_OK;
    }
    // In line behind the requests that came first; GiveTurn hands the turn
    // to the head of the line.
    TurnWaiter waiter{self};
    TurnWaiter** tail = &record.TurnQueue;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = &waiter;
    auto mine = [&] {
        return (record.TurnDepth != 0 && record.TurnOwner == self) || record.Closing.load() != 0;
    };
    bool got = true;
    if (timeout_ms == platform::kInfinite)
        record.TurnFree.wait(lock, mine);
    else
        got = record.TurnFree.wait_for(lock, std::chrono::milliseconds(timeout_ms), mine);
    const bool owner = record.TurnDepth != 0 && record.TurnOwner == self;
    if (!owner) {
        for (TurnWaiter** p = &record.TurnQueue; *p != nullptr; p = &(*p)->next)
            if (*p == &waiter) {
                *p = waiter.next;
                break;
            }
    }
    if (record.Closing.load() != 0) {
        if (owner) GiveTurnLocked(record);
        return RES_NO_DEVICE;
    }
    if (!got || !owner) return ERR_TIMEOUT;
    return RES_OK;
}

bool TryTurn(DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(record.TurnLock);
    if (record.TurnDepth != 0 || record.TurnQueue != nullptr || record.Closing.load() != 0)
        return false;
    record.TurnOwner = std::this_thread::get_id();
    record.TurnDepth = 1;
    TurnBegins(record);
    return true;
}

void GiveTurn(DeviceRecord& record) {
    // A keep-alive that fell due while the turn was held goes out before the
    // turn is given back: nothing awaits an answer now, and the next request
    // waits out the station's answer to it.
    if (record.KeepAliveDue.load() != 0) {
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(record.TurnLock);
            last = record.TurnDepth == 1;
        }
        if (last) WriteDueKeepAlive(record);
    }
    std::lock_guard<std::mutex> lock(record.TurnLock);
    GiveTurnLocked(record);
}

int WriteUnarmed(DeviceRecord& record, std::uint8_t* frame, std::uint32_t length,
                 std::uint32_t timeout_ms) {
    Turn turn(record, timeout_ms);
    if (!turn) return turn.result();
    const int written = WriteFrame(record, frame, length);
    // A frame that did not go out whole is answered by no station.
    if (written > 0) NoteUnarmedWrite(record);
    return written;
}

void NoteUnarmedWrite(DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(record.QuietLock);
    // Counted from the start of the turn the frame went out in: its answer
    // may have come before this note.
    OweAnswerLocked(record, record.QuietMark.load());
}

void NoteStrayFrame(DeviceRecord& record) {
    {
        std::lock_guard<std::mutex> lock(record.QuietLock);
        CountStrayLocked(record);
    }
    record.QuietChanged.notify_all();
}

int WaitOutStrayAnswers(DeviceRecord& record) {
    std::unique_lock<std::mutex> lock(record.QuietLock);
    for (;;) {
        if (record.Closing.load() != 0) return RES_NO_DEVICE;
        // A lost station answers nothing more (the request then fails).
        if (record.Connected.load() == 0) break;
        const std::uint64_t now = platform::SteadyMs();
        if (!AnswerOwedLocked(record, now)) break;
        record.QuietChanged.wait_for(lock, std::chrono::milliseconds(record.QuietUntilMs - now));
    }
    SettleLocked(record);
    return RES_OK;
}

int DrainStrayAnswers(DeviceRecord& record) {
    // Two of the longest frames: what one read brings beyond a whole frame
    // is the start of the next.
    std::uint8_t bytes[2 * 258];
    std::uint32_t have = 0;
    for (;;) {
        std::uint64_t left = 0;
        {
            std::lock_guard<std::mutex> lock(record.QuietLock);
            if (record.Closing.load() != 0) return RES_NO_DEVICE;
            const std::uint64_t now = platform::SteadyMs();
            if (!AnswerOwedLocked(record, now)) {
                // What is left of a frame came before the request it would
                // have to answer is written: it answers nothing.
                SettleLocked(record);
                return RES_OK;
            }
            left = record.QuietUntilMs - now;
        }
        std::uint32_t got = 0;
        const bool read = DirectReadWithin(record, bytes + have, sizeof bytes - have, &got,
                                           static_cast<std::uint32_t>(left));
        if (!read) {
            std::lock_guard<std::mutex> lock(record.QuietLock);
            SettleLocked(record);
            return ERR_FAILED;
        }
        have += got;
        // Whole frames are cut as the receive path cuts them (from a head
        // byte on), and each that is not an upload counts as an answer come.
        for (;;) {
            const std::uint32_t head = NextFrameStart(bytes, have, 0);
            have -= head;
            std::memmove(bytes, bytes + head, have);
            const std::uint32_t n = WholeFrameLength(bytes, have);
            if (n == 0) break;
            if (!IsUpload(bytes, n)) {
                std::lock_guard<std::mutex> lock(record.QuietLock);
                CountStrayLocked(record);
            }
            have -= n;
            std::memmove(bytes, bytes + n, have);
        }
        if (have == sizeof bytes) have = 0;  // no frame is this long
    }
}

void WakeReplyWaiters(DeviceRecord& record) {
    record.ReplyEvent.Set();
    std::lock_guard<std::mutex> lock(record.QuietLock);
    record.QuietChanged.notify_all();
}

void WakeCallsInFlight(DeviceRecord& record) {
    // Closing is set first: a request that arms after this wake finds it.
    record.Closing.store(1);
    WakeReplyWaiters(record);
    std::lock_guard<std::mutex> lock(record.TurnLock);
    record.TurnFree.notify_all();
}

int ExchangeCommand(DeviceRecord& record, std::uint8_t* frame, std::uint32_t length,
                    std::uint32_t timeout_ms, ReplyTest test, Reply* out) {
    // Only this device's receive thread hands the reply over: a request made
    // on that very thread (from its raw-frame callback) could never be
    // answered, and without a time limit it would never end.
    // Likewise from a delivery callback of this device: the visit holds its
    // DeviceMutex, which the receive thread waits for as soon as an upload
    // arrives, and then no reply could be handed over either.
    if (CurrentReceiveDevice() == &record || CurrentVisitedDevice() == &record)
        return ZREDU_ERR_IN_CALLBACK;
    // One request at a time per station: a second waits for the first's
    // answer (within its own time-out) rather than sharing it.
    auto start = std::chrono::steady_clock::now();
    Turn turn(record, timeout_ms);
    if (!turn) return turn.result();
    // An answer the station may still owe to a frame nothing was armed for
    // is waited out first; that wait is not taken from the time-out.
    const auto quiet = std::chrono::steady_clock::now();
    if (WaitOutStrayAnswers(record) != RES_OK) return RES_NO_DEVICE;
    start += std::chrono::steady_clock::now() - quiet;
    // Armed before the frame goes out, so a reply that comes at once is taken.
    // The event is reset before the flag is raised: a stray reply taken in
    // between would otherwise have its signal cleared and leave this request
    // waiting for a reply the receive thread no longer hands over.
    record.ReplyEvent.Reset();
    record.ExpectedCmd.store(frame[3]);
    record.AwaitingReply.store(1);
    ReaderRequestArmed(record);
    // A close that woke its calls before this one armed, or a loss.
    if (record.Closing.load() != 0) {
        record.AwaitingReply.store(0);
        return RES_NO_DEVICE;
    }
    if (record.Connected.load() == 0) {
        record.AwaitingReply.store(0);
        return ERR_FAILED;
    }

    const int written = WriteFrame(record, frame, length);
    if (written <= 0) {
        record.AwaitingReply.store(0);
        return written;
    }
    switch (record.ReplyEvent.Wait(Remaining(timeout_ms, start))) {
        case platform::WaitResult::Signalled:
            break;
        case platform::WaitResult::TimedOut: {
            // Its answer may still come: the next request waits it out.  Owed
            // before the flag drops, so that an answer coming after is counted.
            {
                std::lock_guard<std::mutex> lock(record.QuietLock);
                OweAnswerLocked(record, record.StrayFrames.load());
            }
            // Taken just as the time ran out: that was the answer owed.
            if (record.AwaitingReply.exchange(0) == 0) NoteStrayFrame(record);
            return ERR_TIMEOUT;
        }
        default:
            record.AwaitingReply.store(0);
            return ERR_WAIT;
    }
    if (record.Closing.load() != 0) {
        record.AwaitingReply.store(0);
        return RES_NO_DEVICE;
    }
    // Woken with no reply handed over (the receive path clears the flag when
    // it hands one): the station was lost.
    if (record.AwaitingReply.exchange(0) != 0) return ERR_FAILED;

    Reply reply;
    {
        std::lock_guard<std::mutex> lock(record.ReplyLock);
        if (!record.LastReply) return ERR_WAIT;
        reply.length = record.LastReplyLen;
        std::memcpy(reply.bytes, record.LastReply.get(), reply.length);
    }
    if (out != nullptr) *out = reply;
    if (reply.bytes[0] != ReplyHeader) return ERR_HEADER;
    const std::uint32_t L = reply.bytes[2];
    if (reply.bytes[L + 2] != FrameChecksum(reply.bytes, static_cast<int>(L + 2)))
        return ERR_CHECKSUM;
    return test(reply);
}

namespace {

// The firmware version sits in reply bytes 4 and 5.
int FirmwareReplyTest(const Reply& reply) {
    const int standard = StandardReplyTest(reply);
    if (standard != RES_OK) return standard;
    return reply.length >= 7 ? RES_OK : ERR_STATUS;
}

int UsageMaskReplyTest(const Reply& reply) {
    return reply.length == 0x3E + 3 && reply.bytes[3] == 0 ? RES_OK : ERR_STATUS;
}

}  // namespace

int ZREDU_GetUsageMask(int device, std::uint8_t* out, std::uint32_t timeout_ms) {
    TraceLine("ZREDU_GetUsageMask", __LINE__);
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, CMD_GET_USAGE_MASK, 0};
    Reply reply;
    const int result =
        ExchangeCommand(*record, frame, sizeof frame, timeout_ms, UsageMaskReplyTest, &reply);
    if (result != RES_OK) return result;
    // Each device keeps its own block; every capability check reads it.
    StoreUsageMask(*record, reply.bytes + 4);
    if (out != nullptr) std::memcpy(out, reply.bytes + 4, UsageMaskSize);
    return RES_OK;
}

}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_GetFirmwareVer(int device, unsigned char* major,
                                                  unsigned char* minor) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return RES_NO_DEVICE;
        if (major == nullptr || minor == nullptr) return ERR_ARGUMENT;
        std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, CMD_GET_FIRMWARE_VER, 0};
        Reply reply;
        const int result =
            ExchangeCommand(*record, frame, sizeof frame, 500, FirmwareReplyTest, &reply);
        if (result != RES_OK) return result;
        *major = reply.bytes[4];
        *minor = reply.bytes[5];
        return RES_OK;
    });
}
