// Faults injected through the simulated station: stations that vanish, line
// noise, replies that come late, twice or wrong, stations coming and going
// while answers flow, and callbacks that block or try to stop their own
// thread.  Every test runs under a deadline; ASan and TSan builds add the
// leak and race checks.  VORLANIC_SOAK=1 runs the same tests bigger and
// longer, by hand.
#include <future>
#include <map>
#include <random>
#include <thread>

#include "fuzz/stream_model.h"
#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// One simulated CH9326 station registered with its receive thread running.
struct Station {
    std::shared_ptr<sim::SimBaseStation> sim = std::make_shared<sim::SimBaseStation>();
    int device = 0;
    DeviceRecord* record = nullptr;

    // Registers the station directly instead of calling ZREDU_OpenDevice, so none of the open's
    // requests are sent and a test's own requests are the first the station sees. It returns false
    // when no entry was made or the receive thread did not start.
    bool Attach(const std::string& path) {
        const platform::Handle handle = OpenSimCh9326(path, sim);
        device = RegisterDevice(TransportHid, handle, HidLibrary::Ch9326);
        record = LookupDevice(device);
        return record != nullptr && StartRecvThread(device) == RES_OK;
    }
    Bytes Answers() const {
        // The receive thread appends to the buffer while a test reads it, so the copy is made
        // under the device mutex. A station that has not sent an answer may have no buffer yet,
        // which counts as empty.
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        if (!record->AnswerBuf) return {};
        return Bytes(record->AnswerBuf.get(), record->AnswerBuf.get() + record->AnswerLen);
    }
    Bytes Hands() const {
        // Same lock and same empty case as for the answers; hand raises are kept in a buffer of
        // their own.
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        if (!record->HandBuf) return {};
        return Bytes(record->HandBuf.get(), record->HandBuf.get() + record->HandLen);
    }
    // Everything sent so far has been read and the cycle that read it has
    // ended (the next read has begun).
    bool Drained() const {
        // A split piece takes a read (5 ms) of its own: a soak's backlog is long.
        if (!Eventually([&] { return sim->PendingBytes() == 0; }, SoakMode() ? 120000 : 3000))
            return false;
        // The read count is taken only after the pending bytes reached zero. Taken earlier, the
        // read that fetches the last bytes could raise it, and the test would look at the buffers
        // before those bytes were routed.
        const std::size_t reads = sim->Reads();
        return Eventually([&] { return sim->Reads() > reads; });
    }
};

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class FaultTest : public LibraryTest {
protected:
    // As a member of the fixture the deadline is built before SetUp and destroyed after TearDown,
    // so a hang in either of them is covered too.
    Deadline deadline{SoakMode() ? 600 : 60};
};

// ------------------------------------------------------- vanishing stations

TEST_F(FaultTest, StationVanishingMidFrameKeepsTheWholeRecordsBeforeIt) {
    Station s;
    ASSERT_TRUE(s.Attach("vanish-frame"));
    // 0x20C00005 is (1 << 29) | (3 << 22) | 5, the same value that kMarkAC spells out further
    // down.
    const Bytes a1 = sim::AnswerUpload(1, 0, 0x20C00005), a2 = sim::AnswerUpload(2, 0, 0x20C00005);
    const Bytes a3 = sim::AnswerUpload(3, 0, 0x20C00005);
    // Two whole frames and the first nine bytes of a third. The receive thread has to hold the
    // piece back as an unfinished frame, and the loss must not turn it into a record.
    s.sim->Send(Join({a1, a2, Bytes(a3.begin(), a3.begin() + 9)}));
    ASSERT_TRUE(s.Drained());
    s.sim->Vanish();
    // The receive thread clears Connected when it notices the loss, so the buffers are checked
    // only after that.
    ASSERT_TRUE(Eventually([&] { return s.record->Connected.load() == 0; }));
    EXPECT_EQ(s.Answers(), Join({a1, a2}));
    // The ended thread is stopped at once; a command can no longer be written.
    EXPECT_EQ(ZREDU_StopRecvData(s.device), RES_OK);
    unsigned char major = 0, minor = 0;
    EXPECT_LE(ZREDU_GetFirmwareVer(s.device, &major, &minor), 0);
}

