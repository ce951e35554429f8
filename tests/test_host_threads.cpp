// Host programs that call the library from several threads at once, and
// callbacks that call back in: requests that overlap on one station, closes
// and releases while other calls are under way, callbacks that close
// stations and replace the callback.  Every test runs under a deadline, so a
// hang shows as the test that hung.
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;

namespace {

// The number of the open station whose HID name is `name`, or 0.
int NumberOf(const std::string& name) {
    for (int n = 1; n <= MaxDevices; ++n)
        if (DeviceRecord* r = LookupDevice(n); r != nullptr && name == r->HidPath) return n;
    return 0;
}

// Opens a simulated CH9326 station through the host's own open.
int OpenStation(const std::string& name, std::shared_ptr<sim::SimBaseStation> station) {
    AttachSimCh9326(name, std::move(station));
    if (ZREDU_OpenDevice(name.c_str()) != RES_OK) return 0;
    return NumberOf(name);
}

// The callback the tests set: whatever the test installs in gOnEvent, on
// every event, after the event log has it.
std::mutex gOnEventLock;
std::function<void(int, int, int)> gOnEvent;

void ZREDU_CDECL Dispatch(int device, int type, int length, const char* data) {
    EventLog::Get().Add(
        Event{device, type, length, data ? std::string(data) : std::string(), data == nullptr});
    std::function<void(int, int, int)> on;
    {
        std::lock_guard<std::mutex> lock(gOnEventLock);
        on = gOnEvent;
    }
    if (on) on(device, type, length);
}

void OnEvent(std::function<void(int, int, int)> on) {
    std::lock_guard<std::mutex> lock(gOnEventLock);
    gOnEvent = std::move(on);
}

class HostThreadsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        OnEvent(nullptr);
        ZREDU_SetCallbackAddr(Dispatch);
    }
    void TearDown() override {
        OnEvent(nullptr);
        EXPECT_EQ(ZREDU_Release(), RES_OK);
        EXPECT_EQ(ZREDU_Init(), RES_OK);
        LibraryTest::TearDown();
    }
};

// ------------------------------------------------------ requests take turns

TEST_F(HostThreadsTest, RequestsOnOneStationTakeTurns) {
    Deadline deadline(60);
    auto station = std::make_shared<sim::SimBaseStation>();
    station->SetFirmware(3, 7);
    const int device = OpenStation("turns", station);
    ASSERT_NE(device, 0);
    station->SetStatus(CMD_RESET, 5);
    station->SetDelay(CMD_RESET, 2);
    station->SetDelay(CMD_GET_FIRMWARE_VER, 1);

    std::atomic<int> wrong{0};
    std::thread versions([&] {
        for (int i = 0; i < 150; ++i) {
            unsigned char major = 0, minor = 0;
            const int r = ZREDU_GetFirmwareVer(device, &major, &minor);
            if (r != RES_OK || major != 3 || minor != 7) wrong.fetch_add(1);
        }
    });
    std::thread refusals([&] {
        for (int i = 0; i < 150; ++i)
            if (ZREDU_Reset(device, 1000) != ERR_STATUS) wrong.fetch_add(1);
    });
    // Without a time-out, a request still gets its own answer and returns.
    std::thread unlimited([&] {
        for (int i = 0; i < 50; ++i)
            if (ZREDU_Reset(device, platform::kInfinite) != ERR_STATUS) wrong.fetch_add(1);
    });
    versions.join();
    refusals.join();
    unlimited.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HostThreadsTest, ARequestThatCannotGetItsTurnInTimeTimesOut) {
    Deadline deadline(30);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("turn-timeout", station);
    ASSERT_NE(device, 0);
    station->SetSilent(CMD_RESET);
    std::thread holder([&] { EXPECT_EQ(ZREDU_Reset(device, 1500), ERR_TIMEOUT); });
    ASSERT_TRUE(station->WaitForRequests(CMD_RESET, 1, 2000));
    const std::uint64_t start = platform::SteadyMs();
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), ERR_TIMEOUT);
    EXPECT_LT(platform::SteadyMs() - start, 1200u);  // its own 500 ms, not the holder's
    // Nothing was written for it: it never had its turn.
    EXPECT_EQ(station->CountOf(CMD_GET_FIRMWARE_VER), 1u);  // the open's
    holder.join();
}

