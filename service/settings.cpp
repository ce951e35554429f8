// The station's own settings, its state queries and the carrier test.  Each
// call is one request; the library keeps none of these values itself.
#include <cstring>

#include "service/service.h"

namespace vorlanic {
namespace {

// A reply holds payload byte `index` only when it lies before the checksum.
bool HoldsPayloadByte(const Reply& reply, std::uint32_t index) { return reply.length >= index + 2; }

// Reply byte 3 of 0 is this request's failure, reported as ERR_WAIT; any
// other value brings the reader ID in bytes 4 and 5.
int ReaderIdReplyTest(const Reply& reply) {
    if (reply.length < 5) return ERR_STATUS;
    if (reply.bytes[3] == 0) return ERR_WAIT;
    return HoldsPayloadByte(reply, 5) ? RES_OK : ERR_STATUS;
}

// The about reply carries the command code where others carry a status, and
// at least the room of an empty text.
int AboutReplyTest(const Reply& reply) {
    if (reply.length < 5) return ERR_STATUS;
    return reply.bytes[3] == CMD_ABOUT ? RES_OK : ERR_STATUS;
}

// The state queries read byte 4 whatever the status byte says.
int StateReplyTest(const Reply& reply) { return HoldsPayloadByte(reply, 4) ? RES_OK : ERR_STATUS; }

int QueryState(int device, std::uint8_t cmd, std::uint8_t bit, std::uint32_t timeout_ms,
               std::uint8_t* answer) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (!HasCapability(*record, 0, bit)) return ERR_UNSUPPORTED;
    std::uint8_t frame[] = {RequestHeader, 0xFF, 0x02, cmd, 0};
    Reply reply;
    const int result =
        ExchangeCommand(*record, frame, sizeof frame, timeout_ms, StateReplyTest, &reply);
    if (result != RES_OK) return result;
    *answer = reply.bytes[4];
    return RES_OK;
}

// One request judged by the standard reply test.
int StandardRequest(int device, std::uint8_t* frame, std::uint32_t length,
                    std::uint32_t timeout_ms) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    return ExchangeCommand(*record, frame, length, timeout_ms);
}

}  // namespace

int QueryStatus79(int device, std::uint32_t timeout_ms) {
    std::uint8_t answer = 0;
    const int result = QueryState(device, CMD_QUERY_STATE_79, 0x04, timeout_ms, &answer);
    if (result != RES_OK) return result;
    return answer == 0 ? 1 : 0;
}

int QueryStatus94(int device, std::uint32_t timeout_ms) {
    std::uint8_t answer = 0;
    const int result = QueryState(device, CMD_QUERY_STATE_94, 0x08, timeout_ms, &answer);
    if (result != RES_OK) return result;
    return answer == 1 || answer == 2 ? answer : 0;
}

}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_Reset(int device, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x02, CMD_RESET, 0};
        return StandardRequest(device, frame, sizeof frame, timeout);
    });
}

extern "C" int ZREDU_STDCALL ZREDU_SetReaderID(int device, int id, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        std::uint8_t frame[] = {RequestHeader,
                                0xFF,
                                0x04,
                                CMD_SET_READER_ID,
                                static_cast<std::uint8_t>(id >> 8),
                                static_cast<std::uint8_t>(id),
                                0};
        return StandardRequest(device, frame, sizeof frame, timeout);
    });
}

extern "C" int ZREDU_STDCALL ZREDU_QueryReaderID(int device, int* id, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        if (id == nullptr) return static_cast<int>(ERR_ARGUMENT);
        // The request carries the value the host's variable holds.
        std::uint8_t frame[] = {RequestHeader,
                                0xFF,
                                0x04,
                                CMD_QUERY_READER_ID,
                                static_cast<std::uint8_t>(*id >> 8),
                                static_cast<std::uint8_t>(*id),
                                0};
        Reply reply;
        const int result =
            ExchangeCommand(*record, frame, sizeof frame, timeout, ReaderIdReplyTest, &reply);
        if (result != RES_OK) return result;
        *id = reply.bytes[4] * 256 + reply.bytes[5];
        return static_cast<int>(RES_OK);
    });
}

