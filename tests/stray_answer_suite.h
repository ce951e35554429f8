// Answers nothing is armed for: the answer a station may send to a frame
// that awaits none (the clock, the keep-alive), and a reply that comes after
// its request timed out.  The cases are the same over every transport; the
// bridge suite and the serial suite each instantiate them with their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace stray {

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;
using sim::Piece;
using Clock = std::chrono::steady_clock;

struct Attached {
    int device = 0;
    std::shared_ptr<sim::SimBaseStation> station;
};

// One way to reach a station.  What must outlive the station's use (a
// pseudo-terminal, say) goes to *keep.
struct Transport {
    const char* name;
    // A registered station with every capability, its receive side running.
    std::function<Attached(std::shared_ptr<void>* keep)> attach;
    // Makes `station` ready for ZREDU_OpenDevice; the name it opens by.
    std::function<std::string(std::shared_ptr<sim::SimBaseStation> station,
                              std::shared_ptr<void>* keep)>
        openable;
};

inline void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

inline double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

class StrayAnswerTest : public LibraryTest, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        keep_.emplace_back();
        const Attached a = GetParam().attach(&keep_.back());
        device = a.device;
        station = a.station;
        ASSERT_NE(device, 0);
        record = LookupDevice(device);
        ASSERT_NE(record, nullptr);
    }
    void TearDown() override {
        EndSignInWorker();
        EXPECT_EQ(EndDeliveryThreads(), RES_OK);
        KeepAliveIntervalMs = DefaultKeepAliveIntervalMs;
        StrayAnswerWaitMs = DefaultStrayAnswerWaitMs;
        LibraryTest::TearDown();
        keep_.clear();  // the transports go once no device uses them
    }

    // Opens `st` through the host's own open; its number, or 0.
    int Open(std::shared_ptr<sim::SimBaseStation> st) {
        keep_.emplace_back();
        const std::string name = GetParam().openable(std::move(st), &keep_.back());
        if (ZREDU_OpenDevice(name.c_str()) != RES_OK) return 0;
        for (int n = 1; n <= MaxDevices; ++n)
            if (DeviceRecord* r = LookupDevice(n);
                r != nullptr && (name == r->HidPath || name == r->ComName))
                return n;
        return 0;
    }

    int device = 0;
    std::shared_ptr<sim::SimBaseStation> station;
    DeviceRecord* record = nullptr;

private:
    std::vector<std::shared_ptr<void>> keep_;
};

// ------------------------------------------------ a request after the clock

struct ClockCase {
    const char* name;
    bool answered;  // the station answers the clock (refusing it)
};

// The wait for an answer to the clock is the station's, not the request's:
// a request with a time-out just above its station's answer time succeeds
// right after the clock, answered or not.  An answered clock ends the wait
// at its answer, which is dropped, never taken for the request's.
TEST_P(StrayAnswerTest, AShortRequestRightAfterTheClockHasItsWholeTimeOut) {
    Deadline deadline(60);
    const ClockCase cases[] = {{"silent clock", false}, {"answered clock", true}};
    station->SetDelay(CMD_HEARTBEAT, 20);
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        station->SetAnswered(CMD_UPDATE_TIME, c.answered);
        station->SetStatus(CMD_UPDATE_TIME, 5);
        station->SetDelay(CMD_UPDATE_TIME, 2);
        // A station that answers is given time for it on a loaded machine:
        // the wait ends at the answer, so the rounds stay short.
        StrayAnswerWaitMs = c.answered ? 1000 : DefaultStrayAnswerWaitMs;
        const auto start = Clock::now();
        for (int round = 0; round < 10; ++round) {
            ASSERT_EQ(ZREDU_UpdateTime(device, 0), RES_OK);
            EXPECT_EQ(ZREDU_HeartBeat(device, 45), RES_OK) << "round " << round;
        }
        if (c.answered) {
            EXPECT_LT(MsBetween(start, Clock::now()), 10 * 1000 / 2);
        }
    }
    EXPECT_EQ(station->CountOf(CMD_HEARTBEAT), 20u);
}

