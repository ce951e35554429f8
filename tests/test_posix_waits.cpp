// The pauses of the receive and delivery threads: with WaitsEndEarly they end
// as soon as there is work, without it they are plain sleeps.  Either way the
// host sees the same records, in the same order, and lost devices reported
// as often as before.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "sim/sim_pty.h"
#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ------------------------------------------------------------ WaitForInput

struct WaitCase {
    const char* name;
    // Arranges the station side before the wait.
    std::function<void(sim::SimBaseStation&, sim::SimPty&)> arrange;
    std::uint32_t timeout_ms;
    bool ends_early;
    bool hung_up = false;  // the read after the wait then fails
};

class WaitForInputTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForInputTest, EndsWhenBytesArriveAndNeverSooner) {
    const WaitCase& c = GetParam();
    auto station = std::make_shared<sim::SimBaseStation>();
    sim::SimPty pty(station);
    TransportRecord record;
    record.TransportKind = TransportCom;
    record.ComHandle = platform::SerialOpen(pty.SlaveName());
    ASSERT_NE(record.ComHandle, 0u);

    c.arrange(*station, pty);
    const auto start = Clock::now();
    // Only a wait that ends for the port calls for a read.
    EXPECT_EQ(WaitForInput(record, c.timeout_ms), c.ends_early);
    const long long elapsed = MsSince(start);
    if (c.ends_early)
        EXPECT_LT(elapsed, static_cast<long long>(c.timeout_ms) / 2);
    else
        EXPECT_GE(elapsed, static_cast<long long>(c.timeout_ms) - 1);

    std::uint8_t buffer[64];
    std::uint32_t got = 0;
    if (c.hung_up) {
        EXPECT_FALSE(ReadTransport(record, buffer, sizeof buffer, &got));
    } else if (c.ends_early) {
        // The wait consumed nothing: the bytes are there for the read.
        ASSERT_TRUE(ReadTransport(record, buffer, sizeof buffer, &got));
        EXPECT_EQ(sim::Hex(sim::Bytes(buffer, buffer + got)),
                  sim::Hex(sim::HandUpload(9876543210ULL)));
    }
    platform::SerialClose(record.ComHandle);
}

INSTANTIATE_TEST_SUITE_P(
    Serial, WaitForInputTest,
    ::testing::Values(
        WaitCase{"BytesAlreadyWaiting",
                 [](sim::SimBaseStation& station, sim::SimPty&) {
                     station.Send(sim::HandUpload(9876543210ULL));
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 },
                 4000, true},
        WaitCase{"BytesArrivingDuringTheWait",
                 [](sim::SimBaseStation& station, sim::SimPty&) {
                     station.Send(sim::HandUpload(9876543210ULL), 100);
                 },
                 4000, true},
        WaitCase{"NothingArrives", [](sim::SimBaseStation&, sim::SimPty&) {}, 40, false},
        // A hung-up port ends the wait at once, and the read that follows
        // reports it: the receive thread ends instead of spinning.
        WaitCase{"FarSideHungUp", [](sim::SimBaseStation&, sim::SimPty& pty) { pty.Close(); }, 4000,
                 true, true}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(WaitForInputHid, ABridgeSleepsTheWholeTime) {
    sim::SimHidBus::Get().Reset();
    auto station = std::make_shared<sim::SimBaseStation>();
    TransportRecord record;
    record.TransportKind = TransportHid;
    record.HidOpener = HidLibrary::Ch9326;
    record.HidHandle = OpenSimCh9326("\\\\?\\hid#vid_1a86&pid_e010#wait", station);
    station->Send(sim::HandUpload(1));
    const auto start = Clock::now();
    EXPECT_TRUE(WaitForInput(record, 40));  // only the read can tell
    EXPECT_GE(MsSince(start), 39);
    sim::SimHidBus::Get().Reset();
}

// A wait without a limit ends when the receive thread is told to stop, and
// every wait after that ends at once; a port without a wake keeps its limit.
TEST(WaitForInputWake, EndsAWaitWithoutLimit) {
    auto station = std::make_shared<sim::SimBaseStation>();
    sim::SimPty pty(station);
    TransportRecord record;
    record.TransportKind = TransportCom;
    record.ComHandle = platform::SerialOpen(pty.SlaveName());
    ASSERT_NE(record.ComHandle, 0u);
    OpenRecvWake(record);
    ASSERT_NE(record.RecvWake, 0u);

    std::thread waker([&record] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WakeRecv(record);
    });
    const auto start = Clock::now();
    EXPECT_FALSE(WaitForInput(record, platform::kInfinite));
    const long long woken_after = MsSince(start);
    waker.join();
    EXPECT_GE(woken_after, 99);
    EXPECT_LT(woken_after, 2000);

    const auto again = Clock::now();
    EXPECT_FALSE(WaitForInput(record, platform::kInfinite));
    EXPECT_LT(MsSince(again), 50);
    // The wake is not input: nothing to read.
    std::uint8_t buffer[16];
    std::uint32_t got = 1;
    ASSERT_TRUE(ReadTransport(record, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);

    CloseRecvWake(record);
    EXPECT_EQ(record.RecvWake, 0u);
    platform::SerialClose(record.ComHandle);
}

TEST(WaitForInputWake, OnlyASerialPortGetsOne) {
    TransportRecord record;
    record.TransportKind = TransportHid;
    OpenRecvWake(record);
    EXPECT_EQ(record.RecvWake, 0u);
}

// ------------------------------------------------------ both designs alike

class DesignTest : public LibraryTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        WaitsEndEarly.store(GetParam());
        LibraryTest::SetUp();
    }
    void TearDown() override {
        StopAnswerThread(3000);
        LibraryTest::TearDown();
        WaitsEndEarly.store(true);
    }
};

