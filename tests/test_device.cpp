// Opening stations into the device table, closing them, releasing.
#include <thread>

#include "support.h"
#include "vorlanic_settings.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// Opens simulated stations by path and checks what an open, a refusal, a close or a release leaves
// in the device table, on the simulated HID bus and in the thread counters. The table, the
// callback and the bus are process-wide, so the fixture calls ZREDU_Release before the base class
// tears down, and threads and handles are gone by then. The tests look entries up by number, which
// holds because a fresh table gives out 1 first.
class DeviceTest : public LibraryTest {
protected:
    void TearDown() override {
        ZREDU_Release();
        LibraryTest::TearDown();
    }
    // DeviceCount is read under the table's own mutex, so a count cannot be taken in the middle of
    // an open or close on another thread.
    int Count() {
        std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
        return DeviceCount;
    }
};

TEST_F(DeviceTest, NumbersAreTheLowestFreeEntries) {
    AttachSimCh9326("station-a");
    AttachSimCh9326("station-b");
    AttachSimCh9326("station-c");
    EXPECT_EQ(ZREDU_OpenDevice("station-a"), RES_OK);
    EXPECT_EQ(ZREDU_OpenDevice("station-b"), RES_OK);
    EXPECT_STREQ(LookupDevice(1)->HidPath, "station-a");
    EXPECT_STREQ(LookupDevice(2)->HidPath, "station-b");
    // Closing 1 frees the lower entry while 2 stays in use, so station-c gets 1 and not 3. The
    // second close finds entry 1 empty and must not touch station-b.
    EXPECT_EQ(ZREDU_CloseDevice(1), RES_OK);
    EXPECT_EQ(ZREDU_CloseDevice(1), RES_NO_DEVICE);
    EXPECT_EQ(ZREDU_OpenDevice("station-c"), RES_OK);
    EXPECT_STREQ(LookupDevice(1)->HidPath, "station-c");
    EXPECT_EQ(Count(), 2);
}

TEST_F(DeviceTest, AnOpenSendsVersionCapabilityClockAndAttendanceReset) {
    auto station = AttachSimCh9326("station-a");
    station->SetFirmware(3, 9);
    const platform::LocalTime before = platform::GetLocalTime();
    ASSERT_EQ(ZREDU_OpenDevice("station-a"), RES_OK);
    const auto requests = station->Requests();
    ASSERT_EQ(requests.size(), 4u);
    // The last byte brings the sum of the frame to a multiple of 256: A1 + FF + 02 + 22 = 1C4, and
    // 3C makes it 200.
    EXPECT_EQ(requests[0], FromHex("A1 FF 02 22 3C"));
    EXPECT_EQ(requests[1], FromHex("A1 FF 02 E8 76"));
    // The length byte 06 counts from the command to the checksum, so the frame has 3 + 6 = 9
    // bytes. The hour is compared with the local time taken before the open.
    ASSERT_EQ(requests[2].size(), 9u);
    EXPECT_EQ(Bytes(requests[2].begin(), requests[2].begin() + 5), FromHex("A1 FF 06 85 00"));
    EXPECT_EQ(requests[2][5], static_cast<std::uint8_t>(before.hour));
    EXPECT_EQ(requests[3], FromHex("A1 FF 02 93 CB"));
    DeviceRecord* record = LookupDevice(1);
    EXPECT_EQ(record->FirmwareMajor.load(), 3);
    EXPECT_EQ(FirmwareMajor.load(), 3);
    EXPECT_TRUE(HasCapability(*record, 0, 0x40));
    EXPECT_EQ(LiveMonitorThreads.load(), 1);
}

struct RefusedCase {
    const char* name;
    // Applied to a freshly attached station before the open, so each row changes one thing in an
    // otherwise accepted station.
    std::function<void(sim::SimBaseStation&)> setup;
    int result;
};