int ZREDU_STDCALL ZREDU_HeartBeat(int device, int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x06, CMD_HEARTBEAT, 0, 0, 0, 0, 0};
        return StandardRequest(device, frame, sizeof frame, static_cast<std::uint32_t>(timeout));
    });
}

extern "C" int ZREDU_STDCALL ZREDU_UpdateTime(int device, unsigned int /*timeout*/) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        const platform::LocalTime now = platform::GetLocalTime();
        std::uint8_t frame[] = {RequestHeader,
                                0xFF,
                                0x06,
                                CMD_UPDATE_TIME,
                                0x00,
                                static_cast<std::uint8_t>(now.hour),
                                static_cast<std::uint8_t>(now.minute),
                                static_cast<std::uint8_t>(now.second),
                                0};
        // Nothing is armed: an answer to the clock is dropped by the receive
        // thread, and the next request waits it out.
        const int written = WriteUnarmed(*record, frame, sizeof frame, UnarmedTurnWaitMs);
        return written <= 0 ? written : static_cast<int>(RES_OK);
    });
}

extern "C" int ZREDU_CDECL ZREDU_Encrypt(int device, char enable, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        const std::uint8_t mode = enable != 0 ? 1 : 2;
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x03, CMD_ENCRYPT, mode, 0};
        return StandardRequest(device, frame, sizeof frame, timeout);
    });
}

extern "C" int ZREDU_CDECL ZREDU_About(int device, char* buffer, int size, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        if (size < 0 || (buffer == nullptr && size > 0)) return static_cast<int>(ERR_ARGUMENT);
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x02, CMD_ABOUT, 0};
        Reply reply;
        const int result =
            ExchangeCommand(*record, frame, sizeof frame, timeout, AboutReplyTest, &reply);
        if (result != RES_OK) return result;
        // The text runs from byte 4 up to the checksum.  No terminator is
        // added: the host's bytes after the copy stay as they were.
        const std::uint32_t text_length = reply.length - 5;
        const std::uint32_t count = text_length < static_cast<std::uint32_t>(size)
                                        ? text_length
                                        : static_cast<std::uint32_t>(size);
        if (count != 0) std::memcpy(buffer, reply.bytes + 4, count);
        return static_cast<int>(RES_OK);
    });
}

extern "C" int ZREDU_STDCALL ZREDU_UnlockRegister(int device, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        if (!HasCapability(*record, 1, 0x80)) return static_cast<int>(ERR_UNSUPPORTED);
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x03, CMD_UNLOCK_REGISTER, 0x00, 0};
        return ExchangeCommand(*record, frame, sizeof frame, timeout);
    });
}

extern "C" int ZREDU_STDCALL ZREDU_CarrierTest(int device, int kind, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        if (kind != 1 && kind != 2) return static_cast<int>(ERR_FAILED);
        const std::uint8_t cmd = kind == 1 ? CMD_CARRIER_TEST_1 : CMD_CARRIER_TEST_2;
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x02, cmd, 0};
        return ExchangeCommand(*record, frame, sizeof frame, timeout);
    });
}

extern "C" int ZREDU_STDCALL ZREDU_GetDeviceStatus(int device, DeviceStatus* status,
                                                   unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        if (status == nullptr) return static_cast<int>(ERR_ARGUMENT);
        // Both queries run whatever the first one gave; a failed 79 query
        // reads as state 1, the same as an answer of 0.
        const int a = QueryStatus79(device, timeout);
        status->State79 = a != 0 ? 1 : 0;
        const int b = QueryStatus94(device, timeout);
        status->State94 = b == 1 ? 1 : b == 2 ? 0 : 2;
        return static_cast<int>(RES_OK);
    });
}