// The objects of every batch of `type`, in the order they reached the host.
std::string Objects(int type) {
    std::string text;
    for (const Event& e : EventLog::Get().OfType(type)) {
        // "[a,b]" -> "a,b"; batches joined with ",".
        if (e.data.size() < 2) continue;
        if (!text.empty()) text += ",";
        text += e.data.substr(1, e.data.size() - 2);
    }
    return text;
}

TEST_P(DesignTest, AnswersAndHandRaisesReachTheHostInOrder) {
    PtyStation serial;
    ASSERT_NE(serial.device, 0);
    const auto& station = serial.station;
    ASSERT_EQ(StartAnswerThread(), RES_OK);

    sim::Bytes uploads = sim::AnswerUpload(123456, 0x00, 0x20C00005);
    for (const sim::Bytes& more :
         {sim::HandUpload(9876543210ULL), sim::AnswerUpload(123456, 0x01, 0x4140C02A),
          sim::HandUpload(9876543210ULL, 0x02, 0x01)})
        uploads.insert(uploads.end(), more.begin(), more.end());
    // Split inside the second and the fourth frame.
    station->SendSplit(uploads, {25, 61});

    ASSERT_TRUE(EventLog::Get().WaitFor([](const std::vector<Event>& events) {
        int records = 0;
        for (const Event& e : events)
            if (e.type == EVENT_ANSWERS) records += e.length;
        return records >= 4;
    }));
    // Answers and hand raises arrive as EVENT_ANSWERS; each kind keeps its
    // order (which kind comes first depends on how the reads fell).
    const std::string all = Objects(EVENT_ANSWERS);
    const std::string a1 =
        R"({"CardID":"0000123456","RepeatFlag":"00","Version":"1.2","Answer":"A C ","Type":"1","BigNum":"3","SmallNum":"0","IsDigit":"0"})";
    const std::string a2 =
        R"({"CardID":"0000123456","RepeatFlag":"01","Version":"1.2","Answer":"42","Type":"2","BigNum":"5","SmallNum":"1","IsDigit":"1"})";
    const std::string h1 =
        R"({"CardID":"9876543210","RepeatFlag":"00","Version":"1.2","Hand":"1"})";
    const std::string h2 = R"({"CardID":"9876543210","RepeatFlag":"02","Version":"1.2"})";
    std::vector<std::size_t> at;
    for (const std::string* object : {&a1, &a2, &h1, &h2}) {
        at.push_back(all.find(*object));
        ASSERT_NE(at.back(), std::string::npos) << all;
    }
    EXPECT_LT(at[0], at[1]) << all;
    EXPECT_LT(at[2], at[3]) << all;
    EXPECT_EQ(all.size(), a1.size() + a2.size() + h1.size() + h2.size() + 3) << all;
    EXPECT_TRUE(EventLog::Get().OfType(EVENT_HANDS).empty());
}

// Appends end a pass's pause early, but a lost device is still reported
// about every 10 ms, not in every one of those passes.
TEST_P(DesignTest, ALostDeviceIsReportedAsOftenAsBefore) {
    const int lost = RegisterDevice(TransportNone, 0);
    LookupDevice(lost)->Connected.store(0);
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_DISCONNECTED));

    EventLog::Get().Clear();
    const auto start = Clock::now();
    // Receive threads appending all the time.
    while (MsSince(start) < 300) {
        RecordsAppended.Set();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const long long window = MsSince(start);
    const std::size_t reports = EventLog::Get().OfType(EVENT_DISCONNECTED).size();
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, static_cast<std::size_t>(window / 10 + 2));
    for (const Event& e : EventLog::Get().OfType(EVENT_DISCONNECTED)) EXPECT_EQ(e.device, lost);
}

