// The receive thread: cutting frames, routing them, the reply hand-off.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ch9326.h"
#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// ------------------------------------------------------------- FindFrame

struct CutCase {
    // Used as the GoogleTest parameter name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    const char* buffer;
    // Bytes the caller may drop from the front of its buffer: skipped garbage plus the frame, if
    // one was cut.
    std::uint32_t consumed;
    const char* frame;  // "" when none is cut
};

class FindFrameTest : public ::testing::TestWithParam<CutCase> {};

// A frame is B1, 00, a length byte L and L more bytes, so L + 3 in all. In GarbageBeforeTheFrame
// two bytes are skipped and 02 + 3 = 5 are cut, which makes 7 consumed. A possible head at the end
// of the buffer is kept for the next read. A stray head with length F0 waits for 243 bytes and so
// holds back the whole frame behind it.
TEST_P(FindFrameTest, CutsOneWholeFrameFromTheFront) {
    const Bytes buffer = FromHex(GetParam().buffer);
    std::uint8_t frame[300];
    // Starts at a wrong value on purpose: the cases without a frame pass only if FindFrame sets
    // the length to 0 itself.
    std::uint32_t length = 99;
    const std::uint32_t consumed =
        FindFrame(buffer.data(), static_cast<std::uint32_t>(buffer.size()), frame, &length);
    EXPECT_EQ(consumed, GetParam().consumed);
    EXPECT_EQ(sim::Hex(Bytes(frame, frame + length)), sim::Hex(FromHex(GetParam().frame)));
}