TEST_F(DeviceTest, ARefusedStationLeavesNoEntryBehind) {
    const std::vector<RefusedCase> cases = {
        {"model in another letter case",
         [](sim::SimBaseStation& s) {
             // Lowering one letter is enough to show that the model is compared with regard to
             // case.
             std::string model = ExpectedModel;
             model[0] = static_cast<char>(std::tolower(model[0]));
             s.SetModel(model);
         },
         ERR_STATUS},
        {"model with a prefix only",
         [](sim::SimBaseStation& s) { s.SetModel(std::string(ExpectedModel).substr(0, 10)); },
         ERR_STATUS},
        {"silent station", [](sim::SimBaseStation& s) { s.SetSilentAll(); }, ERR_TIMEOUT},
        {"capability refused", [](sim::SimBaseStation& s) { s.SetStatus(CMD_GET_USAGE_MASK, 1); },
         ERR_STATUS},
    };
    for (const RefusedCase& c : cases) {
        // The cases reuse the path station-x, so the bus is emptied first and the handle count
        // belongs to this case alone.
        sim::SimHidBus::Get().Reset();
        auto station = AttachSimCh9326("station-x");
        c.setup(*station);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZREDU_OpenDevice("station-x"), c.result) << c.name;
        if (c.result == ERR_TIMEOUT) {
            // The lower bound shows that the open really waited for an answer before it gave up.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        }
        // A refusal comes after the bridge was opened and an entry taken, so the entry, the count
        // and the handle all have to be undone.
        EXPECT_EQ(LookupDevice(1), nullptr) << c.name;
        EXPECT_EQ(Count(), 0) << c.name;
        EXPECT_EQ(sim::SimHidBus::Get().OpenHandles(), 0) << c.name;
    }
}

TEST_F(DeviceTest, TheFirstThreeLettersChooseTheTransport) {
    struct NameCase {
        std::string name;
        bool hid;
    };
    // No station is attached, so each open fails, and the call record tells which way it went.
    // Names shorter than three letters go to HID; COMPUTER begins with COM and goes to the serial
    // side.
    const std::vector<NameCase> cases = {
        {"com7", false}, {"COM7", false}, {"co", true}, {"COMPUTER", false}, {"x", true}};
    for (const NameCase& c : cases) {
        sim::SimHidBus::Get().ClearRecord();
        EXPECT_EQ(ZREDU_OpenDevice(c.name.c_str()), ERR_FAILED) << c.name;
        EXPECT_EQ(sim::SimHidBus::Get().CountCalls("CH9326OpenDevicePath"), c.hid ? 1u : 0u)
            << c.name;
    }
}

TEST_F(DeviceTest, NamesLongerThanTheirFieldOpenNothing) {
    sim::SimHidBus::Get().ClearRecord();
    EXPECT_LE(ZREDU_OpenDevice("COM123456789"), 0);  // 12 characters
    const std::string long_path(260, 'p');
    // The station exists under the long path, so the open fails because of the length and not
    // because nothing is there. The zero call count shows that the refusal comes before the bridge
    // library is asked.
    AttachSimCh9326(long_path);
    EXPECT_LE(ZREDU_OpenDevice(long_path.c_str()), 0);
    EXPECT_EQ(sim::SimHidBus::Get().CountCalls("CH9326OpenDevicePath"), 0u);
    EXPECT_EQ(sim::SimHidBus::Get().OpenHandles(), 0);
}

TEST_F(DeviceTest, AHundredAndFirstOpenFailsAndLeavesTheHundred) {
    // TransportNone fills the table without handles or threads. The returned numbers must run from
    // 1 upwards without a gap.
    for (int n = 1; n <= MaxDevices; ++n) ASSERT_EQ(RegisterDevice(TransportNone, 0), n);
    AttachSimCh9326("station-a");
    EXPECT_LE(ZREDU_OpenDevice("station-a"), 0);
    EXPECT_EQ(Count(), MaxDevices);
    // The failed open must not have overwritten an entry to make room.
    for (int n = 1; n <= MaxDevices; ++n) EXPECT_EQ(LookupDevice(n)->TransportKind, TransportNone);
    EXPECT_EQ(sim::SimHidBus::Get().OpenHandles(), 0);
    UnregisterAll();
}

