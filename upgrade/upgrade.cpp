// The firmware upgrade sequence: initialise, version, type, size, the image
// in acknowledged blocks, start.  Nothing is kept between calls; a failed
// step ends the sequence and leaves the station where that step found it.
#include "upgrade/upgrade.h"

#include "service/service.h"

namespace vorlanic {
namespace {

std::uint8_t High(int value) { return static_cast<std::uint8_t>(value >> 8); }
std::uint8_t Low(int value) { return static_cast<std::uint8_t>(value); }

// A step of one frame, judged by the standard reply test.
int StepRequest(const char* function, int device, std::uint8_t* frame, std::uint32_t length,
                std::uint32_t timeout_ms) {
    TraceLine(function, __LINE__);
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    return ExchangeCommand(*record, frame, length, timeout_ms);
}

}  // namespace

int QM_Upgrade_Init(int device, std::uint32_t timeout_ms) {
    std::uint8_t frame[] = {RequestHeader, 0xFF, 0x02, CMD_UPGRADE_INIT, 0};
    return StepRequest(__func__, device, frame, sizeof frame, timeout_ms);
}

int QM_Upgrade_SetVersion(int device, int version, std::uint32_t timeout_ms) {
    std::uint8_t frame[] = {RequestHeader, 0xFF,         0x04, CMD_UPGRADE_SET_VERSION,
                            High(version), Low(version), 0};
    return StepRequest(__func__, device, frame, sizeof frame, timeout_ms);
}

int QM_Upgrade_SetType(int device, int type, std::uint32_t timeout_ms) {
    std::uint8_t frame[] = {RequestHeader, 0xFF, 0x03, CMD_UPGRADE_SET_KIND, Low(type), 0};
    return StepRequest(__func__, device, frame, sizeof frame, timeout_ms);
}

int QM_Upgrade_SetFileSize(int device, int size, std::uint32_t timeout_ms) {
    std::uint8_t frame[] = {RequestHeader, 0xFF,      0x04, CMD_UPGRADE_SET_FILE_SIZE,
                            High(size),    Low(size), 0};
    return StepRequest(__func__, device, frame, sizeof frame, timeout_ms);
}

int QM_Upgrade_SetFile(int device, const std::uint8_t* image, int size, std::uint32_t timeout_ms) {
    TraceLine(__func__, __LINE__);
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    std::uint32_t remaining = static_cast<std::uint16_t>(size);
    if (image == nullptr && remaining != 0) return ERR_ARGUMENT;
    std::uint32_t offset = 0;
    std::uint8_t frame[UpgradeBlockSize + 7];
    while (remaining != 0) {
        const std::uint32_t n = remaining < UpgradeBlockSize ? remaining : UpgradeBlockSize;
        remaining -= n;
        frame[0] = RequestHeader;
        frame[1] = 0xFF;
        frame[2] = static_cast<std::uint8_t>(n + 4);
        frame[3] = CMD_UPGRADE_FILE_BLOCK;
        frame[4] = static_cast<std::uint8_t>(offset >> 8);
        frame[5] = static_cast<std::uint8_t>(offset);
        for (std::uint32_t i = 0; i < n; ++i) frame[6 + i] = image[offset + i];
        offset += n;
        const int result = ExchangeCommand(*record, frame, n + 7, timeout_ms);
        if (result != RES_OK) return result;
        // Only acknowledged bytes are reported, before the next block goes.
        SendEvent(device, EVENT_UPGRADE_PROGRESS, static_cast<int>(offset), nullptr);
        // The host may have closed the station from the progress callback:
        // this call still holds the record, but the station is gone.
        if (record->Closing.load() != 0) return RES_NO_DEVICE;
    }
    return RES_OK;
}

int QM_Upgrade_Start(int device, int start_value, std::uint32_t timeout_ms) {
    std::uint8_t frame[] = {RequestHeader,    0xFF, 0x04, CMD_UPGRADE_START, High(start_value),
                            Low(start_value), 0};
    return StepRequest(__func__, device, frame, sizeof frame, timeout_ms);
}

}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_UpgradeStart(int device, int version, int type,
                                                const unsigned char* image, int size,
                                                int start_value, unsigned int timeout) {
    return GuardExport([&] {
        if (LookupDevice(device) == nullptr) return static_cast<int>(RES_NO_DEVICE);
        // An unusable image is refused before the station is told anything.
        if (image == nullptr && static_cast<std::uint16_t>(size) != 0)
            return static_cast<int>(ERR_ARGUMENT);
        int r = QM_Upgrade_Init(device, timeout);
        if (r <= 0) return r;
        r = QM_Upgrade_SetVersion(device, version, timeout);
        if (r <= 0) return r;
        r = QM_Upgrade_SetType(device, type, timeout);
        if (r <= 0) return r;
        r = QM_Upgrade_SetFileSize(device, size, timeout);
        if (r <= 0) return r;
        r = QM_Upgrade_SetFile(device, image, size, timeout);
        if (r <= 0) return r;
        return QM_Upgrade_Start(device, start_value, timeout);
    });
}

extern "C" int ZREDU_STDCALL ZREDU_UpgradeStop(int device, unsigned int timeout) {
    return GuardExport([&] {
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x02, CMD_UPGRADE_STOP, 0};
        return StepRequest("ZREDU_UpgradeStop", device, frame, sizeof frame, timeout);
    });
}
