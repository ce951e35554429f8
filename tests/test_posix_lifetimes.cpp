// Lifetimes on the serial path: what a stop, a lost station or a failed
// set-up leaves behind while stations on pseudo-terminals keep sending.
// Every test runs under a deadline, so a hang shows as the test that hung.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service/receive.h"
#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> gRawFrames{0};

void ZREDU_CDECL CountRaw(int, int type, int, const char*) {
    if (type != EVENT_RAW_FRAME) return;
    gRawFrames.fetch_add(1);
    // A host that takes a moment: frames queue up behind this one.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

class SerialLifetimeTest : public LibraryTest {
protected:
    void TearDown() override {
        ZREDU_SetCallbackAddr(nullptr);
        EventLog::Get().Install();
        LibraryTest::TearDown();
    }
    Deadline deadline_{60};
};

// A station streams raw frames while the host stops and starts its reading
// over and over: every stop leaves no raw frame of the port queued behind it,
// so none is handed to the host through a port that is gone.
TEST_F(SerialLifetimeTest, StopsAndStartsBesideAStreamOfRawFramesFreeNothingInUse) {
    PtyStation s;
    ASSERT_NE(s.device, 0);
    gRawFrames.store(0);
    ZREDU_SetCallbackAddr(CountRaw);

    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        Bytes burst;
        for (int k = 0; k < 8; ++k) {
            const Bytes raw = sim::UploadFrame(UPLOAD_RAW, FromHex("01 02 03"));
            burst.insert(burst.end(), raw.begin(), raw.end());
        }
        while (streaming.load()) {
            if (s.station->PendingBytes() < 4096) s.station->Send(burst);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto until = Clock::now() + std::chrono::milliseconds(SoakMode() ? 20000 : 2000);
    int cycles = 0;
    while (Clock::now() < until) {
        ASSERT_EQ(ZREDU_StopRecvData(s.device), RES_OK);
        ASSERT_EQ(ZREDU_StartRecvData(s.device), RES_OK);
        // Now and then long enough for frames to be read and handed over.
        if (++cycles % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    streaming.store(false);
    stream.join();
    EXPECT_GT(cycles, 10);
    // The stream was read and handed over between the stops.
    EXPECT_GT(gRawFrames.load(), 0);
}

// The port hangs up (the adapter is pulled out) while a request awaits its
// answer: the request ends at once with ERR_FAILED, whatever its time-out.
class HangUpMidExchangeTest : public SerialLifetimeTest,
                              public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(HangUpMidExchangeTest, TheRequestAwaitingItsAnswerEndsAtOnce) {
    PtyStation s;
    ASSERT_NE(s.device, 0);
    s.station->SetSilent(CMD_RESET);
    auto call = std::async(std::launch::async, [&] { return ZREDU_Reset(s.device, GetParam()); });
    ASSERT_TRUE(s.station->WaitForRequests(CMD_RESET, 1, 3000));
    const auto lost = Clock::now();
    s.pty.Close();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_LT(Clock::now() - lost, std::chrono::milliseconds(2000));
    EXPECT_EQ(call.get(), ERR_FAILED);
    EXPECT_EQ(LookupDevice(s.device)->Connected.load(), 0);
    EXPECT_EQ(ZREDU_Reset(s.device, GetParam()), ERR_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, HangUpMidExchangeTest,
                         ::testing::Values(8000u, platform::kInfinite),
                         [](const auto& info) {
                             return std::string(info.param == platform::kInfinite ? "NoTimeOut"
                                                                                  : "TimeOut");
                         });

// The reader's set cannot be made once (no descriptor left for a moment):
// that port gets a receive thread of its own, and the next start goes to the
// reader again.
TEST_F(SerialLifetimeTest, AReaderSetThatCouldNotBeMadeIsTriedAgainAtTheNextStart) {
    PtyStation s(false);
    ASSERT_NE(s.device, 0);
    DeviceRecord* record = LookupDevice(s.device);
    FailPortSetOpen.store(true);
    ASSERT_EQ(ZREDU_StartRecvData(s.device), RES_OK);
    FailPortSetOpen.store(false);
    EXPECT_EQ(record->Reader, nullptr);
    EXPECT_TRUE(record->RecvThread.joinable());
    // It is read all the same.
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(s.device, &major, &minor), RES_OK);

    ASSERT_EQ(ZREDU_StopRecvData(s.device), RES_OK);
    ASSERT_EQ(ZREDU_StartRecvData(s.device), RES_OK);
    EXPECT_NE(record->Reader, nullptr);
    EXPECT_FALSE(record->RecvThread.joinable());
    EXPECT_EQ(ZREDU_GetFirmwareVer(s.device, &major, &minor), RES_OK);
}

}  // namespace