// A request awaiting its answer when the station vanishes ends at once with
// ERR_FAILED, as the requests made after the loss do, whatever its time-out
// (none at all included).
struct VanishCase {
    const char* name;
    Bridge bridge;
    std::uint32_t timeout_ms;
};
// GoogleTest finds this by its name and prints the case name in failure messages instead of the
// bytes of the struct.
void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class VanishMidExchangeTest : public FaultTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishMidExchangeTest, TheRequestAwaitingItsAnswerEndsAtOnce) {
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = RegisterSimStation("vanish-exchange", station, Capabilities::Default,
                                          GetParam().bridge);
    ASSERT_NE(device, 0);
    DeviceRecord* record = LookupDevice(device);
    station->SetSilent(CMD_RESET);
    // The request blocks until it is answered or the station is lost, so it runs on a thread of
    // its own while the test removes the station.
    auto call = std::async(std::launch::async,
                           [&] { return ZREDU_Reset(device, GetParam().timeout_ms); });
    // The station may vanish only after the request has reached it. Any earlier, the write itself
    // would fail and the wait for the reply would not be tested.
    ASSERT_TRUE(station->WaitForRequests(CMD_RESET, 1, 3000));
    const auto lost = std::chrono::steady_clock::now();
    station->Vanish();
    // Three seconds is well below the 8000 ms time-out, so a request that ends in time was ended
    // by the loss.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(2000));
    // ERR_FAILED and not ERR_TIMEOUT, so a host can tell a lost station from a slow one.
    EXPECT_EQ(call.get(), ERR_FAILED);
    EXPECT_EQ(record->Connected.load(), 0);
    EXPECT_EQ(record->AwaitingReply.load(), 0);
    // The next request ends the same way, at once.
    EXPECT_EQ(ZREDU_Reset(device, GetParam().timeout_ms), ERR_FAILED);
}

// Both bridges run with a time-out and without one. With kInfinite nothing but the loss can end
// the wait.
INSTANTIATE_TEST_SUITE_P(
    Faults, VanishMidExchangeTest,
    ::testing::Values(VanishCase{"Ch9326", Bridge::Ch9326, 8000},
                      VanishCase{"Ch9326NoTimeOut", Bridge::Ch9326, platform::kInfinite},
                      VanishCase{"SiliconLabs", Bridge::SiliconLabs, 8000},
                      VanishCase{"SiliconLabsNoTimeOut", Bridge::SiliconLabs, platform::kInfinite}),
    [](const auto& info) { return std::string(info.param.name); });

std::atomic<int> g_progress_events{0};
std::shared_ptr<sim::SimBaseStation> g_vanish_after_third;

// fetch_add returns the count before the addition, so 2 means the third progress event, and the
// station vanishes exactly once. It happens inside the callback, before the upgrade can write its
// fourth block.
void ZREDU_CDECL VanishOnThirdBlock(int, int type, int, const char*) {
    if (type == EVENT_UPGRADE_PROGRESS && g_progress_events.fetch_add(1) == 2)
        g_vanish_after_third->Vanish();
}

TEST_F(FaultTest, StationVanishingMidUpgradeEndsItWithTheFailedWrite) {
    Station s;
    ASSERT_TRUE(s.Attach("vanish-upgrade"));
    g_vanish_after_third = s.sim;
    ZREDU_SetCallbackAddr(VanishOnThirdBlock);
    // 1280 bytes in ten blocks makes 128 bytes a block.
    const Bytes image(1280, 0x5A);  // ten blocks
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_UpgradeStart(s.device, 0x0102, 1, image.data(), static_cast<int>(image.size()),
                                 0, 500),
              -1);
    // The limit lies under the 500 passed to the upgrade, so the fourth block must end with its
    // failed write and not with a wait for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(g_progress_events.load(), 3);
    // Three blocks reached the station and three progress events were raised. The upgrade stops
    // there, so CMD_UPGRADE_START is not sent for an incomplete image.
    EXPECT_EQ(s.sim->CountOf(CMD_UPGRADE_FILE_BLOCK), 3u);
    EXPECT_EQ(s.sim->CountOf(CMD_UPGRADE_START), 0u);
    // The log's callback is put back before the pointer is dropped, so VanishOnThirdBlock is no
    // longer installed when its station is let go.
    EventLog::Get().Install();
    g_vanish_after_third.reset();
}

// ------------------------------------------------- noise between frames

struct NoiseCase {
    const char* name;
    const char* noise;                  // sent between the first and second answer
    std::vector<std::uint64_t> arrive;  // cards of the answers that reach AnswerBuf
};

class NoiseTest : public FaultTest, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(NoiseTest, NoiseCostsOnlyTheFramesAStrayHeadSwallows) {
    Station s;
    ASSERT_TRUE(s.Attach("noise"));
    const std::vector<Bytes> answers = {sim::AnswerUpload(1, 0, 0x20C00005),
                                        sim::AnswerUpload(2, 0, 0x20C00005),
                                        sim::AnswerUpload(3, 0, 0x20C00005)};
    const Bytes stream = Join({answers[0], FromHex(GetParam().noise), answers[1], answers[2]});
    // Every byte in a read of its own, then all of it in one read: the
    // boundaries must not matter.
    std::vector<std::size_t> every_byte;
    // Cuts after byte 1, 2 and so on up to the last but one, which leaves pieces of a single byte.
    for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
    for (const bool split : {true, false}) {
        if (split)
            s.sim->SendSplit(stream, every_byte);
        else
            s.sim->Send(stream);
        // A tail of one sequence is held back with the next: flush it with
        // enough clean bytes for the longest frame a stray head can claim.
        s.sim->Send(Bytes(258, 0x00));
        ASSERT_TRUE(s.Drained());
        // The buffer must hold exactly the frames of the surviving answers, in order. An extra
        // record made out of noise would fail the comparison as well as a missing one.
        Bytes expected;
        for (std::uint64_t card : GetParam().arrive) {
            const Bytes a = sim::AnswerUpload(card, 0, 0x20C00005);
            expected.insert(expected.end(), a.begin(), a.end());
        }
        EXPECT_EQ(s.Answers(), expected) << (split ? "byte by byte" : "one read");
        // The same as the stream's own frames say.
        Bytes with_tail = stream;
        // The stream model gets the same bytes including the tail. It checks the table itself: if
        // a row's list of cards were wrong, the model would disagree with it.
        with_tail.insert(with_tail.end(), 258, 0x00);
        EXPECT_EQ(
            streammodel::RouteAll(streammodel::CutAll(with_tail.data(), with_tail.size())).answers,
            expected);
        // The second pass expects the same bytes again, without those of the first. Stopping and
        // starting the receive thread therefore has to leave an empty answer buffer and no
        // half-read frame.
        ASSERT_EQ(ZREDU_StopRecvData(s.device), RES_OK);
        ASSERT_EQ(ZREDU_StartRecvData(s.device), RES_OK);
    }
}

