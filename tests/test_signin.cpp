// Sign-in: the worker's polls and lists, the close handshake, one worker at
// a time, and the station the host named.
#include <chrono>
#include <cstring>
#include <deque>
#include <regex>
#include <thread>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;
using sim::Piece;

namespace {

// The third byte of a frame counts the bytes after it: 0x0C is 12, here the command 8B, two
// entries of five bytes and the checksum. Read big-endian, the entries are 0x0C = 12 and 0x159 =
// 345. The checksum brings the sum of all bytes to 0 modulo 256.
const char* const ListOf12And345 = "B1 00 0C 8B 00 00 00 00 0C 00 00 00 01 59 52";

long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Answers the polls with the queued frames, one per poll, then stays silent.
// The queue is shared with the handler, so it outlives a worker still polling.
class PollScript {
public:
    // The handler holds its own reference to the queue, not to this object, and locks it because a
    // poll may be handled while the test is queueing. Each frame is used once, in the order
    // queued. With none left the handler returns no pieces, which leaves the poll unanswered.
    void Attach(sim::SimBaseStation& station) {
        station.SetHandler(CMD_SIGN_IN_POLL, [queue = queue_](const Bytes&) {
            std::lock_guard<std::mutex> lock(queue->mutex);
            if (queue->answers.empty()) return std::vector<Piece>{};
            Bytes next = queue->answers.front();
            queue->answers.pop_front();
            return std::vector<Piece>{{next, 0}};
        });
    }
    void Queue(const std::string& hex) {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        queue_->answers.push_back(FromHex(hex));
    }

private:
    struct Answers {
        std::mutex mutex;
        std::deque<Bytes> answers;
    };
    std::shared_ptr<Answers> queue_ = std::make_shared<Answers>();
};

// One simulated station, opened as a device with every capability, whose polls are answered by the
// script. The record is looked up once in SetUp, so a test that closes the device should not rely
// on it afterwards.
class SignInTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        device = Open(station, "signin-1");
        record = LookupDevice(device);
        script.Attach(*station);
        // Forgetting what was sent so far makes request 0 the first frame the test itself causes,
        // which checks such as sent.at(0) rely on.
        station->ClearRecord();
    }
    void TearDown() override {
        // The worker has to end before the base class tears down and before the station and script
        // members go. Tests that never started one, such as CloseWhileIdle, come through here too,
        // so the call must accept having nothing to end.
        EndSignInWorker();
        LibraryTest::TearDown();
    }
    static int Open(std::shared_ptr<sim::SimBaseStation> st, const std::string& name) {
        return RegisterSimStation(name, std::move(st), Capabilities::Every);
    }
    // The commands after the close frame: none may be a poll.
    std::size_t PollsAfterClose() const {
        // Byte 3 of a request is its command. The flag stays set from the first close onwards, so
        // polls sent before it are not counted. The result is also 0 when no close was sent, so
        // the callers check separately that one was.
        const std::vector<Bytes> sent = station->Requests();
        std::size_t polls = 0;
        bool closed = false;
        for (const Bytes& r : sent) {
            if (r[3] == CMD_SIGN_IN_CLOSE) closed = true;
            if (closed && r[3] == CMD_SIGN_IN_POLL) ++polls;
        }
        return polls;
    }
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    PollScript script;
    int device = 0;
    DeviceRecord* record = nullptr;
};

// length is the number of cards in the list, not of characters in text, where each card is ten
// digits and a semicolon. Neither is looked at when delivered is false.
struct PollCase {
    const char* answer;
    bool delivered;
    int length;
    const char* text;
};