// A station that answers the clock update, which awaits no answer: that
// answer is never taken for the next request's.
TEST_F(HostThreadsTest, AnAnswerToTheClockNeverCompletesTheNextRequest) {
    Deadline deadline(30);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("clock-answered", station);
    ASSERT_NE(device, 0);
    station->SetAnswered(CMD_UPDATE_TIME);
    station->SetDelay(CMD_UPDATE_TIME, 3);
    station->SetStatus(CMD_RESET, 5);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(ZREDU_UpdateTime(device, 1000), RES_OK);
        EXPECT_EQ(ZREDU_Reset(device, 1000), ERR_STATUS) << "round " << i;
    }
}

// ------------------------------------------- closes and calls in flight

struct InFlightCase {
    const char* name;
    std::uint8_t cmd;  // the station keeps silent to it
    std::function<int(int device)> call;
};

class CloseInFlightTest : public HostThreadsTest,
                          public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(CloseInFlightTest, TheCloseEndsTheCallSoonAndFreesNothingUnderIt) {
    Deadline deadline(30);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("in-flight", station);
    ASSERT_NE(device, 0);
    station->SetSilent(GetParam().cmd);
    std::atomic<int> result{1000};
    std::atomic<std::uint64_t> ended{0};
    std::thread call([&] {
        result.store(GetParam().call(device));
        ended.store(platform::SteadyMs());
    });
    ASSERT_TRUE(station->WaitForRequests(GetParam().cmd, 1, 3000));
    platform::SleepMs(20);
    const std::uint64_t closing = platform::SteadyMs();
    EXPECT_EQ(ZREDU_CloseDevice(device), RES_OK);
    call.join();
    EXPECT_LE(result.load(), 0) << "the call did not fail";
    EXPECT_LT(ended.load() - closing, 1000u) << "the call was not woken";
    EXPECT_EQ(LookupDevice(device), nullptr);
}

const unsigned char kImage[300] = {1, 2, 3};

