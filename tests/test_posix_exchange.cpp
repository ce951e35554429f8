// The exchange over a serial port: the station on a pseudo-terminal.
#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

TEST_F(LibraryTest, FirmwareVersionOverASerialPort) {
    PtyStation serial;
    ASSERT_NE(serial.device, 0);
    const auto& station = serial.station;
    const int device = serial.device;
    station->SetFirmware(5, 6);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 6);
    EXPECT_EQ(station->RequestsWith(CMD_GET_FIRMWARE_VER).at(0), sim::FromHex("A1 FF 02 22 3C"));
    // A hang-up of the far side is a failed read.
    serial.pty.Close();
    EXPECT_TRUE(Eventually([&] { return LookupDevice(device)->Connected.load() == 0; }));
}

}  // namespace