TEST_F(SignInTest, PollAnswersBecomeLists) {
    // The card count follows from the length byte but is limited by what arrived: 0x0C promises
    // (12 - 2) / 5 = 2 cards, yet with only seven bytes of entries one card is delivered. Bytes
    // left over after the last full entry are dropped.
    const std::vector<PollCase> cases = {
        {ListOf12And345, true, 2, "0000000012;0000000345;"},
        {"B1 00 02 FE 4F", false, 0, ""},                                 // nothing to deliver
        {"B1 00 02 8B C2", true, 0, ""},                                  // an empty list
        {"B1 00 09 8B 00 00 00 00 0C 00 00 AF", true, 1, "0000000012;"},  // (9 - 2) / 5 = 1
        {"B1 00 0C 8B 00 00 00 00 0C 00 00 AC", true, 1, "0000000012;"},  // L says 2, holds 1
        {"B1 00 07 8B 00 00 00 01 00 BC", true, 1, "0000000256;"},
        {"B1 00 0C 8B 00 00 00 00 0C 00 00 00 01 59 53", false, 0, ""},  // wrong checksum
        {"B1 00 09 8B 00 00 00 00 63 00 00 58", true, 1, "0000000099;"},
    };
    std::vector<const PollCase*> expected;
    // Six of the eight frames should give an event. Good frames follow both of the others, so one
    // delivered by mistake would shift the later events against the expected ones. The last list
    // also shows that the worker goes on after a wrong checksum.
    for (const PollCase& c : cases) {
        script.Queue(c.answer);
        if (c.delivered) expected.push_back(&c);
    }
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_SIGN_IN, expected.size()));
    const std::vector<Event> events = EventLog::Get().OfType(EVENT_SIGN_IN);
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].device, device) << expected[i]->answer;
        EXPECT_EQ(events[i].length, expected[i]->length) << expected[i]->answer;
        EXPECT_EQ(events[i].data, expected[i]->text) << expected[i]->answer;
    }
    // A plain sign-in must not raise the time-stamped event type as well.
    EXPECT_TRUE(EventLog::Get().OfType(EVENT_SIGN_IN_TIME).empty());
    const std::vector<Bytes> sent = station->Requests();
    EXPECT_EQ(sent.at(0), FromHex("A1 FF 02 89 D5"));
    EXPECT_EQ(sent.at(1), FromHex("A1 FF 02 8B D3"));
    // The worker reads the station itself: the receive thread is stopped.
    EXPECT_EQ(record->RecvRunning.load(), 0);
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
}

TEST_F(SignInTest, TimeStampedListsNeedNoCapabilityButTheCloseDoes) {
    // Clearing bit 0 takes away the capability that ZREDU_SignIn and ZREDU_SignInClose ask for,
    // while the time-stamped start below still succeeds on the same device. The cast is there
    // because ~0x01 is an int.
    record->UsageMask[0] = static_cast<std::uint8_t>(~0x01);
    EXPECT_EQ(ZREDU_SignIn(device, 500), ERR_UNSUPPORTED);
    EXPECT_TRUE(station->Requests().empty());

    script.Queue(ListOf12And345);
    ASSERT_EQ(ZREDU_SignInWithTimeStamp(device, 500), RES_OK);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_SIGN_IN_TIME));
    const Event e = EventLog::Get().OfType(EVENT_SIGN_IN_TIME).at(0);
    EXPECT_EQ(e.device, device);
    EXPECT_EQ(e.length, 2);
    // Only the first year is captured. It is compared with a tolerance of one, so a run across New
    // Year still passes.
    const std::regex form(
        "0000000012,(\\d{4})-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d;"
        "0000000345,\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d;");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(e.data, match, form)) << e.data;
    EXPECT_NEAR(std::stoi(match[1]), platform::GetLocalTime().year, 1);

    // Refused close: the worker goes on polling.
    const std::size_t polls = station->CountOf(CMD_SIGN_IN_POLL);
    EXPECT_EQ(ZREDU_SignInClose(device, 0), ERR_UNSUPPORTED);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_CLOSE), 0u);
    EXPECT_TRUE(station->WaitForRequests(CMD_SIGN_IN_POLL, polls + 1, 2000));
}