TEST_F(DeviceTest, ReleaseEndsEverythingAndTheStationsOpenAgain) {
    auto a = AttachSimCh9326("station-a");
    AttachSimCh9326("station-b");
    ASSERT_EQ(ZREDU_OpenDevice("station-a"), RES_OK);
    ASSERT_EQ(ZREDU_OpenDevice("station-b"), RES_OK);
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    EXPECT_EQ(ZREDU_Release(), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    EXPECT_EQ(LiveMonitorThreads.load(), 0);
    EXPECT_EQ(sim::SimHidBus::Get().OpenHandles(), 0);
    EXPECT_EQ(ZREDU_Release(), RES_OK);  // nothing left to do
    // The library is initialised again after the release. Opening the same two paths then shows
    // that their handles were given back.
    ASSERT_EQ(ZREDU_Init(), RES_OK);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(ZREDU_OpenDevice("station-a"), RES_OK);
    EXPECT_EQ(ZREDU_OpenDevice("station-b"), RES_OK);
}

TEST_F(DeviceTest, ClosingOneStationKeepsHandRaisesOfTheOtherComing) {
    auto a = AttachSimCh9326("station-a");
    auto b = AttachSimCh9326("station-b");
    ASSERT_EQ(ZREDU_OpenDevice("station-a"), RES_OK);
    ASSERT_EQ(ZREDU_OpenDevice("station-b"), RES_OK);
    EXPECT_EQ(ZREDU_CloseDevice(2), RES_OK);
    a->Send(sim::HandUpload(42));
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_HANDS));
    const Event e = EventLog::Get().OfType(EVENT_HANDS).at(0);
    EXPECT_EQ(e.device, 1);
    // The length of a batch event is the number of objects in the array, here 1, not the length of
    // the text. Card 42 is padded to ten digits.
    EXPECT_EQ(e.length, 1);
    EXPECT_EQ(e.data, R"([{"CardID":"0000000042","RepeatFlag":"00","Version":"1.2","Hand":"1"}])");
    // The last close ends the monitor thread.
    EXPECT_EQ(ZREDU_CloseDevice(1), RES_OK);
    EXPECT_TRUE(Eventually([] { return LiveMonitorThreads.load() == 0; }));
}

TEST_F(DeviceTest, ARefusedSecondStationDoesNotStopTheFirstOnesEvents) {
    auto a = AttachSimCh9326("station-a");
    auto b = AttachSimCh9326("station-b");
    b->SetModel("another model");
    ASSERT_EQ(ZREDU_OpenDevice("station-a"), RES_OK);
    // The refusal cleans up after station-b while station-a is open, and that must leave the
    // receive and monitor threads that serve station-a running.
    EXPECT_EQ(ZREDU_OpenDevice("station-b"), ERR_STATUS);
    a->Send(sim::HandUpload(7));
    EXPECT_TRUE(EventLog::Get().WaitForType(EVENT_HANDS));
}

// The callback is a plain function pointer and its lambda cannot capture, so the result travels
// through this global. The value 1 stands for a close that has not returned yet.
std::atomic<int> close_result{1};

TEST_F(DeviceTest, CloseFromInsideItsOwnCallbackRefusesAtOnce) {
    auto a = AttachSimCh9326("station-a");
    ASSERT_EQ(ZREDU_OpenDevice("station-a"), RES_OK);
    close_result = 1;
    ZREDU_SetCallbackAddr([](int device, int type, int length, const char* data) {
        // The close runs before the event is logged. If it waited for the thread it is called on,
        // the event would not be logged and the wait below would run out.
        if (type == EVENT_HANDS) close_result = ZREDU_CloseDevice(device);
        EventLog::Get().Add(Event{device, type, length, data ? data : "", data == nullptr});
    });
    a->Send(sim::HandUpload(7));
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_HANDS, 1, 5000));
    EXPECT_TRUE(Eventually([] { return close_result.load() != 1; }));
    EXPECT_EQ(close_result.load(), ZREDU_ERR_IN_CALLBACK);
    EXPECT_NE(LookupDevice(1), nullptr);
    ZREDU_SetCallbackAddr(nullptr);
    EXPECT_EQ(ZREDU_CloseDevice(1), RES_OK);
}

}  // namespace