// A head claims three bytes plus its length byte. B1 00 02 00 4D is complete in itself and costs
// nothing. B1 00 0F takes 15 bytes of the second answer and leaves the third whole, while B1 00 14
// takes 20 and reaches into the third. B1 00 FF claims 3 + 255 = 258 bytes, which is why the tail
// of zeros has that length.
INSTANTIATE_TEST_SUITE_P(
    Faults, NoiseTest,
    ::testing::Values(NoiseCase{"BytesWithoutHead", "00 11 22 33 FE 80 61", {1, 2, 3}},
                      NoiseCase{"EmptyFrame", "B1 00 00", {1, 2, 3}},
                      NoiseCase{"ShortReply", "B1 00 02 00 4D", {1, 2, 3}},
                      // A stray head whose length byte takes the next answer's head.
                      NoiseCase{"LoneStrayHead", "B1", {1, 3}},
                      NoiseCase{"StrayHeadSwallowingOneAnswer", "B1 00 0F", {1, 3}},
                      NoiseCase{"StrayHeadSwallowingTwo", "B1 00 14", {1}},
                      NoiseCase{"StrayHeadLongerThanTheRest", "B1 00 FF", {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------- replies late, twice or wrong

TEST_F(FaultTest, LateReplyWhileNothingWaitsIsDroppedNotGivenToTheNextCommand) {
    Station s;
    ASSERT_TRUE(s.Attach("late"));
    s.sim->SetDelay(CMD_GET_FIRMWARE_VER, 700);  // the command waits 500 ms
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(s.device, &major, &minor), ERR_TIMEOUT);
    // The late reply has to be read while no request is armed. If the next command were sent
    // first, the old reply would complete it.
    ASSERT_TRUE(s.Drained());
    EXPECT_EQ(s.record->AwaitingReply.load(), 0);
    s.sim->SetDelay(CMD_GET_FIRMWARE_VER, 0);
    // A new version number tells the fresh reply from the late one.
    s.sim->SetFirmware(7, 9);
    EXPECT_EQ(ZREDU_GetFirmwareVer(s.device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 9);
}

TEST_F(FaultTest, ReplyThatComesTwiceServesOneCommandOnly) {
    Station s;
    ASSERT_TRUE(s.Attach("twice"));
    s.sim->SetHandler(CMD_GET_FIRMWARE_VER, [](const Bytes&) {
        const Bytes reply = sim::ReplyFrame(0, {2, 1});
        // The station answers one request with the same frame twice. The first copy completes the
        // command and the second finds nothing waiting.
        return std::vector<sim::Piece>{{reply, 0, false}, {reply, 0, true}};
    });
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(s.device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 2);
    // The second copy must be read before the next command is armed, because replies are not
    // matched to commands. The version then changes from 2.1 to 4.0, so a copy that had been kept
    // would show as major 2.
    ASSERT_TRUE(s.Drained());
    s.sim->ClearHandler(CMD_GET_FIRMWARE_VER);
    s.sim->SetFirmware(4, 0);
    EXPECT_EQ(ZREDU_GetFirmwareVer(s.device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 0);
}

struct WrongReplyCase {
    const char* name;
    const char* reply;  // what the station sends for the firmware request
    int result;
};

class WrongReplyTest : public FaultTest, public ::testing::WithParamInterface<WrongReplyCase> {};

TEST_P(WrongReplyTest, ReplyMeantForAnotherCommandIsJudgedAndRefused) {
    Station s;
    ASSERT_TRUE(s.Attach("wrong"));
    const Bytes reply = FromHex(GetParam().reply);
    // Captured by value, so the handler keeps its own copy of the reply on whichever thread the
    // station calls it.
    s.sim->SetHandler(CMD_GET_FIRMWARE_VER, [reply](const Bytes&) {
        return std::vector<sim::Piece>{{reply, 0, false}};
    });
    // 0xEE is a mark that no reply in the table carries, so an output written by mistake would
    // show.
    unsigned char major = 0xEE, minor = 0xEE;
    EXPECT_EQ(ZREDU_GetFirmwareVer(s.device, &major, &minor), GetParam().result);
    EXPECT_EQ(major, 0xEE);  // nothing is read from a refused reply
    EXPECT_EQ(minor, 0xEE);
}

// StatusOnly and RefusedStatus have right checksums, for example B1 + 02 + 05 + 48 = 100, so they
// fail on length and on status. With length 0 a frame ends after its third byte, so in EmptyFrame
// the 4F lies outside it and the sum stays B1. BadChecksum would need 48 as its last byte.
INSTANTIATE_TEST_SUITE_P(Faults, WrongReplyTest,
                         ::testing::Values(
                             // The status-only reply of a setting command: too short for a version.
                             WrongReplyCase{"StatusOnly", "B1 00 02 00 4D", ERR_STATUS},
                             WrongReplyCase{"RefusedStatus", "B1 00 02 05 48", ERR_STATUS},
                             WrongReplyCase{"EmptyFrame", "B1 00 00 4F", ERR_CHECKSUM},
                             WrongReplyCase{"BadChecksum", "B1 00 04 00 02 01 00", ERR_CHECKSUM},
                             // An upload kind the station does not define is a reply too.
                             WrongReplyCase{"UnknownUploadKind", "B1 00 04 80 63 00 68",
                                            ERR_STATUS}),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------- stations coming and going, answers flowing

TEST_F(FaultTest, StationsComingAndGoingLoseNoAnswerOfThoseThatStay) {
    // In a soak 50 kept and 50 changing stations add up to 100, as many as the device table takes.
    const int kept_count = SoakMode() ? 50 : 10, churn_count = SoakMode() ? 50 : 10;
    const int rounds = SoakMode() ? 2000 : 50, per_round = 5;
    std::vector<Station> kept(static_cast<std::size_t>(kept_count));
    for (int i = 0; i < kept_count; ++i)
        ASSERT_TRUE(kept[static_cast<std::size_t>(i)].Attach("kept-" + std::to_string(i)));

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::vector<std::unique_ptr<Station>> coming(static_cast<std::size_t>(churn_count));
        int generation = 0;
        while (!stop.load()) {
            for (int i = 0; i < churn_count; ++i) {
                auto s = std::make_unique<Station>();
                // The generation is part of the path, so a path is not used again in a later
                // round. A station that cannot be attached leaves its slot empty, and the loop
                // below skips it.
                if (!s->Attach("churn-" + std::to_string(generation) + "-" + std::to_string(i)))
                    continue;
                s->sim->Send(sim::AnswerUpload(static_cast<std::uint64_t>(i), 0, 0x20C00005));
                coming[static_cast<std::size_t>(i)] = std::move(s);
            }
            for (auto& s : coming) {
                // The device is unregistered before its Station is destroyed, so the simulated
                // station lives until its entry is gone. The upload sent just before may still be
                // on its way, which makes the removal meet a busy receive thread.
                if (s) UnregisterDevice(s->device);
                s.reset();
            }
            ++generation;
        }
    });

    // The fixed seed gives the same sequence of cuts in each run.
    std::mt19937 random(11);
    std::vector<Bytes> sent(kept.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < kept.size(); ++i) {
            std::vector<Bytes> uploads;
            for (int k = 0; k < per_round; ++k) {
                // Each station has 100000 card numbers to itself. The longest run uses 2000 * 5 =
                // 10000 of them, so an answer that ended up at the wrong station could be
                // recognised.
                const auto card = static_cast<std::uint64_t>(i * 100000 + round * per_round + k);
                uploads.push_back(k % 2 ? sim::HandUpload(card)
                                        : sim::AnswerUpload(card, 0, 0x20C00005));
                // With five uploads a round, k = 0, 2 and 4 are answers and k = 1 and 3 are hand
                // raises. Only the answers are remembered byte for byte.
                if (k % 2 == 0)
                    sent[i].insert(sent[i].end(), uploads.back().begin(), uploads.back().end());
            }
            const Bytes all = Join(uploads);
            // The round's five frames go out in two pieces cut at a random place, so frames often
            // arrive in halves.
            kept[i].sim->SendSplit(all, {random() % all.size() + 1});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    churn.join();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_TRUE(kept[i].Drained());
        // No delivery thread runs in this test, so the buffer still holds the answers of all
        // rounds and can be compared byte by byte, order included.
        EXPECT_EQ(kept[i].Answers(), sent[i]) << "station " << i;
        // Two hand raises a round at 18 bytes each: 50 rounds give 1800 bytes.
        EXPECT_EQ(kept[i].Hands().size(), static_cast<std::size_t>(rounds * (per_round / 2)) * 18);
        EXPECT_EQ(kept[i].record->DroppedUploads.load(), 0u);
    }
}

// ------------------------------------------------------ callbacks that misbehave

std::atomic<int> g_block_ms{0};
std::atomic<int> g_stop_result{1};
// Stays at -1 until the callback has run. It is stored after the result, so a test that sees it
// change can also read g_stop_result.
std::atomic<long long> g_stop_took_ms{-1};

// Raw frames are delivered on the station's own receive thread, so sleeping here holds up the
// reading of that station.
void ZREDU_CDECL BlockingCallback(int, int type, int, const char*) {
    if (type == EVENT_RAW_FRAME)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_block_ms.load()));
}

// Measures how long the stop takes. If it waited for the receive thread to end, it would wait for
// the thread it runs on.
void ZREDU_CDECL StoppingCallback(int device, int type, int, const char*) {
    if (type != EVENT_RAW_FRAME) return;
    const auto start = std::chrono::steady_clock::now();
    g_stop_result.store(ZREDU_StopRecvData(device));
    g_stop_took_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
}

TEST_F(FaultTest, CallbackBlockingForASecondHoldsUpOnlyItsOwnStation) {
    Station slow, other;
    ASSERT_TRUE(slow.Attach("slow"));
    ASSERT_TRUE(other.Attach("other"));
    g_block_ms.store(1000);
    ZREDU_SetCallbackAddr(BlockingCallback);
    const auto start = std::chrono::steady_clock::now();
    // The callback for this frame sleeps for 1000 ms. Both answers are sent within the first 100
    // ms or so, while nothing reads the slow station.
    slow.sim->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01 02")));
    // While the callback blocks, the answers keep arriving and the other
    // station's commands are answered.
    const Bytes a1 = sim::AnswerUpload(1, 0, 0x20C00005), a2 = sim::AnswerUpload(2, 0, 0x20C00005);
    slow.sim->Send(a1);
    slow.sim->Send(a2, 100);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(other.device, &major, &minor), RES_OK);
    // Less than the 1000 ms of the block, so the other station's command was answered while the
    // slow callback was still asleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    ASSERT_TRUE(slow.Drained());
    // Draining needs another read by the slow station's receive thread, and that cannot start
    // before the callback returns. Together with the limit above this shows that the block took
    // place and held up one station only.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(slow.Answers(), Join({a1, a2}));
    EventLog::Get().Install();
}

TEST_F(FaultTest, CallbackStoppingItsOwnReceiveThreadIsRefusedAtOnce) {
    Station s;
    ASSERT_TRUE(s.Attach("self-stop"));
    ZREDU_SetCallbackAddr(StoppingCallback);
    s.sim->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01 02")));
    ASSERT_TRUE(Eventually([] { return g_stop_took_ms.load() >= 0; }));
    EXPECT_EQ(g_stop_result.load(), ZREDU_ERR_IN_CALLBACK);
    // The refusal has to be immediate. A stop that waited a while and then gave up would return
    // too, but not within 100 ms.
    EXPECT_LT(g_stop_took_ms.load(), 100);
    // Nothing changed: the thread still runs and routes.
    EXPECT_EQ(s.record->RecvRunning.load(), 1);
    // An answer sent after the refused stop shows that the receive thread still reads and routes,
    // and does not merely have its flag set.
    const Bytes a = sim::AnswerUpload(5, 0, 0x20C00005);
    s.sim->Send(a);
    ASSERT_TRUE(s.Drained());
    EXPECT_EQ(s.Answers(), a);
    EventLog::Get().Install();
}

// ------------------------------------------------- through the delivery threads

// What the host received in batch events, per device: the card numbers of
// answer objects and of hand-raise objects, in order of arrival.
struct Delivered {
    // Kept apart because both kinds are compared with their own list of sent cards.
    std::vector<std::uint64_t> answers, hands;
};
// Guards g_delivered, which the delivery threads fill while the test reads it.
std::mutex g_delivered_lock;
std::map<int, Delivered> g_delivered;
std::function<void(int device)> g_inside;  // runs inside each batch callback

// Takes the card numbers out of a batch by searching the text instead of parsing the JSON, and
// files them under the device they came for.
void ZREDU_CDECL Collect(int device, int type, int, const char* data) {
    if (type != EVENT_ANSWERS && type != EVENT_HANDS) return;
    const std::string text = data != nullptr ? data : "";
    {
        std::lock_guard<std::mutex> lock(g_delivered_lock);
        Delivered& d = g_delivered[device];
        const std::string key = "\"CardID\":\"";
        for (std::size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + 1)) {
            // stoull stops at the first character that is not a digit, so a ten-digit number
            // followed by its closing quote fits in the 13 characters taken.
            const std::uint64_t card = std::stoull(text.substr(at + key.size(), 13));
            // The search for "Hand" ends at the closing brace of this object, so a hand raise
            // later in the same batch cannot mark an answer as one.
            const std::size_t end = text.find('}', at);
            const bool hand = text.substr(at, end - at).find("\"Hand\"") != std::string::npos;
            (hand ? d.hands : d.answers).push_back(card);
        }
    }
    // Called after the lock above has been given up, so a test's function may block or stop
    // threads without holding up readers of g_delivered.
    if (g_inside) g_inside(device);
}

class DeliveryFaultTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        std::lock_guard<std::mutex> lock(g_delivered_lock);
        // Device numbers start over in each test, so entries left by an earlier one would be
        // counted for a new station with the same number.
        g_delivered.clear();
        g_inside = nullptr;
        ZREDU_SetCallbackAddr(Collect);
    }
    void TearDown() override {
        // The delivery threads call g_inside without a lock, so they are ended before it is
        // cleared. This also has to succeed after a test that has already released the library.
        EXPECT_EQ(EndDeliveryThreads(), RES_OK);
        g_inside = nullptr;
        EventLog::Get().Install();
        FaultTest::TearDown();
    }
    // Returns a copy, so the caller can compare it without the lock. A device that has delivered
    // nothing gets an empty entry.
    static Delivered Of(int device) {
        std::lock_guard<std::mutex> lock(g_delivered_lock);
        return g_delivered[device];
    }
};

// Type 1, BigNum 3, the marks "A C ".  Plain hand raises carry "Hand".
constexpr std::uint32_t kMarkAC = (1u << 29) | (3u << 22) | 0x05;

TEST_F(DeliveryFaultTest, EveryAnswerIsDeliveredOnceWhileStationsComeAndGo) {
    // In a soak 50 + 49 = 99 entries are in use at most, which fits in the table of 100.
    const int kept_count = SoakMode() ? 50 : 8, churn_count = SoakMode() ? 49 : 8;
    const int rounds = SoakMode() ? 1000 : 30;
    std::vector<Station> kept(static_cast<std::size_t>(kept_count));
    for (int i = 0; i < kept_count; ++i)
        ASSERT_TRUE(kept[static_cast<std::size_t>(i)].Attach("flow-" + std::to_string(i)));
    ASSERT_EQ(StartAnswerThread(), RES_OK);

    // The coming and going stations take the whole open and close: the
    // open's exchanges, the receive thread, the monitor thread, the close
    // that waits for a visit in progress.
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread churn([&] {
        for (int generation = 0; !stop.load(); ++generation) {
            std::vector<std::pair<int, std::shared_ptr<sim::SimBaseStation>>> coming;
            for (int i = 0; i < churn_count; ++i) {
                const std::string path =
                    "visiting-" + std::to_string(generation) + "-" + std::to_string(i);
                auto station = std::make_shared<sim::SimBaseStation>();
                sim::SimCh9326Interface bridge;
                bridge.path = path;
                bridge.station = station;
                sim::SimHidBus::Get().AddCh9326(bridge);
                if (ZREDU_OpenDevice(path.c_str()) != RES_OK) continue;
                int device = 0;
                // ZREDU_OpenDevice returns a result and not the device number, so the entry is
                // found by its path, which is unique in the run.
                for (int n = 1; n <= MaxDevices && device == 0; ++n)
                    if (DeviceRecord* r = LookupDevice(n); r != nullptr && path == r->HidPath)
                        device = n;
                // These cards start at 9000000, above the highest card of a kept station, 49 *
                // 100000 + 999, so the two groups cannot be confused.
                station->Send(
                    sim::AnswerUpload(9000000 + static_cast<std::uint64_t>(i), 0, kMarkAC));
                coming.emplace_back(device, station);
                opened.fetch_add(1);
            }
            // The short pause lets the delivery threads begin with these stations, so a close can
            // meet a visit in progress.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            for (auto& c : coming) EXPECT_EQ(ZREDU_CloseDevice(c.first), RES_OK);
        }
    });

    std::vector<Delivered> sent(kept.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto card =
                static_cast<std::uint64_t>(i * 100000 + static_cast<std::size_t>(round));
            const Bytes answer = sim::AnswerUpload(card, 0, kMarkAC);
            const Bytes hand = sim::HandUpload(card);
            // The cut moves on by one byte each round, from 1 up to 35 before it starts over, so
            // it passes through the answer and into the hand raise behind it.
            kept[i].sim->SendSplit(Join({answer, hand}),
                                   {static_cast<std::size_t>(round % 35) + 1});
            sent[i].answers.push_back(card);
            sent[i].hands.push_back(card);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    churn.join();
    EXPECT_GT(opened.load(), 0);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const int device = kept[i].device;
        // Waits for at least as many cards as were sent and compares afterwards. A card delivered
        // twice then shows as a difference in the lists and not as a time-out.
        ASSERT_TRUE(Eventually(
            [&] {
                const Delivered d = Of(device);
                return d.answers.size() >= sent[i].answers.size() &&
                       d.hands.size() >= sent[i].hands.size();
            },
            10000))
            << "station " << i;
        EXPECT_EQ(Of(device).answers, sent[i].answers) << "station " << i;
        EXPECT_EQ(Of(device).hands, sent[i].hands) << "station " << i;
    }
    EXPECT_EQ(ZREDU_Release(), RES_OK);
}