TEST_F(SignInTest, CloseWaitsForTheWorkerItselfThenReadsTheAnswer) {
    // Nothing is queued, so polls go unanswered and the close meets a worker that is waiting in a
    // read. The wait for the first poll makes sure the worker has really begun.
    ASSERT_EQ(ZREDU_SignInWithTimeStamp(device, 500), RES_OK);
    ASSERT_TRUE(station->WaitForRequests(CMD_SIGN_IN_POLL, 1, 2000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
    // The worker's read under way lasts at most 500 ms; the full 2 s of the
    // worker wait would mean the end was not seen.
    EXPECT_LT(MsSince(start), 1200);
    EXPECT_EQ(station->RequestsWith(CMD_SIGN_IN_CLOSE).at(0), FromHex("A1 FF 02 8A D4"));
    EXPECT_EQ(PollsAfterClose(), 0u);
    // Besides ending the worker, a successful close resets the time-stamp mode and starts the
    // receive thread, which was stopped while the worker read the station itself.
    EXPECT_EQ(SignInWithTime.load(), 0);
    EXPECT_EQ(record->RecvRunning.load(), 1);
    // The receive thread hands replies over again.
    EXPECT_EQ(ZREDU_EnableWhitelist(device, 1, 500), RES_OK);
}

TEST_F(SignInTest, ACloseWithAWrongAnswerCanBeRepeated) {
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    station->SetWrongChecksum(CMD_SIGN_IN_CLOSE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_SignInClose(device, 0), ERR_STATUS);
    EXPECT_LT(MsSince(start), 1200);
    // After a running sign-in, a bad answer to the close leaves the receive thread stopped. Only
    // the repeated close, answered correctly, starts it. CloseWhileIdle covers the other case,
    // where the thread was running before the close.
    EXPECT_EQ(record->RecvRunning.load(), 0);
    station->SetWrongChecksum(CMD_SIGN_IN_CLOSE, false);
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_CLOSE), 2u);
    EXPECT_EQ(record->RecvRunning.load(), 1);
}

TEST_F(SignInTest, CloseWhileIdle) {
    struct Case {
        const char* name;
        std::function<void(sim::SimBaseStation&)> setup;
        int result;
        long long at_least_ms, below_ms;
    };
    // The setups add up because all cases share one station: the wrong checksum is still set when
    // the station falls silent. A missing answer gives ERR_STATUS like a bad one, not ERR_TIMEOUT,
    // after about 2 s. The lower limit of 1990 leaves 10 ms for timer rounding.
    const std::vector<Case> cases = {
        {"answered", [](sim::SimBaseStation&) {}, RES_OK, 0, 400},
        {"wrong checksum", [](sim::SimBaseStation& s) { s.SetWrongChecksum(CMD_SIGN_IN_CLOSE); },
         ERR_STATUS, 0, 400},
        {"silent", [](sim::SimBaseStation& s) { s.SetSilent(CMD_SIGN_IN_CLOSE); }, ERR_STATUS, 1990,
         2700},
    };
    for (const Case& c : cases) {
        c.setup(*station);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZREDU_SignInClose(device, 0), c.result) << c.name;
        const long long took = MsSince(start);
        EXPECT_GE(took, c.at_least_ms) << c.name;
        EXPECT_LT(took, c.below_ms) << c.name;
        // Idle, the receive thread was running: it runs again whatever came.
        EXPECT_EQ(record->RecvRunning.load(), 1) << c.name;
    }
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_CLOSE), 3u);
}

TEST_F(SignInTest, AStartThatFailsChangesNothing) {
    EXPECT_EQ(ZREDU_SignIn(42, 500), RES_NO_DEVICE);
    EXPECT_EQ(ZREDU_SignInWithTimeStamp(42, 500), RES_NO_DEVICE);
    EXPECT_EQ(ZREDU_SignInClose(42, 0), RES_NO_DEVICE);
    // Here the station does receive the sign-in command, and the start fails on a nonzero status
    // or on 50 ms of silence. Either way the receive thread must be running afterwards and no poll
    // may have been sent.
    station->SetStatus(CMD_SIGN_IN, 1);
    EXPECT_EQ(ZREDU_SignIn(device, 500), ERR_STATUS);
    station->SetStatus(CMD_SIGN_IN, 0);
    station->SetSilent(CMD_SIGN_IN);
    EXPECT_EQ(ZREDU_SignInWithTimeStamp(device, 50), ERR_TIMEOUT);
    EXPECT_EQ(record->RecvRunning.load(), 1);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_POLL), 0u);
    // No worker was left claimed: a start now succeeds.
    station->SetSilent(CMD_SIGN_IN, false);
    EXPECT_EQ(ZREDU_SignIn(device, 500), RES_OK);
}

