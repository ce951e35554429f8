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

namespace {

// A station answers a frame that awaits no answer (the keep-alive, the
// clock) within a few milliseconds, if at all; a request waits out this long
// after one so that such an answer is not taken for its own.
constexpr std::uint64_t kUnarmedAnswerMs = 25;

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
    record.TurnFree.notify_all();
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
    return true;
}

void GiveTurn(DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(record.TurnLock);
    GiveTurnLocked(record);
}

int WriteUnarmed(DeviceRecord& record, std::uint8_t* frame, std::uint32_t length,
                 std::uint32_t timeout_ms) {
    Turn turn(record, timeout_ms);
    if (!turn) return turn.result();
    const int written = WriteFrame(record, frame, length);
    NoteUnarmedWrite(record);
    return written;
}

void NoteUnarmedWrite(DeviceRecord& record) { record.UnarmedWriteMs.store(platform::SteadyMs()); }

void WakeCallsInFlight(DeviceRecord& record) {
    // Closing is set first: a request that arms after this wake finds it.
    record.Closing.store(1);
    record.ReplyEvent.Set();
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
    const auto start = std::chrono::steady_clock::now();
    Turn turn(record, timeout_ms);
    if (!turn) return turn.result();
    const std::uint64_t unarmed = record.UnarmedWriteMs.load();
    if (unarmed != 0) {
        const std::uint64_t now = platform::SteadyMs();
        if (now < unarmed + kUnarmedAnswerMs)
            platform::SleepMs(static_cast<std::uint32_t>(unarmed + kUnarmedAnswerMs - now));
    }
    // Armed before the frame goes out, so a reply that comes at once is taken.
    // The event is reset before the flag is raised: a stray reply taken in
    // between would otherwise have its signal cleared and leave this request
    // waiting for a reply the receive thread no longer hands over.
    record.ReplyEvent.Reset();
    record.ExpectedCmd.store(frame[3]);
    record.AwaitingReply.store(1);
    ReaderRequestArmed(record);
    // A close that woke its calls before this one armed.
    if (record.Closing.load() != 0) {
        record.AwaitingReply.store(0);
        return RES_NO_DEVICE;
    }

    const int written = WriteFrame(record, frame, length);
    if (written <= 0) {
        record.AwaitingReply.store(0);
        return written;
    }
    switch (record.ReplyEvent.Wait(Remaining(timeout_ms, start))) {
        case platform::WaitResult::Signalled:
            break;
        case platform::WaitResult::TimedOut:
            record.AwaitingReply.store(0);
            return ERR_TIMEOUT;
        default:
            record.AwaitingReply.store(0);
            return ERR_WAIT;
    }
    if (record.Closing.load() != 0) {
        record.AwaitingReply.store(0);
        return RES_NO_DEVICE;
    }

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
    std::memcpy(record->UsageMask, reply.bytes + 4, UsageMaskSize);
    if (out != nullptr && out != record->UsageMask)
        std::memcpy(out, reply.bytes + 4, UsageMaskSize);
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