INSTANTIATE_TEST_SUITE_P(
    Receive, FindFrameTest,
    ::testing::Values(CutCase{"FewerThanThreeBytes", "B1 00", 0, ""},
                      CutCase{"NoHeadConsumesAll", "00 11 22 33", 4, ""},
                      CutCase{"GarbageBeforeTheFrame", "00 11 B1 00 02 00 4D", 7, "B1 00 02 00 4D"},
                      CutCase{"HeadAtTheEndStays", "00 11 B1", 2, ""},
                      CutCase{"HeadAndOneByteStay", "00 B1 00", 1, ""},
                      CutCase{"IncompleteFrameStays", "B1 00 04 00 01", 0, ""},
                      CutCase{"FirstOfTwoFrames", "B1 00 02 00 4D B1 00 02 00 4D", 5,
                              "B1 00 02 00 4D"},
                      CutCase{"StrayHeadWithLargeLength", "B1 00 F0 B1 00 02 00 4D", 0, ""},
                      CutCase{"ZeroLengthFrame", "B1 00 00 77", 3, "B1 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- pacing

// What a receive cycle that cannot wait on its transport pauses for, after
// each of a run of cycles: 'B' got bytes, '.' got none.
std::vector<std::uint32_t> Pauses(const std::string& cycles) {
    InputPacing pacing;
    // Entry 0 is the pause before any cycle and entry i the pause after cycle i, so the result is
    // one longer than the input: 20 cycles give 21 entries.
    std::vector<std::uint32_t> pauses{pacing.pause_ms};
    for (char c : cycles) {
        PaceInput(pacing, c == 'B');
        pauses.push_back(pacing.pause_ms);
    }
    return pauses;
}

TEST(InputPacing, ShortWhileBytesComeAndBackToTheFullCycleWhenQuiet) {
    // A device that has sent nothing costs what the plain 5 ms cycle costs.
    EXPECT_EQ(Pauses(std::string(20, '.')), std::vector<std::uint32_t>(21, kLongestInputPauseMs));

    // Bytes: the next look comes after the short pause, which lasts for the
    // hold; then the pause grows to the full cycle, never beyond it.
    const std::vector<std::uint32_t> after = Pauses("B" + std::string(200, '.'));
    std::uint32_t short_ms = 0, until_full_ms = 0;
    // Entry 0 is the idle pause from before the bytes came, so the short run is counted from entry
    // 1.
    std::size_t i = 1;
    // The pauses are added up rather than counted, because the hold is a length of time and not a
    // number of cycles.
    for (; i < after.size() && after[i] == kBusyInputPauseMs; ++i) short_ms += after[i];
    for (; i < after.size() && after[i] < kLongestInputPauseMs; ++i) until_full_ms += after[i];
    // The hold may end up to one short pause early, since time passes in whole pauses.
    EXPECT_GE(short_ms, kInputHoldMs - kBusyInputPauseMs);
    EXPECT_LE(short_ms, kInputHoldMs);
    EXPECT_LE(until_full_ms, 10u);
    // Entry 0 is already the longest pause and would break the ascending order, so it is left out.
    EXPECT_TRUE(std::is_sorted(after.begin() + 1, after.end()));
    EXPECT_EQ(after.back(), kLongestInputPauseMs);

    // Bytes that keep coming, even some way apart, keep the short pause.
    std::string steady;
    // Twenty empty cycles separate the bytes. Twenty short pauses have to fit into the hold, or
    // the maximum checked below would rise.
    for (int n = 0; n < 40; ++n) steady += "B" + std::string(20, '.');
    const std::vector<std::uint32_t> kept = Pauses(steady);
    EXPECT_EQ(*std::max_element(kept.begin() + 1, kept.end()), kBusyInputPauseMs);

    // Bytes after the back-off bring the short pause back at once.
    const std::vector<std::uint32_t> again = Pauses("B" + std::string(60, '.') + "B");
    // The entry before the last shows that sixty quiet cycles had reached the full pause, so the
    // last entry really tests the drop from it.
    EXPECT_EQ(again[again.size() - 2], kLongestInputPauseMs);
    EXPECT_EQ(again.back(), kBusyInputPauseMs);
}

// ------------------------------------------------------------- routing

class ReceiveTest : public LibraryTest {
protected:
    // Registration comes before the thread start, because StartRecvThread finds its device by
    // number. Each test therefore begins with a running receive thread.
    void SetUp() override {
        LibraryTest::SetUp();
        handle = OpenSimCh9326("recv-1", station);
        device = RegisterDevice(TransportHid, handle, HidLibrary::Ch9326);
        record = LookupDevice(device);
        ASSERT_EQ(StartRecvThread(device), RES_OK);
    }
    // The receive thread changes the staged data while a test runs, so this and the next two
    // accessors take DeviceMutex. The value is in bytes, 18 for each answer upload.
    std::uint32_t AnswerLen() {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        return record->AnswerLen;
    }
    std::uint32_t HandLen() {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        return record->HandLen;
    }
    // Length and contents are copied under one lock, so they belong to the same moment.
    Bytes AnswerBytes() {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        return Bytes(record->AnswerBuf.get(), record->AnswerBuf.get() + record->AnswerLen);
    }
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    platform::Handle handle = 0;
    int device = 0;
    DeviceRecord* record = nullptr;
};

TEST_F(ReceiveTest, UploadsAreStagedInOrderOfArrival) {
    const Bytes a1 = sim::AnswerUpload(1, 0, 0x20C00005);
    const Bytes a2 = sim::AnswerUpload(2, 0, 0x20C00005);
    const Bytes h1 = sim::HandUpload(3);
    Bytes all = a1;
    all.insert(all.end(), h1.begin(), h1.end());
    all.insert(all.end(), a2.begin(), a2.end());
    station->Send(all);  // three frames in one read
    // Two answers of 18 bytes make 36. The hand upload between them goes to its own buffer and
    // leaves no gap in the answers.
    ASSERT_TRUE(Eventually([&] { return AnswerLen() == 36 && HandLen() == 18; }));
    Bytes expected = a1;
    expected.insert(expected.end(), a2.begin(), a2.end());
    EXPECT_EQ(AnswerBytes(), expected);
}

TEST_F(ReceiveTest, FrameSplitAnywhereIsCutOnceAndWhole) {
    const Bytes answer = sim::AnswerUpload(7, 1, 0x20C00005);
    // The cuts fall inside the three-byte header, right after it, and before the very last byte of
    // the 18-byte frame.
    for (std::size_t cut : {1u, 2u, 3u, 17u}) {
        station->SendSplit(answer, {cut});
        const std::uint32_t want = AnswerLen() + 18;
        ASSERT_TRUE(Eventually([&] { return AnswerLen() == want; })) << "cut after " << cut;
    }
    const Bytes stored = AnswerBytes();
    // Nothing drains AnswerBuf here, so the four rounds lie one behind the other at offsets 0, 18,
    // 36 and 54.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(Bytes(stored.begin() + static_cast<long>(18 * i),
                        stored.begin() + static_cast<long>(18 * i + 18)),
                  answer);
}

TEST_F(ReceiveTest, UploadsOfAnotherLengthAreDroppedAndCounted) {
    station->Send(sim::UploadFrame(UPLOAD_ANSWER, FromHex("01 02 03")));
    // A valid upload sent second serves as a marker: once it is staged, the short one before it
    // has been handled and the counter can be read.
    station->Send(sim::AnswerUpload(9, 0, 0));
    ASSERT_TRUE(Eventually([&] { return AnswerLen() == 18; }));
    EXPECT_EQ(record->DroppedUploads.load(), 1u);
}

TEST_F(ReceiveTest, RawFrameReachesTheHostBeforeTheAnswersOfTheSameRead) {
    const Bytes raw = sim::UploadFrame(UPLOAD_RAW, FromHex("0A 0B 0C"));
    Bytes both = sim::AnswerUpload(1, 0, 0);
    both.insert(both.end(), raw.begin(), raw.end());
    // The callback looks at AnswerBuf when the raw frame arrives.
    static std::atomic<int> answers_seen{-1};
    // The callback captures nothing, so it reaches the test's record through this static.
    static DeviceRecord* watched = nullptr;
    watched = record;
    // Runs when the library delivers an event. It notes how many answer bytes are staged at that
    // moment; the initial -1 would show that no raw frame came, which differs from the expected 0.
    ZREDU_SetCallbackAddr([](int dev, int type, int length, const char* data) {
        if (type == EVENT_RAW_FRAME) {
            std::lock_guard<std::recursive_timed_mutex> lock(watched->DeviceMutex);
            answers_seen = static_cast<int>(watched->AnswerLen);
        }
        // This callback must log the event itself, or WaitForType below would not see it.
        EventLog::Get().Add(Event{dev, type, length, std::string(data, length), false});
    });
    station->Send(both);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_RAW_FRAME));
    const Event e = EventLog::Get().OfType(EVENT_RAW_FRAME)[0];
    EXPECT_EQ(e.device, device);
    EXPECT_EQ(e.length, static_cast<int>(raw.size()));
    EXPECT_EQ(Bytes(e.data.begin(), e.data.end()), raw);
    // The answer stands first in the read, yet it is staged only after the raw frame has been
    // handed over.
    EXPECT_EQ(answers_seen.load(), 0);
    // Staging follows the callback, so the event alone does not prove that the answer is there
    // yet; it has to be waited for.
    EXPECT_TRUE(Eventually([&] { return AnswerLen() == 18; }));
}

