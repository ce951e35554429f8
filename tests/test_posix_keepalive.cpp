// The answer thread's keep-alive on serial stations: it goes out once per
// interval however busy the host keeps the station, a station whose line
// takes no bytes holds up no other station's answers, and no part of a
// keep-alive ever goes out without the rest.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/serial.h"
#include "sim/sim_pty.h"
#include "support_keepalive.h"
#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

// How a station's line comes to take no bytes.
enum class Stuck {
    HeldOff,  // its output stopped, as a station's hardware flow control holds it
    Full,     // the station never reads: the terminal has room for less than a frame
};

std::string NameOf(Stuck how) { return how == Stuck::HeldOff ? "HeldOff" : "Full"; }

// A serial station whose line takes no bytes until Release().  The test
// holds a descriptor of the line of its own, opened before the library's
// exclusive open, to hold the output off or to fill it.
class StuckLine {
public:
    explicit StuckLine(Stuck how) : how_(how), pty_(station) {
        line_ = ::open(pty_.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(line_, 0);
        port_ = platform::SerialOpen(pty_.SlaveName());
        EXPECT_NE(port_, 0u);
        if (line_ < 0 || port_ == 0) return;
        device = RegisterDevice(TransportCom, port_);
        EXPECT_EQ(StartRecvThread(device), RES_OK);
        if (how_ == Stuck::HeldOff) {
            EXPECT_EQ(::tcflow(line_, TCOOFF), 0);
        } else {
            pty_.StopDraining();
            Fill();
        }
    }
    ~StuckLine() {
        Release();
        if (device != 0) UnregisterDevice(device);
        if (port_ != 0) platform::SerialClose(port_);
        if (line_ >= 0) ::close(line_);
    }
    StuckLine(const StuckLine&) = delete;
    StuckLine& operator=(const StuckLine&) = delete;

    // The line takes bytes again; what backed up reaches the station.
    void Release() {
        if (line_ < 0) return;
        if (how_ == Stuck::HeldOff)
            ::tcflow(line_, TCOON);
        else
            pty_.ResumeDraining();
    }

    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    int device = 0;

private:
    // Zero bytes in pieces of 253, until the line holds three bytes less
    // than it can (as a line of its own filled the same way showed; on a
    // loaded machine the two may differ by a few bytes): a writer that
    // writes what fits then puts part of a frame on it.
    void Fill() {
        const long room = Capacity() - 3;
        ASSERT_GT(room, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the station's last read
        long filled = 0;
        for (int quiet = 0; filled < room && quiet < 3;) {
            const long n = ::write(line_, kZeros, static_cast<std::size_t>(std::min(253L, room - filled)));
            if (n > 0) {
                filled += n;
                quiet = 0;
                continue;
            }
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GT(filled, 0);
    }
    // What a pseudo-terminal that nobody reads takes, written as Fill does.
    static long Capacity() {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char name[128] = {};
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0)
            return 0;
        const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        long total = 0;
        for (int quiet = 0; quiet < 3;) {
            const long n = ::write(slave, kZeros, 253);
            if (n > 0) {
                total += n;
                quiet = 0;
                continue;
            }
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(slave);
        ::close(master);
        return total;
    }
    static constexpr std::uint8_t kZeros[253] = {};

    Stuck how_;
    sim::SimPty pty_;
    int line_ = -1;
    platform::Handle port_ = 0;
};

class SerialKeepAliveTest : public LibraryTest {
protected:
    void TearDown() override {
        StopAnswerThread(3000);
        KeepAliveIntervalMs = DefaultKeepAliveIntervalMs;
        LibraryTest::TearDown();
    }
};

TEST_F(SerialKeepAliveTest, GoesOutOnTimeBesideTwoBusyHostThreads) {
    Deadline deadline(60);
    PtyStation serial;
    ASSERT_NE(serial.device, 0);
    ExpectKeepAlivesBesideBusyHost(serial.device, *serial.station);
}

class StuckLineTest : public SerialKeepAliveTest, public ::testing::WithParamInterface<Stuck> {};

// Five stations whose line takes no bytes beside a healthy one: the healthy
// station's answers reach the host as quickly as ever, keep-alive round
// after round.
TEST_P(StuckLineTest, HoldsUpNoOtherStationsAnswers) {
    Deadline deadline(60);
    KeepAliveIntervalMs = 50;
    std::vector<std::unique_ptr<StuckLine>> stuck;
    for (int n = 0; n < 5; ++n) {
        stuck.push_back(std::make_unique<StuckLine>(GetParam()));
        ASSERT_NE(stuck.back()->device, 0);
    }
    PtyStation healthy;
    ASSERT_NE(healthy.device, 0);

    AnswerLateness lateness;
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    const std::uint64_t worst = lateness.Worst(healthy.device, *healthy.station, 1200, 20);
    EXPECT_LT(worst, 100u);
    EXPECT_GE(healthy.station->CountOf(CMD_KEEPALIVE), 5u);
}

INSTANTIATE_TEST_SUITE_P(Lines, StuckLineTest, ::testing::Values(Stuck::HeldOff, Stuck::Full),
                         [](const ::testing::TestParamInfo<Stuck>& info) {
                             return NameOf(info.param);
                         });

// Keep-alives fall due again and again while the line has room for part of
// one only; once it takes bytes again, the station finds whole keep-alives
// behind what backed up, and nothing else.
TEST_F(SerialKeepAliveTest, NeverPutsPartOfAKeepAliveOnTheLine) {
    Deadline deadline(60);
    KeepAliveIntervalMs = 10;
    StuckLine line(Stuck::Full);
    ASSERT_NE(line.device, 0);
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    line.Release();
    ASSERT_TRUE(line.station->WaitForRequests(CMD_KEEPALIVE, 3, 5000));
    ASSERT_EQ(StopAnswerThread(3000), RES_OK);
    // The last keep-alive's bytes reach the station.
    const std::size_t settled = line.station->Written().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(line.station->Written().size(), settled);

    const Bytes written = line.station->Written();
    std::size_t at = 0;
    while (at < written.size() && written[at] == 0x00) ++at;  // what filled the line
    const Bytes keepalive = sim::FromHex("A1 FF 02 F0 6E");
    for (; at < written.size(); at += keepalive.size()) {
        const Bytes next(written.begin() + static_cast<long>(at),
                         written.begin() + static_cast<long>(std::min(at + 5, written.size())));
        ASSERT_EQ(sim::Hex(next), sim::Hex(keepalive)) << "at byte " << at;
    }
    for (const Bytes& request : line.station->Requests())
        EXPECT_EQ(sim::Hex(request), sim::Hex(keepalive));
}

}  // namespace