// An open sends the clock and then the attendance reset.  A station that
// answers the clock is sent the reset as soon as that answer is in; only a
// station that does not answer it costs the open the whole wait.
TEST_P(StrayAnswerTest, AnOpenWaitsForTheClocksAnswerNotForTheWholeWait) {
    Deadline deadline(60);
    struct Gap {
        std::mutex lock;
        Clock::time_point clock, next;
    };
    auto gapped = [](bool answered, std::shared_ptr<Gap> gap) {
        auto st = std::make_shared<sim::SimBaseStation>();
        st->SetHandler(CMD_UPDATE_TIME, [answered, gap](const Bytes&) {
            std::lock_guard<std::mutex> lock(gap->lock);
            gap->clock = Clock::now();
            return answered ? std::vector<Piece>{{sim::ReplyFrame(0), 0}} : std::vector<Piece>{};
        });
        st->SetHandler(CMD_ATT_ALL_INIT, [gap](const Bytes&) {
            std::lock_guard<std::mutex> lock(gap->lock);
            gap->next = Clock::now();
            return std::vector<Piece>{{sim::ReplyFrame(0), 0}};
        });
        return st;
    };
    // The least of a few opens of each kind: a loaded machine only adds.
    double silent = 1e9, answered_at_once = 1e9;
    for (int round = 0; round < 3; ++round) {
        for (const bool answered : {false, true}) {
            auto gap = std::make_shared<Gap>();
            const int opened = Open(gapped(answered, gap));
            ASSERT_NE(opened, 0);
            EXPECT_EQ(ZREDU_CloseDevice(opened), RES_OK);
            std::lock_guard<std::mutex> lock(gap->lock);
            double& least = answered ? answered_at_once : silent;
            least = std::min(least, MsBetween(gap->clock, gap->next));
        }
    }
    // Silent: the whole wait (whole milliseconds of a steady clock).
    EXPECT_GE(silent, DefaultStrayAnswerWaitMs - 2.0);
    EXPECT_LT(answered_at_once * 2, silent)
        << "answered " << answered_at_once << " ms, silent " << silent << " ms";
}

// --------------------------------------------- direct reads after the clock

struct DirectReadCase {
    const char* name;
    // The clock's answer is read by the receive side before the direct read
    // stops it (true), or comes once the direct read reads the port itself.
    bool before_the_stop;
    // The read under test and what it must give.
    std::function<void(int device, sim::SimBaseStation& station)> read;
};

// The clock's answer, when it comes after the stop, comes this long after
// the clock (a stop takes less), and the read's own answer this long after
// its request: so the clock's comes first, whenever the request goes out.
constexpr std::uint32_t kLateClockAnswerMs = 60;
constexpr std::uint32_t kOwnAnswerMs = 200;

void ReadBackLosesNothing(int device, sim::SimBaseStation& station) {
    station.SetHandler(CMD_WHITELIST_GET, [](const Bytes&) {
        return std::vector<Piece>{{WhitelistFrame({12, 345}), kOwnAnswerMs}};
    });
    unsigned long long out[201];
    std::fill(std::begin(out), std::end(out), 0xA5A5ull);
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
    EXPECT_EQ(out[0], 12u);
    EXPECT_EQ(out[1], 345u);
    EXPECT_EQ(out[2], 0xA5A5ull);
}

void CloseJudgesItsOwnAnswer(int device, sim::SimBaseStation& station) {
    // The close's own answer has a wrong checksum: the clock's must not pass
    // for it.
    station.SetDelay(CMD_SIGN_IN_CLOSE, kOwnAnswerMs);
    station.SetWrongChecksum(CMD_SIGN_IN_CLOSE);
    EXPECT_EQ(ZREDU_SignInClose(device, 0), ERR_STATUS);
    EXPECT_EQ(station.CountOf(CMD_SIGN_IN_CLOSE), 1u);
    station.SetWrongChecksum(CMD_SIGN_IN_CLOSE, false);
}

TEST_P(StrayAnswerTest, DirectReadsRightAfterAnAnsweredClockTakeOnlyTheirOwnFrames) {
    Deadline deadline(60);
    const DirectReadCase cases[] = {
        {"read-back, the clock answered after the stop", false, ReadBackLosesNothing},
        {"sign-in close, the clock answered after the stop", false, CloseJudgesItsOwnAnswer},
        {"read-back, the clock answered before the stop", true, ReadBackLosesNothing},
    };
    // Time enough for the clock's answer on a loaded machine; the wait ends
    // when it is in.
    StrayAnswerWaitMs = 1000;
    station->SetAnswered(CMD_UPDATE_TIME);
    for (const DirectReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        station->SetDelay(CMD_UPDATE_TIME, c.before_the_stop ? 0 : kLateClockAnswerMs);
        const std::uint64_t strays = record->StrayFrames.load();
        ASSERT_EQ(ZREDU_UpdateTime(device, 0), RES_OK);
        if (c.before_the_stop) {
            // The receive side has dropped it.
            ASSERT_TRUE(Eventually([&] { return record->StrayFrames.load() > strays; }));
        }
        c.read(device, *station);
        EXPECT_EQ(record->RecvRunning.load(), 1);
    }
}

