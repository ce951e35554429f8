// The answer thread's keep-alive on stations behind the HID bridges: it goes
// out once per interval however busy the host keeps the station, never while
// a request awaits its answer, and a station whose bridge takes no bytes
// holds up no other station's answers.  (The serial port's cases are in the
// POSIX suite.)
#include <string>
#include <vector>

#include "support.h"
#include "support_keepalive.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

class KeepAliveTest : public LibraryTest, public ::testing::WithParamInterface<Bridge> {
protected:
    void TearDown() override {
        StopAnswerThread(3000);
        KeepAliveIntervalMs = DefaultKeepAliveIntervalMs;
        LibraryTest::TearDown();
    }
    std::string Name(const char* what, int n = 0) const {
        return std::string(GetParam() == Bridge::Ch9326 ? "\\\\?\\hid#vid_1a86&pid_e010#" : "SN-") +
               what + std::to_string(n);
    }
};

TEST_P(KeepAliveTest, GoesOutOnTimeBesideTwoBusyHostThreads) {
    Deadline deadline(60);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = RegisterSimStation(Name("busy"), station, Capabilities::Default, GetParam());
    ASSERT_NE(device, 0);
    ExpectKeepAlivesBesideBusyHost(device, *station);
}

// Five stations whose bridge takes no bytes (every write waits out the
// bridge's write time-out) beside a healthy one: the healthy station's
// answers reach the host as quickly as ever, keep-alive round after round.
TEST_P(KeepAliveTest, StuckStationsHoldUpNoOtherStationsAnswers) {
    Deadline deadline(60);
    KeepAliveIntervalMs = 50;
    std::vector<std::shared_ptr<sim::SimBaseStation>> stuck;
    for (int n = 0; n < 5; ++n) {
        auto station = std::make_shared<sim::SimBaseStation>();
        station->SetStuck();
        ASSERT_NE(RegisterSimStation(Name("stuck", n), station, Capabilities::Default, GetParam()),
                  0);
        stuck.push_back(station);
    }
    auto healthy = std::make_shared<sim::SimBaseStation>();
    const int device = RegisterSimStation(Name("healthy"), healthy, Capabilities::Default, GetParam());
    ASSERT_NE(device, 0);

    AnswerLateness lateness;
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    const std::uint64_t worst = lateness.Worst(device, *healthy, 1200, 20);
    EXPECT_LT(worst, 100u);
    // The healthy station was kept alive all along.
    EXPECT_GE(healthy->CountOf(CMD_KEEPALIVE), 5u);
}

INSTANTIATE_TEST_SUITE_P(Bridges, KeepAliveTest,
                         ::testing::Values(Bridge::Ch9326, Bridge::SiliconLabs),
                         [](const ::testing::TestParamInfo<Bridge>& info) {
                             return std::string(info.param == Bridge::Ch9326 ? "Ch9326"
                                                                             : "SiliconLabs");
                         });

}  // namespace
