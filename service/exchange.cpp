// The command exchange: arm, write, wait for the receive thread to hand over
// the reply, check it.
#include <cstring>

#include "service/service.h"

namespace vorlanic {

int StandardReplyTest(const Reply& reply) {
    // A reply without a status byte (L below 2) cannot say "accepted".
    if (reply.length < 5) return ERR_STATUS;
    return reply.bytes[3] == 0 ? RES_OK : ERR_STATUS;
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
    // Armed before the frame goes out, so a reply that comes at once is taken.
    // The event is reset before the flag is raised: a stray reply taken in
    // between would otherwise have its signal cleared and leave this request
    // waiting for a reply the receive thread no longer hands over.
    record.ReplyEvent.Reset();
    record.ExpectedCmd.store(frame[3]);
    record.AwaitingReply.store(1);

    const int written = WriteFrame(record, frame, length);
    if (written <= 0) {
        record.AwaitingReply.store(0);
        return written;
    }
    switch (record.ReplyEvent.Wait(timeout_ms)) {
        case platform::WaitResult::Signalled:
            break;
        case platform::WaitResult::TimedOut:
            record.AwaitingReply.store(0);
            return ERR_TIMEOUT;
        default:
            return ERR_WAIT;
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
    return GuardExport([&]() -> int {
        VORLANIC_TRACE();
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return RES_NO_DEVICE;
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