// ------------------------------------------------ sign-in beside keep-alives

TEST_P(StrayAnswerTest, SignInListsBesideAnsweredKeepAlivesAreAllDelivered) {
    Deadline deadline(60);
    constexpr int kLists = 12;
    auto lists = std::make_shared<std::vector<Bytes>>();
    for (int i = 0; i < kLists; ++i) {
        Bytes list{0xB1, 0x00, 0x07, CMD_SIGN_IN_POLL};
        for (int b = 4; b >= 0; --b)
            list.push_back(
                static_cast<std::uint8_t>(static_cast<std::uint64_t>(1000 + i) >> (8 * b)));
        lists->push_back(sim::WithChecksum(list));
    }
    auto next = std::make_shared<std::atomic<int>>(0);
    station->SetHandler(CMD_SIGN_IN_POLL, [lists, next](const Bytes&) {
        const int i = next->fetch_add(1);
        if (i >= kLists) return std::vector<Piece>{};
        return std::vector<Piece>{{(*lists)[static_cast<std::size_t>(i)], 0}};
    });
    station->SetAnswered(CMD_KEEPALIVE);
    station->SetDelay(CMD_KEEPALIVE, 3);
    StrayAnswerWaitMs = 1000;
    KeepAliveIntervalMs = 15;
    ASSERT_EQ(StartAnswerThread(), RES_OK);

    ASSERT_EQ(ZREDU_SignIn(device, 1000), RES_OK);
    const std::size_t keepalives = station->CountOf(CMD_KEEPALIVE);
    EventLog::Get().WaitForType(EVENT_SIGN_IN, kLists, 10000);
    // Keep-alives went out between the polls, and were answered there.
    EXPECT_GE(station->CountOf(CMD_KEEPALIVE), keepalives + 3);
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
    const std::vector<Event> events = EventLog::Get().OfType(EVENT_SIGN_IN);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kLists));
    for (int i = 0; i < kLists; ++i) {
        EXPECT_EQ(events[static_cast<std::size_t>(i)].length, 1) << i;
        EXPECT_EQ(events[static_cast<std::size_t>(i)].data,
                  "000000" + std::to_string(1000 + i) + ";")
            << i;
    }
}

// ------------------------------------------------------------ late replies

// A reply later than its request's time-out, but within the short wait that
// follows, is dropped: the next request on the station, made on another host
// thread, gets its own answer.  (A reply later than that wait can still be
// taken for the next request's: there is no request number to tell.)
TEST_P(StrayAnswerTest, AReplyAfterItsRequestTimedOutNeverCompletesTheNext) {
    Deadline deadline(60);
    StrayAnswerWaitMs = 1000;  // the late replies come well within it
    station->SetStatus(CMD_ABOUT, CMD_ABOUT);
    station->SetPayload(CMD_ABOUT, Bytes{'V', 'O', 'R', 'L', 'A', 'N'});
    station->SetDelay(CMD_ABOUT, 40);
    station->SetStatus(CMD_QUERY_READER_ID, CMD_QUERY_READER_ID);
    station->SetPayload(CMD_QUERY_READER_ID, Bytes{0x12, 0x34});
    constexpr int kRounds = 10;
    // Each query follows a timed-out about at once, on the other thread.
    std::mutex lock;
    std::condition_variable turn;
    int timed_out = 0, queried = 0;
    std::thread queries([&] {
        for (int i = 0; i < kRounds; ++i) {
            {
                std::unique_lock<std::mutex> g(lock);
                turn.wait(g, [&] { return timed_out > i; });
            }
            int id = 0;
            EXPECT_EQ(ZREDU_QueryReaderID(device, &id, 2000), RES_OK) << "query " << i;
            EXPECT_EQ(id, 0x1234) << "query " << i;
            {
                std::lock_guard<std::mutex> g(lock);
                ++queried;
            }
            turn.notify_all();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        char text[16] = {};
        EXPECT_EQ(ZREDU_About(device, text, sizeof text, 10), ERR_TIMEOUT) << "about " << i;
        {
            std::lock_guard<std::mutex> g(lock);
            ++timed_out;
        }
        turn.notify_all();
        std::unique_lock<std::mutex> g(lock);
        turn.wait(g, [&] { return queried > i; });
    }
    queries.join();
    EXPECT_EQ(station->CountOf(CMD_ABOUT), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(station->CountOf(CMD_QUERY_READER_ID), static_cast<std::size_t>(kRounds));
}

}  // namespace stray