TEST_F(ReceiveTest, ACallbackThatThrowsEndsTheReadingButNotTheProcess) {
    ZREDU_SetCallbackAddr([](int, int type, int, const char*) {
        if (type == EVENT_RAW_FRAME) throw std::runtime_error("host bug");
    });
    station->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01")));
    // The exception ends up as a cleared Connected flag, the same sign that a failed read leaves.
    EXPECT_TRUE(Eventually([&] { return record->Connected.load() == 0; }));
    // Takes the throwing callback out before teardown, so that no later event can run into it.
    ZREDU_SetCallbackAddr(nullptr);
}

TEST_F(ReceiveTest, NoRawEventWhileTheCallbackIsNull) {
    ZREDU_SetCallbackAddr(nullptr);
    station->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01")));
    station->Send(sim::AnswerUpload(1, 0, 0));
    // The answer was sent after the raw frame, so its arrival shows that the raw frame has passed
    // without an event.
    ASSERT_TRUE(Eventually([&] { return AnswerLen() == 18; }));
    EXPECT_TRUE(EventLog::Get().All().empty());
}

TEST_F(ReceiveTest, StopDiscardsStagedAnswersAndStartBeginsEmpty) {
    station->Send(sim::AnswerUpload(1, 0, 0));
    ASSERT_TRUE(Eventually([&] { return AnswerLen() == 18; }));
    EXPECT_EQ(ZREDU_StopRecvData(device), RES_OK);
    // Stopping a second time is allowed and gives the same result.
    EXPECT_EQ(ZREDU_StopRecvData(device), RES_OK);
    EXPECT_EQ(record->RecvRunning.load(), 0);
    EXPECT_EQ(AnswerLen(), 0u);
    EXPECT_EQ(ZREDU_StartRecvData(device), RES_OK);
    EXPECT_EQ(AnswerLen(), 0u);
    station->Send(sim::AnswerUpload(2, 0, 0));
    EXPECT_TRUE(Eventually([&] { return AnswerLen() == 18; }));
}