// A quiet port is read only by the plain cycle, which reads whatever the
// wait saw; when bytes come, both designs read them.
TEST_P(DesignTest, AQuietPortIsReadOnlyByThePlainCycle) {
    PtyStation serial;
    ASSERT_NE(serial.device, 0);
    DeviceRecord* record = LookupDevice(serial.device);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t before = record->TransportReads.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t quiet = record->TransportReads.load() - before;
    if (GetParam())
        EXPECT_EQ(quiet, 0u);
    else
        EXPECT_GE(quiet, static_cast<std::uint64_t>(MsSince(start) / 20));

    serial.station->Send(sim::AnswerUpload(123456, 0x00, 0x20C00005));
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        return record->AnswerLen == AnswerRecordSize;
    }));
}

// An idle receive thread waits on its port without a limit, yet its stop
// returns at once, and a thread started again still receives.
TEST_P(DesignTest, AnIdleSerialReceiveThreadStopsPromptly) {
    PtyStation serial(false);
    ASSERT_NE(serial.device, 0);
    const auto& station = serial.station;
    const int device = serial.device;
    DeviceRecord* record = LookupDevice(device);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(StartRecvThread(device), RES_OK);
        station->Send(sim::AnswerUpload(123456, 0x00, 0x20C00005));
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
            return record->AnswerLen == AnswerRecordSize;
        })) << "round "
            << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle now
        const auto start = Clock::now();
        ASSERT_EQ(StopRecvThread(device), RES_OK);
        EXPECT_LT(MsSince(start), 500) << "round " << round;
        EXPECT_EQ(record->RecvWake, 0u);
    }
}

// A station that vanishes while every thread is idle is reported at once and
// then every 10 ms or so, as with plain sleeps.
TEST_P(DesignTest, AVanishedStationIsReportedEveryTenMilliseconds) {
    PtyStation serial;
    ASSERT_NE(serial.device, 0);
    const int device = serial.device;
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all idle
    ASSERT_TRUE(EventLog::Get().OfType(EVENT_DISCONNECTED).empty());

    serial.pty.Close();
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_DISCONNECTED));
    EventLog::Get().Clear();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long long window = MsSince(start);
    const std::vector<Event> reports = EventLog::Get().OfType(EVENT_DISCONNECTED);
    // Loose below (a loaded machine stretches sleeps), tight above.
    EXPECT_GE(reports.size(), static_cast<std::size_t>(window / 30));
    EXPECT_LE(reports.size(), static_cast<std::size_t>(window / 10 + 2));
    for (const Event& e : reports) {
        EXPECT_EQ(e.device, device);
        EXPECT_EQ(e.length, 0);
    }
    ASSERT_EQ(StopAnswerThread(3000), RES_OK);
    ASSERT_EQ(StopRecvThread(device), RES_OK);
}

// With nothing else to do the answer thread still keeps every device alive
// once per interval: its pause ends for the keep-alive that is due.
TEST_P(DesignTest, KeepAlivesFollowTheIntervalWhileIdle) {
    KeepAliveIntervalMs = 40;
    PtyStation serial(false);
    ASSERT_NE(serial.device, 0);
    const auto& station = serial.station;
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_TRUE(station->WaitForRequests(CMD_KEEPALIVE, 1, 3000));
    const std::size_t first = station->CountOf(CMD_KEEPALIVE);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const long long window = MsSince(start);
    const std::size_t sent = station->CountOf(CMD_KEEPALIVE) - first;
    ASSERT_EQ(StopAnswerThread(3000), RES_OK);
    KeepAliveIntervalMs = DefaultKeepAliveIntervalMs;
    // About one per 41-50 ms (one per 100 ms would mean the pause ignored
    // the deadline); never more than one per interval.
    EXPECT_GE(sent, static_cast<std::size_t>(window / 70));
    EXPECT_LE(sent, static_cast<std::size_t>(window / 40 + 1));
    for (const sim::Bytes& frame : station->Requests())
        EXPECT_EQ(sim::Hex(frame), sim::Hex(sim::FromHex("A1 FF 02 F0 6E")));
}

INSTANTIATE_TEST_SUITE_P(Waits, DesignTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "EndingEarly" : "PlainSleeps");
                         });

}  // namespace
