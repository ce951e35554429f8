// Library state: lookup, version, callback, initialisation.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

// A plain TEST without the library fixture: the version has to be available with no set-up made
// here.
TEST(MiddlewareVersion, IsOnePointTwoWithoutInit) {
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetMiddlewareVer(&major, &minor), RES_OK);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
}

// Every export that writes through an out-pointer refuses a null one with
// ERR_ARGUMENT, sends nothing and writes nothing through the other pointers.
struct NullOutCase {
    const char* name;
    // Gets the number of a registered device, which the exports that take none ignore. What it
    // returns is compared with ERR_ARGUMENT.
    std::function<int(int device)> call;
};

void PrintTo(const NullOutCase& c, std::ostream* os) { *os << c.name; }

class NullOutPointerTest : public LibraryTest, public ::testing::WithParamInterface<NullOutCase> {};

TEST_P(NullOutPointerTest, IsRefusedWithNothingSentOrWritten) {
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = RegisterSimStation("nullout", station, Capabilities::Every);
    ASSERT_NE(device, 0);
    // A good exchange first: the reply that a null pointer would receive is there.
    unsigned char major = 0, minor = 0;
    ASSERT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    // Drops the firmware request of the exchange above, so that the last check sees just what the
    // call under test sent.
    station->ClearRecord();
    EXPECT_EQ(GetParam().call(device), ERR_ARGUMENT);
    EXPECT_TRUE(station->Requests().empty());
}

// A call that wrote through its non-null pointer reports 99 instead of its result.
int Untouched(int result, unsigned char kept) { return kept == 0x5A ? result : 99; }

