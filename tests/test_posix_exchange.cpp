// The exchange over a serial port: the station on a pseudo-terminal.
#include "platform/serial.h"
#include "sim/sim_pty.h"
#include "support.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

TEST_F(LibraryTest, FirmwareVersionOverASerialPort) {
    auto station = std::make_shared<sim::SimBaseStation>();
    sim::SimPty pty(station);
    const platform::Handle port = platform::SerialOpen(pty.SlaveName());
    ASSERT_NE(port, 0u);
    const int device = RegisterDevice(TransportCom, port);
    ASSERT_EQ(StartRecvThread(device), RES_OK);
    station->SetFirmware(5, 6);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 6);
    EXPECT_EQ(station->RequestsWith(CMD_GET_FIRMWARE_VER).at(0), sim::FromHex("A1 FF 02 22 3C"));
    // A hang-up of the far side is a failed read.
    pty.Close();
    EXPECT_TRUE(Eventually([&] { return LookupDevice(device)->Connected.load() == 0; }));
    UnregisterDevice(device);
    platform::SerialClose(port);
}

}  // namespace