TEST_F(ReceiveTest, StartOnARunningDeviceStartsNothingNew) {
    // Waits for the first thread's own call. Without this it could come after ClearRecord and be
    // counted as a second start.
    ASSERT_TRUE(
        Eventually([] { return sim::SimHidBus::Get().CountCalls("CH9326InitThreadData") == 1u; }));
    sim::SimHidBus::Get().ClearRecord();
    EXPECT_EQ(ZREDU_StartRecvData(device), RES_OK);
    EXPECT_EQ(sim::SimHidBus::Get().CountCalls("CH9326InitThreadData"), 0u);
    EXPECT_EQ(sim::SimHidBus::Get().CountCalls("CH9326ClearThreadData"), 0u);
}

TEST_F(ReceiveTest, NumbersWithoutADeviceGiveZero) {
    for (int n : {0, 101, -1, device + 1}) {
        EXPECT_EQ(ZREDU_StartRecvData(n), RES_NO_DEVICE);
        EXPECT_EQ(ZREDU_StopRecvData(n), RES_NO_DEVICE);
    }
}

// A thread that ended by itself still counts as started. Start alone therefore does nothing, and
// it takes Stop and then Start to get a new thread.
TEST_F(ReceiveTest, FailedReadClearsConnectedAndLeavesTheThreadEnded) {
    station->Vanish();
    ASSERT_TRUE(Eventually([&] { return record->Connected.load() == 0; }));
    // Forgets the first thread's initialisation, so the counts below concern the restarts alone.
    sim::SimHidBus::Get().ClearRecord();
    EXPECT_EQ(ZREDU_StartRecvData(device), RES_OK);  // ended, not stopped: nothing runs
    EXPECT_EQ(sim::SimHidBus::Get().CountCalls("CH9326InitThreadData"), 0u);
    EXPECT_EQ(ZREDU_StopRecvData(device), RES_OK);
    EXPECT_EQ(ZREDU_StartRecvData(device), RES_OK);  // a new thread, still disconnected
    EXPECT_TRUE(
        Eventually([] { return sim::SimHidBus::Get().CountCalls("CH9326InitThreadData") == 1u; }));
    // A new thread does not bring the connection back: Connected stays 0 until something else sets
    // it.
    EXPECT_EQ(record->Connected.load(), 0);
}