// Where an export has two out-pointers, there are cases for both being null and for either one,
// since a test of one pointer alone would let some of them through.
INSTANTIATE_TEST_SUITE_P(
    Exports, NullOutPointerTest,
    ::testing::Values(
        NullOutCase{"FirmwareBoth",
                    [](int d) { return ZREDU_GetFirmwareVer(d, nullptr, nullptr); }},
        NullOutCase{"FirmwareMajor",
                    [](int d) {
                        unsigned char minor = 0x5A;
                        return Untouched(ZREDU_GetFirmwareVer(d, nullptr, &minor), minor);
                    }},
        NullOutCase{"FirmwareMinor",
                    [](int d) {
                        unsigned char major = 0x5A;
                        return Untouched(ZREDU_GetFirmwareVer(d, &major, nullptr), major);
                    }},
        NullOutCase{"MiddlewareBoth", [](int) { return ZREDU_GetMiddlewareVer(nullptr, nullptr); }},
        NullOutCase{"MiddlewareMajor",
                    [](int) {
                        unsigned char minor = 0x5A;
                        return Untouched(ZREDU_GetMiddlewareVer(nullptr, &minor), minor);
                    }},
        NullOutCase{"MiddlewareMinor",
                    [](int) {
                        unsigned char major = 0x5A;
                        return Untouched(ZREDU_GetMiddlewareVer(&major, nullptr), major);
                    }},
        NullOutCase{"EnumDevices", [](int) { return ZREDU_EnumDevices(nullptr); }},
        NullOutCase{"DeviceStatus", [](int d) { return ZREDU_GetDeviceStatus(d, nullptr, 200); }},
        NullOutCase{"About", [](int d) { return ZREDU_About(d, nullptr, 16, 200); }},
        NullOutCase{"QueryReaderID", [](int d) { return ZREDU_QueryReaderID(d, nullptr, 200); }},
        NullOutCase{"Whitelist", [](int d) { return ZREDU_GetWhitelist(d, nullptr, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

class LookupTest : public LibraryTest {};

TEST_F(LookupTest, NumbersOutsideTheTableOrEmptyEntriesFindNothing) {
    const int device = RegisterDevice(TransportCom, 0);
    // The literal numbers below rely on the first registration getting number 1, so any other
    // result ends the test here.
    ASSERT_EQ(device, 1);
    EXPECT_NE(LookupDevice(1), nullptr);
    // The list mixes numbers that can't be devices, such as 0 and -1, with ones that merely have
    // none, such as 2. The lookup has to answer null for both kinds, so callers need one check.
    for (int n : {0, 101, -1, 2, 100, 1000}) EXPECT_EQ(LookupDevice(n), nullptr) << n;
    UnregisterDevice(1);
    // The same number was found a moment ago, so null here shows that unregistering gave up the
    // entry.
    EXPECT_EQ(LookupDevice(1), nullptr);
}

TEST_F(LookupTest, SecondInitKeepsWhatIsOpen) {
    const int device = RegisterDevice(TransportCom, 0);
    // Called with a device already in the table: an initialisation that cleared the state again
    // would lose it and bring DeviceCount back to 0.
    EXPECT_EQ(ZREDU_Init(), RES_OK);
    EXPECT_NE(LookupDevice(device), nullptr);
    // DeviceCount is shared state, so the table's mutex is held while it is read, here until the
    // end of the test.
    std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
    EXPECT_EQ(DeviceCount, 1);
}

TEST_F(LookupTest, NullCallbackIsAcceptedAndStopsEvents) {
    EXPECT_EQ(ZREDU_SetCallbackAddr(nullptr), RES_OK);
    // With no callback set the event must vanish. The size of 1 after the second SendEvent also
    // shows that it wasn't kept back and delivered once a callback was there again.
    SendEvent(1, EVENT_DISCONNECTED, 0, nullptr);
    EXPECT_TRUE(EventLog::Get().All().empty());
    EventLog::Get().Install();
    SendEvent(1, EVENT_DISCONNECTED, 0, nullptr);
    ASSERT_EQ(EventLog::Get().All().size(), 1u);
    // A null data pointer has to reach the callback as null, not as a pointer to something empty.
    EXPECT_TRUE(EventLog::Get().All()[0].null_data);
}

TEST(TraceLine, IsFormattedAndWrittenNowhere) {
    EXPECT_EQ(WriteLog("ZREDU_Init function, in Brisquard file, 1 line"), 1);
    TraceLine("a_function_name_that_is_rather_long", 123456);
}

// The trace lines handed over on this thread while it lives.
class TraceCapture {
public:
    TraceCapture() {
        // The order matters: old lines are cleared and the owner is set before the sink is
        // published. The other way round, a line could be matched against the previous owner or
        // wiped after it was taken.
        Lines().clear();
        Owner() = std::this_thread::get_id();
        TraceSink.store(&Take);
    }
    // Detaches the sink. The statics that Take uses outlive the object, so a call still running on
    // another thread doesn't reach into a destroyed capture.
    ~TraceCapture() { TraceSink.store(nullptr); }
    // The state is shared by all instances, so destroying a copy would detach the sink while the
    // first capture still lives. For the same reason one capture may exist at a time.
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::vector<std::string> Taken() const {
        // The copy is made under the lock and stays valid after the capture is gone.
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines();
    }

private:
    static void Take(const char* line) {
        std::lock_guard<std::mutex> lock(Mutex());
        // Other threads may trace meanwhile, and a line of theirs ahead of the export's would
        // upset the check on lines[0]. The text is copied into a string, so line need be valid
        // just for this call.
        if (std::this_thread::get_id() == Owner()) Lines().emplace_back(line);
    }
    static std::mutex& Mutex() {
        // Take is handed over as a plain function pointer and has no object to work on, so its
        // state must be static. Function-local statics provide that without definitions outside
        // the class.
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::thread::id& Owner() {
        static std::thread::id owner;
        return owner;
    }
};

struct TraceCase {
    const char* name;  // the export, as its trace line names it
    std::function<int(int device)> call;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class ExportTraceTest : public LibraryTest, public ::testing::WithParamInterface<TraceCase> {
protected:
    void TearDown() override {
        // Releases what the export under test left open, such as the device of the
        // ZREDU_OpenDevice case, before the fixture takes down the rest. In the ZREDU_Release case
        // this is a second release in a row.
        ZREDU_Release();
        LibraryTest::TearDown();
    }
};

// An export's first trace line names the export itself, never the lambda
// its body runs in.
TEST_P(ExportTraceTest, FirstLineNamesTheExport) {
    auto station = std::make_shared<sim::SimBaseStation>();
    // Comes before the capture, so that lines traced while registering can't stand ahead of the
    // export's own.
    const int device = RegisterSimStation("traced", station, Capabilities::Every);
    ASSERT_NE(device, 0);
    std::vector<std::string> lines;
    {
        TraceCapture capture;
        // The result is ignored, since the trace line is due whether the export succeeds or not.
        GetParam().call(device);
        // Has to be read inside the block; its end detaches the sink, and the checks then work on
        // the copy.
        lines = capture.Taken();
    }
    ASSERT_FALSE(lines.empty());
    const std::string head = std::string(GetParam().name) + " function, in Brisquard file, ";
    // With position 0, rfind can match at the start alone, which makes this a prefix test. For
    // "ZREDU_Init function, in Brisquard file, 1 line" the head matches, stoi reads the 1 and
    // stops at the space, and the last five characters are " line".
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    EXPECT_GT(std::stoi(lines[0].substr(head.size())), 0) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 5), " line") << lines[0];
    // Inside a lambda __func__ is operator(), so a trace that took its name there would give
    // itself away. The later lines are searched too, not just the first.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("operator()"), std::string::npos) << line;
}

// Stands at namespace scope so that a lambda without captures can pass it to ZREDU_AnswerStart.
const int kTypes[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportTraceTest,
    ::testing::Values(
        TraceCase{"ZREDU_Init", [](int) { return ZREDU_Init(); }},
        TraceCase{"ZREDU_OpenDevice",
                  [](int) {
                      // The simulated bridge must be attached under the same name before the open
                      // call looks for it. This runs while the capture is on, so attaching must
                      // trace nothing on this thread, or its line would come first.
                      AttachSimCh9326("trace-open");
                      return ZREDU_OpenDevice("trace-open");
                  }},
        TraceCase{"ZREDU_CloseDevice", [](int d) { return ZREDU_CloseDevice(d); }},
        TraceCase{"ZREDU_Release", [](int) { return ZREDU_Release(); }},
        TraceCase{"ZREDU_GetFirmwareVer",
                  [](int d) {
                      unsigned char major = 0, minor = 0;
                      return ZREDU_GetFirmwareVer(d, &major, &minor);
                  }},
        TraceCase{"ZREDU_GetDeviceStatus",
                  [](int d) {
                      DeviceStatus status{};
                      return ZREDU_GetDeviceStatus(d, &status, 100);
                  }},
        TraceCase{"ZREDU_About",
                  [](int d) {
                      char text[8];
                      return ZREDU_About(d, text, sizeof text, 100);
                  }},
        TraceCase{"ZREDU_SetWorkMode", [](int d) { return ZREDU_SetWorkMode(d, 1, "1", 100); }},
        TraceCase{"ZREDU_Start", [](int d) { return ZREDU_Start(d); }},
        TraceCase{"ZREDU_Stop", [](int d) { return ZREDU_Stop(d); }},
        TraceCase{"ZREDU_UpdateTime", [](int d) { return ZREDU_UpdateTime(d, 100); }},
        TraceCase{"ZREDU_Reset", [](int d) { return ZREDU_Reset(d, 100); }},
        TraceCase{"ZREDU_SetReaderID", [](int d) { return ZREDU_SetReaderID(d, 7, 100); }},
        TraceCase{"ZREDU_QueryReaderID",
                  [](int d) {
                      int id = 7;
                      return ZREDU_QueryReaderID(d, &id, 100);
                  }},
        TraceCase{"ZREDU_Encrypt", [](int d) { return ZREDU_Encrypt(d, 1, 100); }},
        TraceCase{"ZREDU_UnlockRegister", [](int d) { return ZREDU_UnlockRegister(d, 100); }},
        TraceCase{"ZREDU_AutoTest", [](int d) { return ZREDU_AutoTest(d, 0, 0, 100); }},
        TraceCase{"ZREDU_ConcurrentTest", [](int d) { return ZREDU_ConcurrentTest(d, 0, 100); }},
        TraceCase{"ZREDU_CarrierTest", [](int d) { return ZREDU_CarrierTest(d, 1, 100); }},
        TraceCase{"ZREDU_Att_All_Start", [](int d) { return ZREDU_Att_All_Start(d, 100); }},
        TraceCase{"ZREDU_Att_All_Close", [](int d) { return ZREDU_Att_All_Close(d, 100); }},
        TraceCase{"ZREDU_Att_All_Init", [](int d) { return ZREDU_Att_All_Init(d, 100); }},
        TraceCase{"ZREDU_EnableWhitelist", [](int d) { return ZREDU_EnableWhitelist(d, 1, 100); }},
        TraceCase{"ZREDU_AddtoWhitelist",
                  [](int d) {
                      char cards[] = "12;34";
                      return ZREDU_AddtoWhitelist(d, cards, 100);
                  }},
        TraceCase{"ZREDU_RemovefromWhitelist",
                  [](int d) { return ZREDU_RemovefromWhitelist(d, "12", 100); }},
        TraceCase{"ZREDU_GetWhitelist",
                  [](int d) {
                      unsigned long long cards[200] = {};
                      return ZREDU_GetWhitelist(d, cards, 0);
                  }},
        TraceCase{"ZREDU_UpgradeStop", [](int d) { return ZREDU_UpgradeStop(d, 100); }},
        TraceCase{"ZREDU_Program_HandShark", [](int d) { return ZREDU_Program_HandShark(d); }},
        TraceCase{"ZREDU_Program_FileSize", [](int d) { return ZREDU_Program_FileSize(d, 256); }},
        TraceCase{"ZREDU_Program_Over", [](int d) { return ZREDU_Program_Over(d); }},
        TraceCase{"ZREDU_AnswerStart",
                  [](int d) { return ZREDU_AnswerStart(d, 1, kTypes, 1, 100); }},
        TraceCase{"ZREDU_AnswerStop", [](int d) { return ZREDU_AnswerStop(d, 100); }},
        TraceCase{"ZREDU_AttStart", [](int d) { return ZREDU_AttStart(d, "12", 100); }},
        TraceCase{"ZREDU_AttClose", [](int d) { return ZREDU_AttClose(d, "12", 100); }},
        TraceCase{"ZREDU_HeartBeat", [](int d) { return ZREDU_HeartBeat(d, 100); }},
        TraceCase{"ZREDU_StartRecvData", [](int d) { return ZREDU_StartRecvData(d); }},
        TraceCase{"ZREDU_StopRecvData", [](int d) { return ZREDU_StopRecvData(d); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct CardCase {
    const char* text;
    // Signed and 64 bits wide, so it can lie outside what the five wire bytes carry.
    std::int64_t value;
    // The low 40 bits of value, high byte first, written as hex pairs with spaces between them.
    const char* wire;
};

class CardNumberTest : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardNumberTest, TextToValueAndWire) {
    const std::int64_t v = CardNumberFromText(GetParam().text);
    EXPECT_EQ(v, GetParam().value);
    std::uint8_t wire[5];
    // The cast wraps a negative value modulo 2^64 and leaves its low 40 bits as they are, so -1
    // becomes five bytes of FF.
    PutCardNumber(static_cast<std::uint64_t>(v), wire);
    EXPECT_EQ(sim::Hex(sim::Bytes(wire, wire + 5)), GetParam().wire);
}

// Text is read as strtoll reads it: leading white space and a sign are accepted, reading stops at
// the first non-digit, and text without digits gives 0. Overflow is clamped to INT64_MAX, whose
// low 40 bits are all set, or INT64_MIN, where they are all clear. 1099511627776 is 2^40 and keeps
// its value but goes out as zeros; 9876543210 is 0x24CB016EA and gives 02 4C B0 16 EA.
INSTANTIATE_TEST_SUITE_P(
    Cards, CardNumberTest,
    ::testing::Values(CardCase{"255", 255, "00 00 00 00 FF"}, CardCase{"", 0, "00 00 00 00 00"},
                      CardCase{"abc", 0, "00 00 00 00 00"},
                      CardCase{"  \t+12x", 12, "00 00 00 00 0C"},
                      CardCase{"1099511627776", 1099511627776LL, "00 00 00 00 00"},
                      CardCase{"9876543210", 9876543210LL, "02 4C B0 16 EA"},
                      CardCase{"-1", -1, "FF FF FF FF FF"},
                      CardCase{"99999999999999999999", INT64_MAX, "FF FF FF FF FF"},
                      CardCase{"-99999999999999999999", INT64_MIN, "00 00 00 00 00"},
                      CardCase{"9223372036854775807", INT64_MAX, "FF FF FF FF FF"},
                      CardCase{"-9223372036854775808", INT64_MIN, "00 00 00 00 00"}));

TEST(CardNumber, NullTextIsZeroAndWireRoundTrips) {
    EXPECT_EQ(CardNumberFromText(nullptr), 0);
    std::uint8_t wire[5];
    PutCardNumber(0xFFFFFFFFFFull, wire);
    // The largest number that five bytes can hold comes back positive: the top bit is not taken
    // for a sign.
    EXPECT_EQ(GetCardNumber(wire), 0xFFFFFFFFFFull);
}

}  // namespace