INSTANTIATE_TEST_SUITE_P(
    Calls, CloseInFlightTest,
    ::testing::Values(InFlightCase{"Request", CMD_RESET,
                                   [](int d) { return ZREDU_Reset(d, 10000); }},
                      InFlightCase{"RequestWithoutTimeOut", CMD_RESET,
                                   [](int d) { return ZREDU_Reset(d, platform::kInfinite); }},
                      InFlightCase{"WhitelistReadBack", CMD_WHITELIST_GET,
                                   [](int d) {
                                       static unsigned long long cards[200];
                                       return ZREDU_GetWhitelist(d, cards, 10);
                                   }},
                      InFlightCase{"Upgrade", CMD_UPGRADE_FILE_BLOCK,
                                   [](int d) {
                                       return ZREDU_UpgradeStart(d, 1, 1, kImage, sizeof kImage, 0,
                                                                 10000);
                                   }}),
    [](const ::testing::TestParamInfo<InFlightCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(HostThreadsTest, TwoClosesOfOneStationCloseItOnce) {
    Deadline deadline(60);
    auto station = std::make_shared<sim::SimBaseStation>();
    for (int round = 0; round < 30; ++round) {
        const int device = OpenStation("double-close", station);
        ASSERT_NE(device, 0);
        std::atomic<int> go{0};
        std::array<int, 2> results{};
        std::vector<std::thread> closers;
        for (int i = 0; i < 2; ++i)
            closers.emplace_back([&, i] {
                while (go.load() == 0) std::this_thread::yield();
                results[static_cast<std::size_t>(i)] = ZREDU_CloseDevice(device);
            });
        go.store(1);
        for (std::thread& t : closers) t.join();
        EXPECT_EQ(results[0] + results[1], RES_OK) << "round " << round;  // one 1, one 0
        EXPECT_EQ(LookupDevice(device), nullptr);
    }
}

TEST_F(HostThreadsTest, OpensRequestsAndClosesBesideInitAndRelease) {
    Deadline deadline(90);
    auto station = std::make_shared<sim::SimBaseStation>();
    AttachSimCh9326("churn", station);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread host([&] {
        while (!stop.load()) {
            if (ZREDU_OpenDevice("churn") != RES_OK) continue;
            opened.fetch_add(1);
            const int device = NumberOf("churn");
            unsigned char major = 0, minor = 0;
            ZREDU_GetFirmwareVer(device, &major, &minor);
            ZREDU_CloseDevice(device);
        }
    });
    std::thread cycles([&] {
        while (!stop.load()) {
            ZREDU_Release();
            platform::SleepMs(5);
            ZREDU_Init();
            platform::SleepMs(40);
        }
    });
    platform::SleepMs(1500);
    stop.store(true);
    host.join();
    cycles.join();
    EXPECT_GT(opened.load(), 0);
    ZREDU_Init();
    EXPECT_EQ(ZREDU_Release(), RES_OK);
    EXPECT_EQ(DeviceCount, 0);
}

// ----------------------------------------------------------- the callback

TEST_F(HostThreadsTest, SettingTheCallbackWaitsForTheOneRunning) {
    Deadline deadline(30);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("set-callback", station);
    ASSERT_NE(device, 0);
    std::atomic<int> inside{0}, finished{0};
    OnEvent([&](int, int type, int) {
        if (type != EVENT_RAW_FRAME) return;
        inside.store(1);
        platform::SleepMs(300);
        finished.store(1);
    });
    station->Send(sim::UploadFrame(UPLOAD_RAW, {0x01, 0x02}));
    ASSERT_TRUE(Eventually([&] { return inside.load() == 1; }));
    ZREDU_SetCallbackAddr(nullptr);
    // The host may now free what its callback used.
    EXPECT_EQ(finished.load(), 1);
}

TEST_F(HostThreadsTest, SettingTheCallbackFromInsideItReturnsAtOnce) {
    Deadline deadline(30);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("set-inside", station);
    ASSERT_NE(device, 0);
    std::atomic<int> set{0};
    OnEvent([&](int, int type, int) {
        if (type != EVENT_RAW_FRAME || set.load() != 0) return;
        set.store(ZREDU_SetCallbackAddr(Dispatch) == RES_OK ? 1 : 2);
    });
    station->Send(sim::UploadFrame(UPLOAD_RAW, {0x01}));
    ASSERT_TRUE(Eventually([&] { return set.load() != 0; }));
    EXPECT_EQ(set.load(), 1);
}

// Station 2's answers come on the answer thread, station 1's hand raises on
// the monitor thread; each callback closes the other's station while the
// other thread is inside its own callback.  Neither close may wait for the
// other.
TEST_F(HostThreadsTest, CallbacksClosingEachOthersStationsNeverHang) {
    Deadline deadline(30);
    auto first = std::make_shared<sim::SimBaseStation>();
    auto second = std::make_shared<sim::SimBaseStation>();
    const int one = OpenStation("cross-1", first);
    const int two = OpenStation("cross-2", second);
    ASSERT_EQ(one, 1);
    ASSERT_EQ(two, 2);
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    std::atomic<int> arrived{0};
    std::atomic<int> closed_two{1000}, closed_one{1000};
    auto meet = [&] {
        arrived.fetch_add(1);
        const std::uint64_t until = platform::SteadyMs() + 2000;
        while (arrived.load() < 2 && platform::SteadyMs() < until) platform::SleepMs(1);
    };
    OnEvent([&](int device, int type, int) {
        if (device == two && type == EVENT_ANSWERS && closed_one.load() == 1000) {
            meet();
            closed_one.store(ZREDU_CloseDevice(one));
        } else if (device == one && type == EVENT_HANDS && closed_two.load() == 1000) {
            meet();
            closed_two.store(ZREDU_CloseDevice(two));
        }
    });
    second->Send(sim::AnswerUpload(2002, 0, 0x11));
    ASSERT_TRUE(Eventually([&] { return arrived.load() == 1; }));
    // The answer thread waits inside station 2's callback (station 1 comes
    // first in its passes), so only the monitor thread can deliver station
    // 1's hand raise.
    first->Send(sim::HandUpload(1001));
    ASSERT_TRUE(Eventually([&] { return closed_one.load() != 1000 && closed_two.load() != 1000; }));
    EXPECT_EQ(arrived.load(), 2);
    for (int result : {closed_one.load(), closed_two.load()})
        EXPECT_TRUE(result == RES_OK || result == ZREDU_ERR_IN_CALLBACK) << result;
    // At most one could wait for the other's visit to end.
    EXPECT_FALSE(closed_one.load() == RES_OK && closed_two.load() == RES_OK);
}

// The upgrade's progress comes on the host's own thread, inside the call.
TEST_F(HostThreadsTest, ClosingTheStationFromTheUpgradeProgressEndsTheUpgrade) {
    Deadline deadline(30);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("upgrade-close", station);
    ASSERT_NE(device, 0);
    std::atomic<int> closed{1000};
    OnEvent([&](int d, int type, int) {
        if (type == EVENT_UPGRADE_PROGRESS && closed.load() == 1000)
            closed.store(ZREDU_CloseDevice(d));
    });
    EXPECT_EQ(ZREDU_UpgradeStart(device, 1, 1, kImage, sizeof kImage, 0, 1000), RES_NO_DEVICE);
    EXPECT_EQ(closed.load(), RES_OK);
    EXPECT_EQ(LookupDevice(device), nullptr);
    // Only the block before the close went out.
    EXPECT_EQ(station->CountOf(CMD_UPGRADE_FILE_BLOCK), 1u);
    EXPECT_EQ(station->CountOf(CMD_UPGRADE_START), 0u);

    // The same through the programming commands.
    const int again = OpenStation("upgrade-close", station);
    ASSERT_NE(again, 0);
    closed.store(1000);
    EXPECT_EQ(ZREDU_Program_File(again, kImage, sizeof kImage, 1000), RES_NO_DEVICE);
    EXPECT_EQ(closed.load(), RES_OK);
    EXPECT_EQ(station->CountOf(CMD_PROGRAM_FILE), 1u);
}

TEST_F(HostThreadsTest, ReleaseFromTheUpgradeProgressIsRefused) {
    Deadline deadline(30);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("upgrade-release", station);
    ASSERT_NE(device, 0);
    std::atomic<int> released{1000};
    OnEvent([&](int, int type, int) {
        if (type == EVENT_UPGRADE_PROGRESS && released.load() == 1000)
            released.store(ZREDU_Release());
    });
    EXPECT_EQ(ZREDU_UpgradeStart(device, 1, 1, kImage, sizeof kImage, 0, 1000), RES_OK);
    EXPECT_EQ(released.load(), ZREDU_ERR_IN_CALLBACK);
    EXPECT_EQ(station->CountOf(CMD_UPGRADE_START), 1u);
}

}  // namespace

// ------------------------------------------------------ lifetimes of threads

// One thread opens a station and starts answers, another releases and
// initialises: no release waits for a thread that a start made meanwhile,
// and the last release leaves no delivery thread behind.
TEST_F(HostThreadsTest, ReleaseBesideOpensAndStartsEndsEveryThreadItWaitsFor) {
    Deadline deadline(60);
    constexpr int kHosts = 3;
    std::vector<std::shared_ptr<sim::SimBaseStation>> stations;
    for (int i = 0; i < kHosts; ++i) {
        stations.push_back(std::make_shared<sim::SimBaseStation>());
        AttachSimCh9326("release-start-" + std::to_string(i), stations.back());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> started{0}, releases{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHosts; ++i)
        hosts.emplace_back([&, i] {
            const std::string name = "release-start-" + std::to_string(i);
            while (!stop.load()) {
                if (ZREDU_OpenDevice(name.c_str()) != RES_OK) continue;
                const int device = NumberOf(name);
                if (ZREDU_SetWorkMode(device, 1, "2", 1000) == RES_OK &&
                    ZREDU_Start(device) == RES_OK)
                    started.fetch_add(1);
                ZREDU_CloseDevice(device);
            }
        });
    std::thread cycles([&] {
        while (!stop.load()) {
            ZREDU_Release();
            releases.fetch_add(1);
            ZREDU_Init();
            // Now and then long enough for an open and a start to get through.
            platform::SleepMs(releases.load() % 4 == 0 ? 60 : 1);
        }
    });
    platform::SleepMs(SoakMode() ? 20000 : 3000);
    stop.store(true);
    for (auto& host : hosts) host.join();
    cycles.join();
    EXPECT_GT(started.load(), 0);
    EXPECT_GT(releases.load(), 10);
    EXPECT_EQ(ZREDU_Release(), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    EXPECT_EQ(LiveMonitorThreads.load(), 0);
    EXPECT_EQ(DeviceCount, 0);
}

// The progress callback closes the upgraded station and opens another, which
// takes the freed number: the open either works or leaves nothing behind.
// Here it works: the new station answers requests and sends its hand raises,
// while the upgrade of the closed one ends with 0.
TEST_F(HostThreadsTest, AStationOpenedFromTheUpgradeProgressAfterItsCloseWorks) {
    Deadline deadline(30);
    auto upgraded = std::make_shared<sim::SimBaseStation>();
    auto next = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("upgrade-first", upgraded);
    ASSERT_EQ(device, 1);
    AttachSimCh9326("upgrade-next", next);
    std::atomic<int> closed{1000}, opened{1000};
    OnEvent([&](int d, int type, int) {
        if (type != EVENT_UPGRADE_PROGRESS || closed.load() != 1000) return;
        closed.store(ZREDU_CloseDevice(d));
        opened.store(ZREDU_OpenDevice("upgrade-next"));
    });
    EXPECT_EQ(ZREDU_UpgradeStart(device, 1, 1, kImage, sizeof kImage, 0, 1000), RES_NO_DEVICE);
    EXPECT_EQ(closed.load(), RES_OK);
    ASSERT_EQ(opened.load(), RES_OK);
    EXPECT_EQ(upgraded->CountOf(CMD_UPGRADE_START), 0u);

    ASSERT_EQ(NumberOf("upgrade-next"), 1);
    DeviceRecord* record = LookupDevice(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->RecvRunning.load(), 1);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(1, &major, &minor), RES_OK);
    next->Send(sim::HandUpload(4242));
    EXPECT_TRUE(EventLog::Get().WaitFor([](const std::vector<Event>& events) {
        for (const Event& e : events)
            if (e.device == 1 && e.type == EVENT_HANDS) return true;
        return false;
    }));
    EXPECT_EQ(ZREDU_CloseDevice(1), RES_OK);
}

// A close that comes while the read-back pauses after its last frame: the
// read-back ends with 0 (the station is gone), not with a failure.
TEST_F(HostThreadsTest, ACloseDuringTheReadBacksLastPauseGivesNoDevice) {
    Deadline deadline(30);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("readback-close", station);
    ASSERT_NE(device, 0);
    std::vector<std::uint64_t> cards(200);
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i] = 1000 + i;
    Bytes first;
    for (int f = 0; f < 3; ++f) {
        const Bytes frame = WhitelistFrame(
            std::vector<std::uint64_t>(cards.begin() + f * 50, cards.begin() + f * 50 + 50));
        first.insert(first.end(), frame.begin(), frame.end());
    }
    const Bytes last = WhitelistFrame(std::vector<std::uint64_t>(cards.begin() + 150, cards.end()));
    // Three frames at once (three pauses), the last one after them.
    station->SetHandler(CMD_WHITELIST_GET, [first, last](const Bytes&) {
        return std::vector<sim::Piece>{{first, 0, false}, {last, 700, false}};
    });
    std::vector<unsigned long long> out(200);
    auto read = std::async(std::launch::async,
                           [&] { return ZREDU_GetWhitelist(device, out.data(), 2); });
    ASSERT_TRUE(station->WaitForRequests(CMD_WHITELIST_GET, 1, 3000));
    platform::SleepMs(100);
    ASSERT_TRUE(Eventually([&] { return station->PendingBytes() == 0; }));
    // The last frame is taken the moment it has come; its pause lasts 200 ms.
    platform::SleepMs(50);
    EXPECT_EQ(ZREDU_CloseDevice(device), RES_OK);
    EXPECT_EQ(read.get(), RES_NO_DEVICE);
    EXPECT_EQ(out[199], cards[199]);
}

// An answer or hand-raise callback restarts the reading of its own station
// while a host thread stops and starts it: the call from inside is refused at
// once, so neither waits for the other.
TEST_F(HostThreadsTest, StartingTheHandledStationsReadingFromItsDeliveryIsRefused) {
    Deadline deadline(60);
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = OpenStation("restart-inside", station);
    ASSERT_NE(device, 0);
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    std::mutex lock;
    std::map<int, int> results;  // result -> how often
    OnEvent([&](int d, int type, int) {
        if (d != device || (type != EVENT_ANSWERS && type != EVENT_HANDS)) return;
        const int result = ZREDU_StartRecvData(d);
        std::lock_guard<std::mutex> guard(lock);
        ++results[result];
    });
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load()) {
            ZREDU_StopRecvData(device);
            ZREDU_StartRecvData(device);
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (std::uint64_t card = 1; std::chrono::steady_clock::now() < until; ++card) {
        station->Send(card % 2 == 0 ? sim::AnswerUpload(card, 0, 0x11) : sim::HandUpload(card));
        platform::SleepMs(1);
    }
    stop.store(true);
    host.join();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_GT(results[ZREDU_ERR_IN_CALLBACK], 0);
    EXPECT_EQ(results.size(), 1u);
}

// One host thread opens a station while another already asks the number it
// gets about a capability: the block is stored whole before it is read.
TEST_F(HostThreadsTest, CapabilityChecksBesideTheOpenThatStoresTheBlock) {
    Deadline deadline(60);
    auto station = std::make_shared<sim::SimBaseStation>();
    AttachSimCh9326("caps-open", station);
    std::atomic<bool> stop{false};
    std::atomic<int> offered{0};
    std::thread asker([&] {
        while (!stop.load())
            if (ZREDU_EnableWhitelist(1, 1, 20) == RES_OK) offered.fetch_add(1);
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(ZREDU_OpenDevice("caps-open"), RES_OK) << round;
        ASSERT_EQ(ZREDU_CloseDevice(1), RES_OK) << round;
    }
    ASSERT_EQ(ZREDU_OpenDevice("caps-open"), RES_OK);
    ASSERT_TRUE(Eventually([&] { return offered.load() > 0; }));
    stop.store(true);
    asker.join();
}
