// The serial transport over real pseudo-terminals: the library opens the
// slave side, the simulated station answers on the master side.
#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "platform/serial.h"
#include "platform/sync.h"
#include "sim/sim_pty.h"
#include "support.h"
#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

int OpenDescriptors() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

// Puts the terminal in cooked mode: echo, line editing, CR/LF translation.
void Cook(const std::string& slave) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    tio.c_iflag |= ICRNL;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ECHO | ICANON | ISIG;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    ::close(fd);
}

class SerialTest : public LibraryTest {
protected:
    void TearDown() override {
        if (port_ != 0) CloseComPort(port_);
        LibraryTest::TearDown();
    }

    Handle Open() {
        port_ = OpenComPort(pty.SlaveName().c_str());
        return port_;
    }

    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    sim::SimPty pty{station};
    Handle port_ = 0;
};

// ------------------------------------------------------------- settings

struct FlowCase {
    const char* name;
    tcflag_t cflag;  // hardware flow control before the open
    tcflag_t iflag;  // software flow control before the open
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class SerialSettingsTest : public SerialTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(SerialSettingsTest, RunsAt115200EightNoneOneRawWithoutSoftwareFlowHardwareKept) {
    // A cooked 9600 7E2 port with the flow control of the case.
    const int fd = ::open(pty.SlaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    before.c_cflag &= ~(CSIZE | CRTSCTS);
    before.c_cflag |= CS7 | PARENB | CSTOPB | GetParam().cflag;
    before.c_iflag &= ~(IXON | IXOFF | IXANY);
    before.c_iflag |= ICRNL | GetParam().iflag;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ECHO | ICANON | ISIG;
    ::cfsetispeed(&before, B9600);
    ::cfsetospeed(&before, B9600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);

    ASSERT_NE(Open(), 0u);

    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&after), B115200);
    EXPECT_EQ(::cfgetospeed(&after), B115200);
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t{CS8});
    EXPECT_EQ(after.c_cflag & CRTSCTS, GetParam().cflag);
    // 0x11 and 0x13 are ordinary bytes of the protocol.
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
}

INSTANTIATE_TEST_SUITE_P(Serial, SerialSettingsTest,
                         ::testing::Values(FlowCase{"NoFlowControl", 0, 0},
                                           FlowCase{"Hardware", CRTSCTS, 0},
                                           FlowCase{"Software", 0, IXON | IXOFF},
                                           FlowCase{"Both", CRTSCTS, IXON | IXOFF | IXANY}),
                         [](const auto& info) { return std::string(info.param.name); });

// A port as the kernel leaves a new terminal (XON/XOFF on, echo, line
// editing), with or without hardware flow control turned on.
class SerialDefaultsTest : public LibraryTest, public ::testing::WithParamInterface<tcflag_t> {};

TEST_P(SerialDefaultsTest, PortAtItsDefaultsOpensRawWithoutSoftwareFlowHardwareKept) {
    auto station = std::make_shared<sim::SimBaseStation>();
    sim::SimPty pty(station, sim::SlaveSettings::KernelDefaults);
    const int fd = ::open(pty.SlaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    ASSERT_NE(before.c_iflag & IXON, 0u);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    before.c_cflag = (before.c_cflag & ~CRTSCTS) | GetParam();
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);

    const Handle port = OpenComPort(pty.SlaveName().c_str());
    ASSERT_NE(port, 0u);
    termios after{};
    EXPECT_EQ(::tcgetattr(fd, &after), 0);
    ::close(fd);
    CloseComPort(port);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(after.c_cflag & CRTSCTS, GetParam());
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(::cfgetospeed(&after), B115200);
}

INSTANTIATE_TEST_SUITE_P(Serial, SerialDefaultsTest, ::testing::Values(tcflag_t{0}, CRTSCTS),
                         [](const auto& info) {
                             return std::string(info.param != 0 ? "HardwareFlowOn" : "AsMade");
                         });

// The station's XOFF (0x13) and XON (0x11) bytes in a reply and in an
// upload, and the library's requests after them, all pass through a port
// that was at its defaults: nothing is taken as flow control.
TEST_F(LibraryTest, PortAtItsDefaultsCarriesXonAndXoffBytesBothWays) {
    PtyStation serial(true, Capabilities::Default, sim::SlaveSettings::KernelDefaults);
    ASSERT_NE(serial.device, 0);
    const int device = serial.device;
    const auto& station = serial.station;

    station->SetFirmware(0x13, 0x05);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 0x13);
    EXPECT_EQ(minor, 0x05);

    const Bytes answer = sim::AnswerUpload(0x1113001311ULL, 0x11, 0x13111311);
    station->Send(answer);
    DeviceRecord* record = LookupDevice(device);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        return record->AnswerLen >= answer.size();
    }));
    {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        EXPECT_EQ(Bytes(record->AnswerBuf.get(), record->AnswerBuf.get() + record->AnswerLen),
                  answer);
    }

    station->ClearRecord();
    EXPECT_EQ(ZREDU_SetReaderID(device, 0x1311, 500), RES_OK);
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    EXPECT_EQ(sim::Hex(station->Written()),
              "A1 FF 04 25 13 11 " +
                  sim::Hex({sim::Checksum(FromHex("A1 FF 04 25 13 11").data(), 6)}) +
                  " A1 FF 02 22 3C");
}