TEST_F(DeliveryFaultTest, CallbackBlockingForASecondLosesAndRepeatsNothing) {
    Station a, b;
    ASSERT_TRUE(a.Attach("block-a"));
    ASSERT_TRUE(b.Attach("block-b"));
    std::atomic<int> blocked{0};
    g_inside = [&](int) {
        // Only the first batch sleeps. Later ones pass through at once, so the backlog can be
        // delivered within the limit below.
        if (blocked.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    a.sim->Send(sim::AnswerUpload(1, 0, kMarkAC));
    // The sending below starts only when the callback has been entered; otherwise the first
    // answers could be delivered before the block.
    ASSERT_TRUE(Eventually([&] { return blocked.load() == 1; }));
    // While the host sits in its callback, both stations keep sending.
    std::vector<std::uint64_t> to_a = {1}, to_b;
    // The delays run from 20 to 210 ms, all within the second that the callback sleeps. Station b
    // gets cards 102 to 121, so the two lists share no number.
    for (std::uint64_t card = 2; card <= 21; ++card) {
        a.sim->Send(sim::AnswerUpload(card, 0, kMarkAC), static_cast<std::uint32_t>(card * 10));
        b.sim->Send(sim::AnswerUpload(card + 100, 0, kMarkAC),
                    static_cast<std::uint32_t>(card * 10));
        to_a.push_back(card);
        to_b.push_back(card + 100);
    }
    ASSERT_TRUE(Eventually(
        [&] {
            return Of(a.device).answers.size() >= to_a.size() &&
                   Of(b.device).answers.size() >= to_b.size();
        },
        5000));
    // Equal lists mean that nothing was lost, repeated or put out of order, including card 1,
    // whose own batch was the one that blocked.
    EXPECT_EQ(Of(a.device).answers, to_a);
    EXPECT_EQ(Of(b.device).answers, to_b);
}

TEST_F(DeliveryFaultTest, CallbackStoppingTheVisitedStationIsRefusedAtOnce) {
    Station s;
    ASSERT_TRUE(s.Attach("visit-stop"));
    std::mutex lock;
    std::vector<int> results;
    long long took_ms = -1;
    g_inside = [&](int device) {
        std::lock_guard<std::mutex> g(lock);
        // Later batches leave the results alone, so the second answer sent below does not add to
        // them.
        if (!results.empty()) return;
        const auto start = std::chrono::steady_clock::now();
        results.push_back(ZREDU_StopRecvData(device));
        results.push_back(StopRecvThread(device));
        // With an infinite wait, a stop that was not refused would hang here, since the answer
        // thread would be waiting for itself.
        results.push_back(StopAnswerThread(platform::kInfinite));
        results.push_back(EndDeliveryThreads());
        took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    };
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    s.sim->Send(sim::AnswerUpload(1, 0, kMarkAC));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        // The callback holds the lock through its four calls, so once the list is seen to be
        // filled it has all four results and the time.
        return !results.empty();
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(results, std::vector<int>(4, ZREDU_ERR_IN_CALLBACK));
        EXPECT_LT(took_ms, 100);
    }
    // Nothing was stopped: the next answer still arrives.
    EXPECT_EQ(s.record->RecvRunning.load(), 1);
    s.sim->Send(sim::AnswerUpload(2, 0, kMarkAC));
    ASSERT_TRUE(Eventually([&] { return Of(s.device).answers.size() == 2; }));
    EXPECT_EQ(Of(s.device).answers, (std::vector<std::uint64_t>{1, 2}));
}

// ------------------------------------- host calls from inside the callback

enum class Inside { ReceiveThread, AnswerThread, MonitorThread };
using Call = InsideCall;

struct InsideCase {
    const char* name;
    Inside where;
    Call call;
    int result;
};

// Guards g_inside_call, which the test sets and clears while library threads may be about to read
// it.
std::mutex g_inside_lock;
std::function<void(int device, int type)> g_inside_call;

void ZREDU_CDECL CallInside(int device, int type, int, const char*) {
    std::function<void(int, int)> call;
    {
        std::lock_guard<std::mutex> lock(g_inside_lock);
        // The function is copied under the lock and called without it, so a long call such as a
        // release does not block callbacks on other threads or the clearing in TearDown.
        call = g_inside_call;
    }
    if (call) call(device, type);
}

class InsideCallbackTest : public FaultTest, public ::testing::WithParamInterface<InsideCase> {
protected:
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(g_inside_lock);
            // Cleared before the release, so events that still come while the threads end do not
            // start another call.
            g_inside_call = nullptr;
        }
        EXPECT_EQ(ZREDU_Release(), RES_OK);
        EventLog::Get().Install();
        FaultTest::TearDown();
    }
    std::shared_ptr<sim::SimBaseStation> Attach(const std::string& path) {
        return AttachSimCh9326(path);
    }
};