TEST_F(SignInTest, OneWorkerAtATimeAndARefusedStartSendsNothing) {
    auto second = std::make_shared<sim::SimBaseStation>();
    const int other = Open(second, "signin-2");
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN), 1u);
    // While a worker runs, a start on any device is refused before that
    // station is told to begin: it would sign in with nobody polling it.  It
    // times out, as a start whose answer is never handed over does, but at
    // once rather than after its time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_SignIn(device, 3000), ERR_TIMEOUT);
    EXPECT_EQ(ZREDU_SignInWithTimeStamp(other, 3000), ERR_TIMEOUT);
    EXPECT_EQ(ZREDU_SignIn(other, 3000), ERR_TIMEOUT);
    // The limit covers the three calls together, so not one of them can have waited out its own
    // 3000 ms.
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN), 1u);
    EXPECT_EQ(second->CountOf(CMD_SIGN_IN), 0u);
    EXPECT_EQ(LookupDevice(other)->RecvRunning.load(), 1);
    EXPECT_EQ(second->CountOf(CMD_SIGN_IN_POLL), 0u);
    // The refused starts must not disturb the worker that is already running, so the first station
    // has to see a further poll.
    const std::size_t polls = station->CountOf(CMD_SIGN_IN_POLL);
    EXPECT_TRUE(station->WaitForRequests(CMD_SIGN_IN_POLL, polls + 1, 2000));
}

TEST_F(SignInTest, AStartWhoseStationRefusesLeavesNothingClaimed) {
    station->SetStatus(CMD_SIGN_IN, 5);
    EXPECT_EQ(ZREDU_SignIn(device, 500), ERR_STATUS);
    station->SetStatus(CMD_SIGN_IN, 0);
    // This start can only succeed if the refused one gave up its claim on the single worker. The
    // poll then shows that a worker really runs.
    EXPECT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    EXPECT_TRUE(station->WaitForRequests(CMD_SIGN_IN_POLL, 1, 2000));
}

TEST_F(SignInTest, AWorkerThatCannotBeMadeLeavesNothingClaimed) {
    // The switch makes the creation of the worker fail. It is turned off right after the call so
    // that the second start gets a real worker.
    FailSignInWorker.store(true);
    EXPECT_EQ(ZREDU_SignIn(device, 500), ERR_UNSUPPORTED);
    FailSignInWorker.store(false);
    // The station is read as before, and nothing claims a worker: sign-in,
    // its close and the release all work.
    EXPECT_EQ(record->RecvRunning.load(), 1);
    EXPECT_EQ(SignInRunning.load(), 0);
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    EXPECT_TRUE(station->WaitForRequests(CMD_SIGN_IN_POLL, 1, 2000));
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
    Deadline deadline(10);
    EXPECT_EQ(ZREDU_Release(), RES_OK);
}

TEST_F(SignInTest, TheNamedStationIsPolledAndLabelsTheEvents) {
    auto second = std::make_shared<sim::SimBaseStation>();
    const int other = Open(second, "signin-2");  // opened last
    PollScript other_script;
    other_script.Attach(*second);
    // Had the worker gone to the station opened last, the event would carry card 99 instead of 12
    // and 345.
    other_script.Queue("B1 00 09 8B 00 00 00 00 63 00 00 58");
    script.Queue(ListOf12And345);
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_SIGN_IN));
    const Event e = EventLog::Get().OfType(EVENT_SIGN_IN).at(0);
    EXPECT_EQ(e.device, device);
    EXPECT_EQ(e.data, "0000000012;0000000345;");
    EXPECT_EQ(second->CountOf(CMD_SIGN_IN_POLL), 0u);
    EXPECT_EQ(LookupDevice(other)->RecvRunning.load(), 1);
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
    EXPECT_EQ(second->CountOf(CMD_SIGN_IN_CLOSE), 0u);
    EXPECT_EQ(EventLog::Get().OfType(EVENT_SIGN_IN).size(), 1u);
}

