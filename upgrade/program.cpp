// The programming commands: hand-shake, image size, image blocks and end of
// programming, each called by the host on its own.  Nothing is kept between
// them and no order is imposed.
#include "service/service.h"
#include "upgrade/upgrade.h"
#include "vorlanic_settings.h"

using namespace vorlanic;

extern "C" int ZREDU_CDECL ZREDU_Program_HandShark(int device) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        std::uint8_t frame[] = {RequestHeader,   0xFF, 0x04, CMD_PROGRAM_HANDSHAKE, ProgramGuard[0],
                                ProgramGuard[1], 0};
        return ExchangeCommand(*record, frame, sizeof frame, 500);
    });
}

extern "C" int ZREDU_CDECL ZREDU_Program_FileSize(int device, int size) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        // Seven bytes: a zero byte and the size's high byte; the checksum
        // takes the place of the low byte, which the station never gets.
        std::uint8_t frame[] = {RequestHeader,
                                0xFF,
                                0x04,
                                CMD_PROGRAM_FILE_SIZE,
                                0x00,
                                static_cast<std::uint8_t>(static_cast<std::uint16_t>(size) >> 8),
                                0};
        return ExchangeCommand(*record, frame, sizeof frame, 500);
    });
}

extern "C" int ZREDU_CDECL ZREDU_Program_File(int device, const unsigned char* image, int size,
                                              unsigned int timeout) {
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        std::uint32_t remaining = static_cast<std::uint16_t>(size);
        if (image == nullptr && remaining != 0) return static_cast<int>(ERR_ARGUMENT);
        // The blocks carry no position: they go in image order, one at a time.
        std::uint32_t sent = 0;
        std::uint8_t frame[UpgradeBlockSize + 5];
        while (remaining != 0) {
            const std::uint32_t n = remaining < UpgradeBlockSize ? remaining : UpgradeBlockSize;
            frame[0] = RequestHeader;
            frame[1] = 0xFF;
            frame[2] = static_cast<std::uint8_t>(n + 2);
            frame[3] = CMD_PROGRAM_FILE;
            for (std::uint32_t i = 0; i < n; ++i) frame[4 + i] = image[sent + i];
            remaining -= n;
            sent += n;
            const int result = ExchangeCommand(*record, frame, n + 5, timeout);
            if (result != RES_OK) return result;
            SendEvent(device, EVENT_UPGRADE_PROGRESS, static_cast<int>(sent), nullptr);
            // Closed from the progress callback: the record is still held here.
            if (record->Closing.load() != 0) return static_cast<int>(RES_NO_DEVICE);
        }
        return static_cast<int>(RES_OK);
    });
}

extern "C" int ZREDU_CDECL ZREDU_Program_Over(int device) {
    VORLANIC_TRACE();
    return GuardExport([&] {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return static_cast<int>(RES_NO_DEVICE);
        std::uint8_t frame[] = {RequestHeader, 0xFF, 0x02, CMD_PROGRAM_OVER, 0};
        const int written = WriteUnarmed(*record, frame, sizeof frame, UnarmedTurnWaitMs);
        return written > 0 ? static_cast<int>(RES_OK) : written;
    });
}
