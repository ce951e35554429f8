// Opening a station on a serial port by its device path.
#include "sim/sim_pty.h"
#include "support.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

TEST_F(LibraryTest, AStationOnASerialPortOpensByItsPath) {
    auto station = std::make_shared<sim::SimBaseStation>();
    sim::SimPty pty(station);
    ASSERT_EQ(ZREDU_OpenDevice(pty.SlaveName().c_str()), RES_OK);
    DeviceRecord* record = LookupDevice(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->TransportKind, TransportCom);
    EXPECT_STREQ(record->ComName, pty.SlaveName().c_str());
    // The port is held exclusively while the station is open.
    EXPECT_EQ(ZREDU_OpenDevice(pty.SlaveName().c_str()), ERR_FAILED);
    EXPECT_EQ(ZREDU_CloseDevice(1), RES_OK);
    EXPECT_EQ(ZREDU_OpenDevice(pty.SlaveName().c_str()), RES_OK);
    EXPECT_EQ(ZREDU_Release(), RES_OK);
}

}  // namespace
