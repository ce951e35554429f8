// Attendance: for one card, for all cards, and the attendance reset.  The
// library keeps no attendance state; each call is one request.
#include "service/service.h"

namespace vorlanic {
namespace {

// Attendance for one card: A1 FF 08 90, the 5 card bytes, the flag, ck.
// A station with firmware major 1 takes no card requests: they succeed at
// once, without a frame.  A null card text is sent as card 0.
int CardRequest(const char* function, int device, const char* card, int timeout,
                std::uint8_t flag) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (record->FirmwareMajor.load() == 1) return RES_OK;
    TraceLine(function, __LINE__);
    std::uint8_t frame[11] = {RequestHeader, 0xFF, 0x08, CMD_ATT_CARD};
    PutCardNumber(static_cast<std::uint64_t>(CardNumberFromText(card)), frame + 4);
    frame[9] = flag;
    // The time-out comes as an int; -1 waits without limit.
    return ExchangeCommand(*record, frame, sizeof frame, static_cast<std::uint32_t>(timeout));
}

// Attendance for all: needs UsageMask byte 0 bit 0x80.
int AllRequest(int device, std::uint8_t cmd, std::uint32_t timeout_ms) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (!HasCapability(*record, 0, 0x80)) return ERR_UNSUPPORTED;
    std::uint8_t frame[] = {RequestHeader, 0xFF, 0x03, cmd, 0x00, 0};
    return ExchangeCommand(*record, frame, sizeof frame, timeout_ms);
}

}  // namespace
}  // namespace vorlanic

using namespace vorlanic;

int ZREDU_STDCALL ZREDU_AttStart(int device, const char* card, int timeout) {
    return GuardExport([&] { return CardRequest("ZREDU_AttStart", device, card, timeout, 1); });
}

int ZREDU_STDCALL ZREDU_AttClose(int device, const char* card, int timeout) {
    return GuardExport([&] { return CardRequest("ZREDU_AttClose", device, card, timeout, 0); });
}

extern "C" int ZREDU_STDCALL ZREDU_Att_All_Start(int device, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] { return AllRequest(device, CMD_ATT_ALL_START, timeout); });
}

extern "C" int ZREDU_STDCALL ZREDU_Att_All_Close(int device, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] { return AllRequest(device, CMD_ATT_ALL_CLOSE, timeout); });
}

extern "C" int ZREDU_STDCALL ZREDU_Att_All_Init(int device, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x02, CMD_ATT_ALL_INIT, 0};
        return ExchangeCommand(*record, frame, sizeof frame, timeout);
    });
}