TEST_F(SignInTest, ListsOverASiliconLabsBridge) {
    auto bridged = std::make_shared<sim::SimBaseStation>();
    const int slab =
        RegisterSimStation("SIGNIN01", bridged, Capabilities::Every, Bridge::SiliconLabs);
    // A result of 0 would mean that the registration failed. The fixture's own station stays open
    // beside this one, so the check for its polls at the end shows that the worker kept to the
    // named device.
    ASSERT_NE(slab, 0);
    PollScript slab_script;
    slab_script.Attach(*bridged);
    slab_script.Queue(ListOf12And345);
    ASSERT_EQ(ZREDU_SignIn(slab, 500), RES_OK);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_SIGN_IN));
    const Event e = EventLog::Get().OfType(EVENT_SIGN_IN).at(0);
    EXPECT_EQ(e.device, slab);
    EXPECT_EQ(e.data, "0000000012;0000000345;");
    EXPECT_EQ(ZREDU_SignInClose(slab, 0), RES_OK);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_POLL), 0u);
}

// 1000 means that no list has come yet. The callback acts only while the value is still there, so
// the result of the first close is kept. This relies on the close never returning 1000.
std::atomic<int> CloseFromCallback{1000};

void ZREDU_CDECL ClosingCallback(int device, int type, int, const char*) {
    if (type == EVENT_SIGN_IN && CloseFromCallback.load() == 1000)
        CloseFromCallback.store(ZREDU_SignInClose(device, 0));
}

TEST_F(SignInTest, CloseFromInsideAListIsRefused) {
    CloseFromCallback.store(1000);
    ZREDU_SetCallbackAddr(ClosingCallback);
    script.Queue("B1 00 02 8B C2");
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    ASSERT_TRUE(Eventually([] { return CloseFromCallback.load() != 1000; }));
    // A close waits for the worker, and this callback runs inside the worker's delivery, so the
    // close would be waiting for itself. It is refused before a frame is sent, and the same call
    // then works from the test's own thread.
    EXPECT_EQ(CloseFromCallback.load(), ZREDU_ERR_IN_CALLBACK);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_CLOSE), 0u);
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
    EventLog::Get().Install();
}

TEST_F(SignInTest, EndingTheWorkerWaitsForIt) {
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    ASSERT_TRUE(station->WaitForRequests(CMD_SIGN_IN_POLL, 1, 2000));
    // Called directly, this does without ZREDU_SignInClose, which would also send the close frame
    // and restart the receive thread. The test therefore restarts that thread itself below.
    EndSignInWorker();
    const std::size_t polls = station->CountOf(CMD_SIGN_IN_POLL);
    EXPECT_EQ(SignInRunning.load(), 0);
    // Ended, not merely told to end: a new sign-in may start at once.
    ASSERT_EQ(StartRecvThread(device), RES_OK);
    EXPECT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    EXPECT_TRUE(station->WaitForRequests(CMD_SIGN_IN_POLL, polls + 1, 2000));
}