// A call that would wait for the thread it is made on is refused at once and
// changes nothing; a call about another station is carried out.
TEST_P(InsideCallbackTest, CallsThatWouldWaitForTheirOwnThreadAreRefusedAtOnce) {
    const InsideCase& c = GetParam();
    auto own = Attach("inside-own");
    auto other = Attach("inside-other");
    ASSERT_EQ(ZREDU_OpenDevice("inside-own"), RES_OK);    // device 1
    ASSERT_EQ(ZREDU_OpenDevice("inside-other"), RES_OK);  // device 2
    // The event type selects the thread: raw frames come on the receive thread, answers on the
    // answer thread and, as long as no answer thread runs, hand raises on the monitor thread.
    const int event = c.where == Inside::ReceiveThread  ? EVENT_RAW_FRAME
                      : c.where == Inside::AnswerThread ? EVENT_ANSWERS
                                                        : EVENT_HANDS;
    std::atomic<int> result{1000};
    std::atomic<long long> took_ms{-1};
    {
        std::lock_guard<std::mutex> lock(g_inside_lock);
        g_inside_call = [&](int device, int type) {
            // Reacts to the chosen event of device 1 and only the first time, so the result is
            // that of a single call made on the intended thread.
            if (device != 1 || type != event || took_ms.load() >= 0) return;
            const auto start = std::chrono::steady_clock::now();
            // The station being served and device 2 are both passed, and the case decides which of
            // them the call is about.
            result = CallFromInside(c.call, device, 2);
            took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        };
    }
    ZREDU_SetCallbackAddr(CallInside);
    // Started only for this case. In the others the hand raise has to come through the monitor
    // thread that the open has started.
    if (c.where == Inside::AnswerThread) {
        ASSERT_EQ(StartAnswerThread(), RES_OK);
    }
    if (c.where == Inside::ReceiveThread) own->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01")));
    if (c.where == Inside::AnswerThread) own->Send(sim::AnswerUpload(1, 0, 0x20C00005));
    if (c.where == Inside::MonitorThread) own->Send(sim::HandUpload(1));
    ASSERT_TRUE(Eventually([&] { return took_ms.load() >= 0; }));
    EXPECT_EQ(result.load(), c.result);
    // Covers the calls that are carried out too: closing the other station or sending it a command
    // must not be held up by the callback in progress.
    EXPECT_LT(took_ms.load(), 500);
    // A refused call must leave both entries in place and the receive thread running, above all a
    // refused release, which must not have closed the other station before it noticed.
    if (c.result == ZREDU_ERR_IN_CALLBACK) {
        ASSERT_NE(LookupDevice(1), nullptr);
        EXPECT_EQ(LookupDevice(1)->RecvRunning.load(), 1);
        EXPECT_NE(LookupDevice(2), nullptr);
    } else if (c.call == Call::CloseOther) {
        EXPECT_NE(LookupDevice(1), nullptr);
        EXPECT_EQ(LookupDevice(2), nullptr);
    }
}

