// The Win32 serial port over a linked COM pair: the station on one port,
// the library on the other.
#include "platform/serial.h"
#include "platform/win32/win32.h"
#include "sim_com.h"
#include "support.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

HANDLE Native(platform::Handle port) { return reinterpret_cast<HANDLE>(port); }

bool RunningUnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class ComPairTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_FALSE(sim::LibraryComName().empty()) << "run under with_com_pair.sh";
        station_com_ = std::make_unique<sim::SimComPort>(station, sim::StationComName());
        ASSERT_TRUE(station_com_->Opened());
    }
    void TearDown() override {
        station_com_.reset();
        LibraryTest::TearDown();
    }

    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    std::unique_ptr<sim::SimComPort> station_com_;
};

TEST_F(ComPairTest, OpenSetsTheLineAndTheTimeouts) {
    const platform::Handle port = platform::SerialOpen(sim::LibraryComName());
    ASSERT_NE(port, 0u);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(::GetCommState(Native(port), &dcb));
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    COMMTIMEOUTS t{};
    ASSERT_TRUE(::GetCommTimeouts(Native(port), &t));
    EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
    // Exclusive: a second open of the same port fails.  Windows' serial
    // drivers refuse it; Wine does not keep device opens apart.
    if (!RunningUnderWine()) {
        EXPECT_EQ(platform::SerialOpen(sim::LibraryComName()), 0u);
    }
    platform::SerialClose(port);
    // Closed, the port opens again.
    const platform::Handle again = platform::SerialOpen(sim::LibraryComName());
    EXPECT_NE(again, 0u);
    if (again != 0) platform::SerialClose(again);
}

TEST(SerialOpen, APortThatDoesNotExistGivesZero) {
    EXPECT_EQ(platform::SerialOpen("COMX"), 0u);
    EXPECT_EQ(platform::SerialOpen("\\\\.\\COM250"), 0u);
}

// Reads until `count` bytes have come or the wait runs out.
sim::Bytes ReadBytes(platform::Handle port, std::size_t count) {
    sim::Bytes received;
    Eventually([&] {
        std::uint8_t buffer[64];
        std::uint32_t n = 0;
        if (platform::SerialRead(port, buffer, sizeof buffer, &n))
            received.insert(received.end(), buffer, buffer + n);
        return received.size() >= count;
    });
    return received;
}

TEST_F(ComPairTest, BytesTravelExactlyBothWays) {
    const platform::Handle port = platform::SerialOpen(sim::LibraryComName());
    ASSERT_NE(port, 0u);
    // Nothing has arrived: the read returns at once with no bytes.
    std::uint8_t buffer[64];
    std::uint32_t got = 99;
    const std::uint64_t start = platform::SteadyMs();
    EXPECT_FALSE(platform::SerialWaitReadable(port, 0));
    ASSERT_TRUE(platform::SerialRead(port, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(platform::SteadyMs() - start, 50u);

    std::uint8_t frame[] = {0xA1, 0xFF, 0x02, 0x22, 0x3C};
    std::uint32_t written = 0;
    ASSERT_TRUE(platform::SerialWrite(port, frame, sizeof frame, &written));
    EXPECT_EQ(written, sizeof frame);
    ASSERT_TRUE(station->WaitForRequests(CMD_GET_FIRMWARE_VER, 1, 3000));
    EXPECT_EQ(station->Written(), sim::FromHex("A1 FF 02 22 3C"));
    ASSERT_TRUE(platform::SerialWaitReadable(port, 3000));
    EXPECT_EQ(ReadBytes(port, 7), sim::FromHex("B1 00 04 00 02 01 48"));

    const sim::Bytes upload = sim::HandUpload(0x0102030405, 1, 2);
    station->Send(upload);
    EXPECT_EQ(ReadBytes(port, upload.size()), upload);
    platform::SerialClose(port);
}

TEST_F(ComPairTest, PurgeDropsWhatHasArrived) {
    const platform::Handle port = platform::SerialOpen(sim::LibraryComName());
    ASSERT_NE(port, 0u);
    station->Send(sim::FromHex("B1 00 03 00 4C"));
    ASSERT_TRUE(platform::SerialWaitReadable(port, 3000));
    platform::SerialPurge(port);
    EXPECT_FALSE(platform::SerialWaitReadable(port, 20));
    platform::SerialClose(port);
}

// The exchange through the receive thread, as a COM device does it.
TEST_F(ComPairTest, FirmwareVersionOverACOMPort) {
    const platform::Handle port = platform::SerialOpen(sim::LibraryComName());
    ASSERT_NE(port, 0u);
    const int device = RegisterDevice(TransportCom, port);
    ASSERT_EQ(StartRecvThread(device), RES_OK);
    station->SetFirmware(5, 6);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 6);
    EXPECT_EQ(station->RequestsWith(CMD_GET_FIRMWARE_VER).at(0), sim::FromHex("A1 FF 02 22 3C"));
    UnregisterDevice(device);
    platform::SerialClose(port);
}

// A synchronous port cannot be waited on: an idle receive thread looks at
// its input count and reads only when bytes are there.  The plain cycle,
// which reads every 5 ms, shows that the count can grow.
TEST_F(ComPairTest, AQuietPortIsLookedAtButNotRead) {
    const platform::Handle port = platform::SerialOpen(sim::LibraryComName());
    ASSERT_NE(port, 0u);
    const int device = RegisterDevice(TransportCom, port);
    ASSERT_EQ(StartRecvThread(device), RES_OK);
    DeviceRecord* record = LookupDevice(device);
    auto reads_over = [record](int ms) {
        const std::uint64_t before = record->TransportReads.load();
        ::Sleep(static_cast<DWORD>(ms));
        return record->TransportReads.load() - before;
    };
    ::Sleep(100);
    EXPECT_EQ(reads_over(200), 0u);
    WaitsEndEarly.store(false);
    const std::uint64_t plain = reads_over(200);
    WaitsEndEarly.store(true);
    EXPECT_GE(plain, 10u);

    station->SetFirmware(5, 6);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 6);
    UnregisterDevice(device);
    platform::SerialClose(port);
}

}  // namespace