// ------------------------------------------------------ open and close

TEST_F(SerialTest, SecondOpenOfTheSamePortFailsUntilTheFirstIsClosed) {
    ASSERT_NE(Open(), 0u);
    EXPECT_EQ(OpenComPort(pty.SlaveName().c_str()), 0u);
    EXPECT_EQ(CloseComPort(port_), 1);
    port_ = 0;
    EXPECT_NE(Open(), 0u);
}

TEST_F(SerialTest, PortThatIsNoTerminalOrMissingGivesZeroAndLeavesNothingOpen) {
    const int before = OpenDescriptors();
    EXPECT_EQ(OpenComPort("/dev/null"), 0u);
    EXPECT_EQ(OpenComPort("/dev/vorlanic-no-such-port"), 0u);
    EXPECT_EQ(OpenComPort("COMX"), 0u);
    EXPECT_EQ(OpenDescriptors(), before);
}

// ---------------------------------------------------------- the bytes

TEST_F(SerialTest, FrameWrittenWithComWriteArrivesWholeAndUnchanged) {
    ASSERT_NE(Open(), 0u);
    // Line ends, interrupt, XON/XOFF and DEL pass untouched on a raw port;
    // the last byte is replaced by the checksum.
    Bytes frame = FromHex("A1 FF 0A 83 0A 0D 03 11 13 7F 1A 0D 00");
    ASSERT_EQ(ComWrite(port_, frame.data(), static_cast<std::uint32_t>(frame.size())), 1);
    ASSERT_TRUE(station->WaitForRequests(0x83, 1, 2000));
    EXPECT_EQ(station->Requests().at(0), FromHex("A1 FF 0A 83 0A 0D 03 11 13 7F 1A 0D EF"));
}

TEST_F(SerialTest, ReadReturnsAtOnceAndThenWhatArrivedUnchanged) {
    ASSERT_NE(Open(), 0u);
    std::uint8_t buffer[64];
    std::uint32_t got = 99;
    const std::uint64_t start = platform::SteadyMs();
    EXPECT_TRUE(platform::SerialRead(port_, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(platform::SteadyMs() - start, 50u);

    const Bytes sent = FromHex("B1 00 0D 0A 03 11 13 7F 1A 0D 0A");
    station->Send(sent);
    Bytes received;
    EXPECT_TRUE(Eventually([&] {
        std::uint32_t n = 0;
        if (!platform::SerialRead(port_, buffer, sizeof buffer, &n)) return true;
        received.insert(received.end(), buffer, buffer + n);
        return received.size() >= sent.size();
    }));
    EXPECT_EQ(received, sent);
}

TEST_F(SerialTest, WriteTheFarSideDoesNotDrainEndsShortAfter100Ms) {
    ASSERT_NE(Open(), 0u);
    pty.StopDraining();
    Bytes frame(256, 0x00);
    frame[0] = 0xA1;
    frame[1] = 0xFF;
    frame[2] = 253;
    frame[3] = 0x75;
    int result = 1;
    std::uint64_t took = 0;
    // The terminal's buffers hold some kilobytes; a few hundred frames fill them.
    for (int i = 0; i < 2000 && result == 1; ++i) {
        const std::uint64_t start = platform::SteadyMs();
        result = ComWrite(port_, frame.data(), static_cast<std::uint32_t>(frame.size()));
        took = platform::SteadyMs() - start;
    }
    EXPECT_EQ(result, -1);
    EXPECT_GE(took, 99u);
    EXPECT_LT(took, 1000u);
}

TEST_F(SerialTest, ExchangeOverAPortThatWasCookedBeforeItsOpen) {
    Cook(pty.SlaveName());
    // Version 13.10: the reply carries CR and LF, which a cooked port rewrites.
    station->SetFirmware(0x0D, 0x0A);
    ASSERT_NE(Open(), 0u);
    const int device = RegisterDevice(TransportCom, port_);
    ASSERT_EQ(StartRecvThread(device), RES_OK);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 0x0D);
    EXPECT_EQ(minor, 0x0A);
    // Nothing came back to the station but what the library wrote (no echo).
    EXPECT_EQ(station->Written(), FromHex("A1 FF 02 22 3C"));
    UnregisterDevice(device);
}

TEST_F(SerialTest, ReadFailsOnceTheFarSideHangsUp) {
    ASSERT_NE(Open(), 0u);
    pty.Close();
    std::uint8_t buffer[16];
    EXPECT_TRUE(Eventually([&] {
        std::uint32_t got = 0;
        return !platform::SerialRead(port_, buffer, sizeof buffer, &got);
    }));
}

}  // namespace