TEST_F(ReceiveTest, RefusedBufferedReaderEndsTheThreadSilently) {
    // The fixture's own device is stopped and then unregistered, so the device below is the one
    // under test.
    ASSERT_EQ(ZREDU_StopRecvData(device), RES_OK);
    UnregisterDevice(device);
    sim::SimCh9326Interface broken;
    broken.path = "recv-broken";
    broken.thread_data_ok = false;
    broken.station = station;
    sim::SimHidBus::Get().AddCh9326(broken);
    const int d = RegisterDevice(TransportHid, platform::CH9326OpenDevicePath("recv-broken"),
                                 HidLibrary::Ch9326);
    // Start reports success because the refusal happens later, on the thread itself.
    EXPECT_EQ(StartRecvThread(d), RES_OK);
    unsigned char major = 0, minor = 0;
    // With no thread reading, the refusal shows up here as a time-out. Connected and RecvError
    // below stay as they were, so neither flag reveals it.
    EXPECT_EQ(ZREDU_GetFirmwareVer(d, &major, &minor), ERR_TIMEOUT);
    EXPECT_EQ(LookupDevice(d)->Connected.load(), 1);
    EXPECT_EQ(LookupDevice(d)->RecvError.load(), 0);
}

// A bridge's reader has nothing to wait on, so each cycle reads it: often
// while bytes come, at the plain cycle's pace once the station is quiet.
class BridgeCadenceTest : public LibraryTest, public ::testing::WithParamInterface<Bridge> {};

TEST_P(BridgeCadenceTest, ReadOftenWhileBytesComeAndEvery5msWhenQuiet) {
    auto station = std::make_shared<sim::SimBaseStation>();
    const bool ch9326 = GetParam() == Bridge::Ch9326;
    const int device = RegisterSimStation(ch9326 ? "cadence" : "CADENCE1", station,
                                          Capabilities::None, GetParam());
    ASSERT_NE(device, 0);
    DeviceRecord* record = LookupDevice(device);
    // Counts the read calls of the bridge under test, as each library has its own read function.
    auto reads = [ch9326] {
        return sim::SimHidBus::Get().CountCalls(ch9326 ? "CH9326ReadThreadData" : "HidUart_Read");
    };
    auto answer_len = [record] {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        return record->AnswerLen;
    };
    auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
            .count();
    };
    constexpr int kUploads = 100;
    // The second argument grows by 2 with each upload, up to 198, so the uploads are spread out
    // instead of arriving as one burst.
    for (int k = 0; k < kUploads; ++k)
        station->Send(sim::AnswerUpload(static_cast<std::uint64_t>(k), 0, 0x20C00005),
                      static_cast<std::uint32_t>(2 * k));
    const auto busy = std::chrono::steady_clock::now();
    const std::size_t busy_reads = reads();
    ASSERT_TRUE(Eventually([&] { return answer_len() == kUploads * AnswerRecordSize; }));
    const double busy_ms = since(busy);
    const double busy_count = static_cast<double>(reads() - busy_reads);

    // Twice the hold lets the pause grow back to the full cycle before the quiet count begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kInputHoldMs));
    const auto quiet = std::chrono::steady_clock::now();
    const std::size_t quiet_reads = reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The time really spent is measured, since a sleep may overrun, and the limit scales with it:
    // 300 ms at a 5 ms pause allows 300 / 5 + 2 = 62 reads.
    const double quiet_ms = since(quiet);
    const double quiet_count = static_cast<double>(reads() - quiet_reads);
    // Quiet: never more often than the plain cycle, but still read.
    EXPECT_LE(quiet_count, quiet_ms / kLongestInputPauseMs + 2) << "over " << quiet_ms << " ms";
    EXPECT_GE(quiet_count, 1.0);
    // Busy: clearly more often than when quiet (a loaded machine stretches
    // every pause, the short ones most of all).
    EXPECT_GT(busy_count / busy_ms, 1.5 * quiet_count / quiet_ms)
        << busy_count << " reads in " << busy_ms << " ms busy, " << quiet_count << " in "
        << quiet_ms << " ms quiet";
}

INSTANTIATE_TEST_SUITE_P(Bridges, BridgeCadenceTest,
                         ::testing::Values(Bridge::Ch9326, Bridge::SiliconLabs),
                         [](const auto& info) {
                             return info.param == Bridge::Ch9326 ? "Ch9326" : "SiliconLabs";
                         });

}  // namespace