// Closing the own station, stopping its receive thread and releasing are refused on all three
// threads, while closing the other station succeeds on each. The case name becomes the suffix of
// the test name and has to be unique.
INSTANTIATE_TEST_SUITE_P(
    Faults, InsideCallbackTest,
    ::testing::Values(
        InsideCase{"ReceiveCloseOwn", Inside::ReceiveThread, Call::CloseOwn, ZREDU_ERR_IN_CALLBACK},
        InsideCase{"ReceiveRelease", Inside::ReceiveThread, Call::Release, ZREDU_ERR_IN_CALLBACK},
        InsideCase{"ReceiveStopOwn", Inside::ReceiveThread, Call::StopReceiveOwn,
                   ZREDU_ERR_IN_CALLBACK},
        InsideCase{"ReceiveCloseOther", Inside::ReceiveThread, Call::CloseOther, RES_OK},
        InsideCase{"AnswerCloseOwn", Inside::AnswerThread, Call::CloseOwn, ZREDU_ERR_IN_CALLBACK},
        InsideCase{"AnswerRelease", Inside::AnswerThread, Call::Release, ZREDU_ERR_IN_CALLBACK},
        InsideCase{"AnswerStopOwn", Inside::AnswerThread, Call::StopReceiveOwn,
                   ZREDU_ERR_IN_CALLBACK},
        InsideCase{"AnswerCloseOther", Inside::AnswerThread, Call::CloseOther, RES_OK},
        InsideCase{"MonitorCloseOwn", Inside::MonitorThread, Call::CloseOwn, ZREDU_ERR_IN_CALLBACK},
        InsideCase{"MonitorRelease", Inside::MonitorThread, Call::Release, ZREDU_ERR_IN_CALLBACK},
        InsideCase{"MonitorStopOwn", Inside::MonitorThread, Call::StopReceiveOwn,
                   ZREDU_ERR_IN_CALLBACK},
        InsideCase{"MonitorCloseOther", Inside::MonitorThread, Call::CloseOther, RES_OK},
        // A request to the device being served could never get its reply
        // (its receive thread waits for this callback); to another it can.
        InsideCase{"ReceiveCommandOwn", Inside::ReceiveThread, Call::CommandOwn,
                   ZREDU_ERR_IN_CALLBACK},
        InsideCase{"AnswerCommandOwn", Inside::AnswerThread, Call::CommandOwn,
                   ZREDU_ERR_IN_CALLBACK},
        InsideCase{"MonitorCommandOwn", Inside::MonitorThread, Call::CommandOwn,
                   ZREDU_ERR_IN_CALLBACK},
        InsideCase{"AnswerCommandOther", Inside::AnswerThread, Call::CommandOther, RES_OK}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