TEST_F(SignInTest, ClosingTheStationEndsItsWorker) {
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    ASSERT_TRUE(station->WaitForRequests(CMD_SIGN_IN_POLL, 1, 2000));
    ASSERT_EQ(ZREDU_CloseDevice(device), RES_OK);
    // Ended by the close itself, not later.
    EXPECT_EQ(SignInRunning.load(), 0);
    const std::size_t polls = station->CountOf(CMD_SIGN_IN_POLL);
    // The next station opened takes the number: it is not polled by the old
    // worker, its own sign-in starts, and its lists carry its own cards.
    auto second = std::make_shared<sim::SimBaseStation>();
    PollScript second_script;
    second_script.Attach(*second);
    second_script.Queue("B1 00 09 8B 00 00 00 00 63 00 00 58");
    EventLog::Get().Clear();
    const int other = Open(second, "signin-2");
    // The test depends on the number being reused, since that is how a leftover worker could reach
    // the new station. Card 99 was queued before the station was opened, so such a worker would
    // use up the frame and the new sign-in would get no list.
    ASSERT_EQ(other, device);
    platform::SleepMs(100);
    EXPECT_EQ(second->CountOf(CMD_SIGN_IN_POLL), 0u);
    EXPECT_TRUE(EventLog::Get().OfType(EVENT_SIGN_IN).empty());
    ASSERT_EQ(ZREDU_SignIn(other, 500), RES_OK);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_SIGN_IN));
    EXPECT_EQ(EventLog::Get().OfType(EVENT_SIGN_IN).at(0).data, "0000000099;");
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_POLL), polls);
    EXPECT_EQ(ZREDU_SignInClose(other, 0), RES_OK);
}

std::atomic<int> ClosedFromList{1000};

// Unlike ZREDU_SignInClose, closing the device is allowed from inside a list. It cannot wait for
// the worker it is running on, so the worker ends only after this callback has returned.
void ZREDU_CDECL ClosingStationCallback(int device, int type, int, const char*) {
    if (type == EVENT_SIGN_IN && ClosedFromList.load() == 1000)
        ClosedFromList.store(ZREDU_CloseDevice(device));
}

TEST_F(SignInTest, AListMayCloseItsOwnStation) {
    ClosedFromList.store(1000);
    ZREDU_SetCallbackAddr(ClosingStationCallback);
    script.Queue(ListOf12And345);
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    ASSERT_TRUE(Eventually([] { return ClosedFromList.load() != 1000; }));
    EXPECT_EQ(ClosedFromList.load(), RES_OK);
    EXPECT_EQ(LookupDevice(device), nullptr);
    // The worker ends once the list returns, and polls the closed station no
    // more.
    EXPECT_TRUE(Eventually([] { return SignInRunning.load() == 0; }));
    EndSignInWorker();
    const std::size_t polls = station->CountOf(CMD_SIGN_IN_POLL);
    platform::SleepMs(100);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_POLL), polls);
    EventLog::Get().Install();
}

std::atomic<int> SlowListsSeen{0};

// The counter goes up before the sleep, so the test can call the close while the worker is still
// in here. The 3 s have to stay longer than the 2 s for which the close waits.
void ZREDU_CDECL SlowListCallback(int, int type, int, const char*) {
    if (type != EVENT_SIGN_IN) return;
    SlowListsSeen.fetch_add(1);
    platform::SleepMs(3000);
}

TEST_F(SignInTest, TheCloseGoesOnAfterItsWaitWhenAListTakesLong) {
    SlowListsSeen.store(0);
    ZREDU_SetCallbackAddr(SlowListCallback);
    script.Queue(ListOf12And345);
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    ASSERT_TRUE(Eventually([] { return SlowListsSeen.load() == 1; }));
    // The worker is inside the host's list for 3 s; the close waits 2 s for
    // it, then tells the station all the same and reads its answer.
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
    EXPECT_EQ(station->CountOf(CMD_SIGN_IN_CLOSE), 1u);
    EXPECT_EQ(record->RecvRunning.load(), 1);
    // Once the list returns, the worker ends without another poll.
    EXPECT_TRUE(Eventually([] { return SignInRunning.load() == 0; }));
    // This is longer than the 500 ms a read by the worker may last, which gives a wrong further
    // poll time to show up.
    platform::SleepMs(1200);
    EXPECT_EQ(PollsAfterClose(), 0u);
    EXPECT_EQ(SlowListsSeen.load(), 1);
    EventLog::Get().Install();
}

}  // namespace
