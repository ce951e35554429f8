// Firmware loading: the upgrade sequence and the programming commands.  Both
// run on the caller's thread through the service's command exchange and
// report progress with EVENT_UPGRADE_PROGRESS from that thread.
#pragma once

#include <cstdint>

namespace vorlanic {

// The most image bytes in one block frame, in either command family.
inline constexpr std::uint32_t UpgradeBlockSize = 128;

// The six steps ZREDU_UpgradeStart runs, in this order.  Each looks its
// device up and runs one exchange (QM_Upgrade_SetFile one per block): 1; 0
// when the device is not open; a failed write's result; the exchange's
// failure.  Version, size and start value are taken as their low 16 bits,
// type as its low 8 bits.
int QM_Upgrade_Init(int device, std::uint32_t timeout_ms);
int QM_Upgrade_SetVersion(int device, int version, std::uint32_t timeout_ms);
int QM_Upgrade_SetType(int device, int type, std::uint32_t timeout_ms);
int QM_Upgrade_SetFileSize(int device, int size, std::uint32_t timeout_ms);
// Sends the image in blocks of UpgradeBlockSize with their offset, each
// acknowledged before the next; an event after each.  ERR_ARGUMENT for a
// null image with a non-zero size, before anything is sent.
int QM_Upgrade_SetFile(int device, const std::uint8_t* image, int size, std::uint32_t timeout_ms);
int QM_Upgrade_Start(int device, int start_value, std::uint32_t timeout_ms);

}  // namespace vorlanic
