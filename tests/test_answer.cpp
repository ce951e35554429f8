// Answer configuration, answer start and stop, and the two radio tests.
#include <climits>
#include <cstring>
#include <optional>
#include <set>

#include "service/answer.h"
#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// ------------------------------------------------------------ text fields

struct SplitCase {
    const char* text;
    const char* delimiter;
    // Expected result in text order. Text with no field at all gives an empty list, not a list
    // holding one empty string.
    std::vector<std::string> fields;
};

// Each row is one call of SplitString, and the whole list is compared, so an extra, missing or
// reordered field fails.
class SplitStringTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStringTest, KeepsTheNonEmptyFieldsInOrder) {
    EXPECT_EQ(SplitString(GetParam().text, GetParam().delimiter), GetParam().fields);
}

// Runs of delimiters, and delimiters at either end, leave no empty field behind, so a missing
// field moves the later ones forward: ":65" gives the single field "65", not an empty first field.
// Blanks are kept, and "5:65,130" split at the colon leaves "65,130" whole for a second split at
// the comma.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitStringTest,
    ::testing::Values(SplitCase{"10,1", ",", {"10", "1"}}, SplitCase{"10,,1", ",", {"10", "1"}},
                      SplitCase{",7,", ",", {"7"}}, SplitCase{"", ",", {}},
                      SplitCase{",,,", ",", {}}, SplitCase{"5:65,130", ":", {"5", "65,130"}},
                      SplitCase{":65", ":", {"65"}}, SplitCase{"5:65:130", ":", {"5", "65", "130"}},
                      SplitCase{" a , b ", ",", {" a ", " b "}}));

struct NumberCase {
    const char* field;
    // ReadNumber has no way to report failure: text without a number reads as 0, and a number too
    // large or too small for an int is clamped to INT_MAX or INT_MIN.
    int number;                // ReadNumber
    // ReadEntry tells those cases apart: nullopt stands for no number and for one out of range,
    // while a written "0" is a real 0.
    std::optional<int> entry;  // ReadEntry
};

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

// Both readers get the same field, so a row shows where they agree and where only ReadEntry
// reports a failure.
TEST_P(NumberTest, ReadsTheLeadingNumber) {
    EXPECT_EQ(ReadNumber(GetParam().field), GetParam().number);
    EXPECT_EQ(ReadEntry(GetParam().field), GetParam().entry);
}

// Leading blanks and one sign are accepted and reading stops at the first other character, so "
// \t+130x" is 130, while " - 5" has a blank after the sign and holds no number. The range is
// decided by the value, not by the digit count: 21 digits with leading zeros still read as 12, but
// 2147483648, one past INT_MAX, is clamped by one reader and refused by the other.
INSTANTIATE_TEST_SUITE_P(
    Fields, NumberTest,
    ::testing::Values(NumberCase{"65", 65, 65}, NumberCase{"  \t+130x", 130, 130},
                      NumberCase{"-1", -1, -1}, NumberCase{"", 0, std::nullopt},
                      NumberCase{"abc", 0, std::nullopt}, NumberCase{"+", 0, std::nullopt},
                      NumberCase{" - 5", 0, std::nullopt}, NumberCase{"0", 0, 0},
                      NumberCase{"2147483647", INT_MAX, INT_MAX},
                      NumberCase{"2147483648", INT_MAX, std::nullopt},
                      NumberCase{"-2147483648", INT_MIN, INT_MIN},
                      NumberCase{"-2147483649", INT_MIN, std::nullopt},
                      NumberCase{"000000000000000000012", 12, 12},
                      NumberCase{"99999999999999999999999", INT_MAX, std::nullopt}));

// ------------------------------------------------------------------ frames

struct FrameCase {
    // Also the name of the generated test, so it must be unique in the table and hold no blanks or
    // punctuation.
    const char* name;
    Bytes frame;  // as built, last byte free
    const char* wire;
};

// FrameCase means the struct just above: a name declared in this unnamed namespace hides
// testsupport::FrameCase, which the using-directive makes visible only as if it were at global
// scope.
class FrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, CarriesTheWorkedBytes) {
    // A copy, because the parameter is const and the last byte has yet to be filled in.
    Bytes frame = GetParam().frame;
    // The checksum covers the bytes before the last one and brings the sum of the whole frame to 0
    // modulo 256. For A1 FF 06 80 00 01 01 02 the sum is 0x22A, its low byte 0x2A, and 0x100 -
    // 0x2A = 0xD6.
    frame.back() = FrameChecksum(frame.data(), static_cast<int>(frame.size()) - 1);
    EXPECT_EQ(sim::Hex(frame), GetParam().wire);
}

// The frame builders return arrays whose size depends on the frame; this turns them into one type
// that fits a table row.
template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The eight entries not written here are 0 by the rules of C++ initialisation, and they travel as
// zeros in the mode 3 frame. 65 is 0x41 and 130 is 0x82 on the wire.
const int kEntries65And130[10] = {65, 130};
// Nine values, which together with the question count make ten half-bytes, or five bytes of the
// packed frame: count 5 and these values give 51 23 12 31 23.
const int kPacked[9] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
// Only the low four bits of each value travel; a tenth entry is not sent.
const int kPackedWide[10] = {0x1F, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};

// The third byte counts the bytes after it, checksum included: 06 in the mode 1 frame, 0F in the
// stored mode 3 frame with its ten entries, 09 in the packed one. Values are cut to the room they
// have: 0x164 travels as 64 and -1 as FF, and in the packed frame count 17 (0x11) and value 0x1F
// shrink to 1 and F, giving 1F as the first packed byte.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(
        FrameCase{"Mode1Type2", B(AnswerStartFrame(1, 1, 2)), "A1 FF 06 80 00 01 01 02 D6"},
        FrameCase{"Mode2Count10Type1", B(AnswerStartFrame(2, 10, 1)), "A1 FF 06 80 00 02 0A 01 CD"},
        FrameCase{"Mode3Stored", B(AnswerStartFrame3(5, kEntries65And130)),
                  "A1 FF 0F 80 00 03 05 41 82 00 00 00 00 00 00 00 00 06"},
        FrameCase{"Mode3Packed", B(PackedAnswerStartFrame3(5, kPacked)),
                  "A1 FF 09 80 00 03 51 23 12 31 23 FA"},
        FrameCase{"Mode3PackedCount17", B(PackedAnswerStartFrame3(17, kPackedWide)),
                  "A1 FF 09 80 00 03 1F 23 45 67 89 5D"},
        FrameCase{"LowBytesOnly", B(AnswerStartFrame(2, 0x164, -1)), "A1 FF 06 80 00 02 64 FF 75"},
        FrameCase{"AnswerStop", B(AnswerStopFrame()), "A1 FF 03 81 00 DC"},
        FrameCase{"AutoTestStart5", B(AutoTestFrame(1, 5)), "A1 FF 05 83 00 01 05 D2"},
        FrameCase{"AutoTestStop0", B(AutoTestFrame(0, 0)), "A1 FF 05 83 00 00 00 D8"},
        FrameCase{"ConcurrentStart", B(ConcurrentTestFrame(1)), "A1 FF 04 84 00 01 D7"},
        FrameCase{"ConcurrentStop", B(ConcurrentTestFrame(0)), "A1 FF 04 84 00 00 D8"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- configuration

// The configuration a test starts from, so that "nothing changed" shows.
void SeedConfiguration() {
    // These globals are the library's single stored configuration. The values must stay equal to
    // kSeeded, and the timeout must differ from the 500 the cases pass, or an unchanged timeout
    // could not be told from a stored one.
    WorkMode = 2;
    QuestionCount = 42;
    // All ten entries are filled with nonzero values, so that clearing even one of them shows in
    // the comparison.
    for (int i = 0; i < 10; ++i) QuestionTypes[i] = 100 + i;
    SessionTimeout = 4321;
}

struct Stored {
    int mode;
    int count;
    // Since trailing zeros are left out, an entry of 0 shows only when a nonzero one follows it:
    // {0, 65} keeps its 0, while a lone 0 compares equal to an empty list.
    std::vector<int> types;  // the entries before the zeros
    std::uint32_t timeout;
};
// What SeedConfiguration writes, as Current() reads it back.
const Stored kSeeded = {2, 42, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 4321};

// Appended piece by piece: "text" + std::to_string(...) makes GCC 12 at -O3
// report a false overlap.
std::string Describe(const Stored& s) {
    // The comparison is made on text, so that a failing test prints the whole configuration,
    // expected and actual, on one line each.
    std::string text = "mode ";
    text.append(std::to_string(s.mode)).append(" count ").append(std::to_string(s.count));
    text.append(" timeout ").append(std::to_string(s.timeout)).append(" types");
    for (int t : s.types) text.append(" ").append(std::to_string(t));
    return text;
}

Stored Current() {
    // The two pointers select the vector's range constructor, which copies the ten entries; they
    // cannot be taken as list elements, since a pointer does not convert to int.
    Stored s{WorkMode, QuestionCount, {QuestionTypes, QuestionTypes + 10}, SessionTimeout};
    while (!s.types.empty() && s.types.back() == 0) s.types.pop_back();
    // The result is a copy; later changes to the globals do not reach it.
    return s;
}

// One bit per case: a vector of them beside Stored's vector makes GCC 12
// warn of uninitialized use at -O3.
struct ClearBit {
    // Index into the device's UsageMask. A negative value leaves the block as it is, and the tests
    // check for that before they index.
    int byte = -1;  // none
    // The bits to clear, as a mask; 0xFF clears the whole byte.
    std::uint8_t bit = 0;
};

struct ConfigCase {
    const char* name;
    int mode;
    const char* text;
    int result;
    // Expected for refused texts too, since a refusal may come after part of the configuration was
    // written. The timeout is stored last: it is 500 where the call succeeds and keeps the seeded
    // 4321 in the rows that fail.
    Stored stored;  // the timeout given is 500
    ClearBit cleared = {};
};

// LibraryTest supplies the fixture and WithParamInterface only the parameter; deriving from
// TestWithParam as well would bring in a second testing::Test base.
class WorkModeTest : public LibraryTest, public ::testing::WithParamInterface<ConfigCase> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // No station stands behind handle 0. These cases look only at the result and at the stored
        // configuration, so none is needed.
        device = RegisterDevice(TransportCom, 0);
        record = LookupDevice(device);
        // A newly registered record has an all-zero capability block, with which the valid texts
        // would be refused as unsupported. The default block offers the three modes.
        const auto mask = sim::DefaultUsageMask();
        std::copy(mask.begin(), mask.end(), record->UsageMask);
        SeedConfiguration();
    }
    int device = 0;
    DeviceRecord* record = nullptr;
};

// One capability is taken away if the row asks for it, then the text is stored and the globals are
// read back. A row thus pins the result and also how far the call got before it returned.
TEST_P(WorkModeTest, StoresWhatTheTextSays) {
    const ConfigCase& c = GetParam();
    // Clearing a bit makes this station lack one feature. In the bytes used here bit 0x80 offers
    // the mode itself: byte 2 for mode 1, byte 6 for mode 2 and byte 10 for mode 3. Lower bits
    // offer the question types. The cast is needed because ~ works on int.
    if (c.cleared.byte >= 0)
        record->UsageMask[c.cleared.byte] =
            static_cast<std::uint8_t>(record->UsageMask[c.cleared.byte] & ~c.cleared.bit);
    EXPECT_EQ(ZREDU_SetWorkMode(device, c.mode, c.text, 500), c.result);
    EXPECT_EQ(Describe(Current()), Describe(c.stored));
}

constexpr int OK = RES_OK;
constexpr int ARG = ERR_ARGUMENT;
constexpr int UNS = ERR_UNSUPPORTED;

// A bad mode, a null text or a mode not offered leaves the seed whole; later refusals leave a
// cleared or partly filled configuration. A mode 3 entry holds its type in the top two bits of the
// byte and an amount in the low six: 65 is type 1, 130 type 2, 193 type 3. An entry is stored,
// then checked against byte 10, before the amounts are summed: 63+63+9 = 135 passes, 136 and 0 do
// not. With bit 0x10 cleared, "5:65,130,66" stops at 130, already stored, and never reaches 66.
INSTANTIATE_TEST_SUITE_P(
    Texts, WorkModeTest,
    ::testing::Values(
        ConfigCase{"Mode1Type2", 1, "2", OK, {1, 1, {2}, 500}},
        ConfigCase{"Mode1Empty", 1, "", OK, {1, 1, {}, 500}},
        ConfigCase{"Mode1Letters", 1, "abc", OK, {1, 1, {}, 500}},
        ConfigCase{"Mode1BlanksThen0", 1, "   0", OK, {1, 1, {}, 500}},
        ConfigCase{"Mode1IgnoresAfterTheNumber", 1, "2,9", OK, {1, 1, {2}, 500}},
        ConfigCase{"Mode1Type5", 1, "5", UNS, {1, 0, {5}, 4321}},
        ConfigCase{"Mode1Type4NeedsBit01", 1, "4", UNS, {1, 0, {4}, 4321}, {2, 0x01}},
        ConfigCase{"Mode1NotOffered", 1, "2", UNS, kSeeded, {2, 0x80}},
        ConfigCase{"Mode2", 2, "10,1", OK, {2, 10, {1}, 500}},
        ConfigCase{"Mode2EmptyField", 2, "10,,1", OK, {2, 10, {1}, 500}},
        ConfigCase{"Mode2LeadingComma", 2, ",10,1", OK, {2, 10, {1}, 500}},
        ConfigCase{"Mode2ThirdFieldIgnored", 2, "10,1,7", OK, {2, 10, {1}, 500}},
        ConfigCase{"Mode2OneField", 2, "10,", ARG, {2, 0, {}, 4321}},
        ConfigCase{"Mode2Empty", 2, "", ARG, {2, 0, {}, 4321}},
        ConfigCase{"Mode2Count100", 2, "100,1", ARG, {2, 100, {1}, 4321}},
        ConfigCase{"Mode2CountMinus1", 2, "-1,1", ARG, {2, -1, {1}, 4321}},
        ConfigCase{"Mode2CountSaturates", 2, "99999999999,1", ARG, {2, INT_MAX, {1}, 4321}},
        ConfigCase{"Mode2Count99Type4", 2, "99,4", OK, {2, 99, {4}, 500}},
        ConfigCase{"Mode2Type4NeedsBit01", 2, "99,4", UNS, {2, 99, {4}, 4321}, {6, 0x01}},
        ConfigCase{"Mode2TypeBitsAreByte6s", 2, "10,1", OK, {2, 10, {1}, 500}, {2, 0x20}},
        ConfigCase{"Mode3", 3, "5:65,130", OK, {3, 5, {65, 130}, 500}},
        ConfigCase{"Mode3Sum135", 3, "5:63,63,9", OK, {3, 5, {63, 63, 9}, 500}},
        ConfigCase{"Mode3Sum136", 3, "5:63,63,10", ARG, {3, 5, {63, 63, 10}, 4321}},
        ConfigCase{"Mode3Sum0", 3, "5:0", ARG, {3, 5, {}, 4321}},
        ConfigCase{"Mode3ElevenEntries", 3, "5:1,1,1,1,1,1,1,1,1,1,1", ARG, {3, 5, {}, 4321}},
        ConfigCase{"Mode3TenEntries",
                   3,
                   "5:1,1,1,1,1,1,1,1,1,1",
                   OK,
                   {3, 5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 500}},
        ConfigCase{"Mode3NoColon", 3, "5", ARG, {3, 0, {}, 4321}},
        ConfigCase{"Mode3NothingAfterColon", 3, "5:", ARG, {3, 0, {}, 4321}},
        ConfigCase{"Mode3NothingBeforeColon", 3, ":65", ARG, {3, 0, {}, 4321}},
        ConfigCase{"Mode3SecondColonEndsTheEntries", 3, "5:65:130", OK, {3, 5, {65}, 500}},
        ConfigCase{"Mode3UnreadableEntryStays0", 3, "5:abc,65", OK, {3, 5, {0, 65}, 500}},
        ConfigCase{"Mode3OutOfRangeEntryStays0", 3, "5:99999999999,65", OK, {3, 5, {0, 65}, 500}},
        ConfigCase{"Mode3Entry0NeedsBit40", 3, "5:abc,65", UNS, {3, 5, {}, 4321}, {10, 0x40}},
        ConfigCase{"Mode3Entry256", 3, "5:256", UNS, {3, 5, {256}, 4321}},
        ConfigCase{"Mode3EntryMinus1", 3, "5:-1", UNS, {3, 5, {-1}, 4321}},
        ConfigCase{"Mode3StopsAtTheFailingEntry",
                   3,
                   "5:65,130,66",
                   UNS,
                   {3, 5, {65, 130}, 4321},
                   {10, 0x10}},
        ConfigCase{"Mode3Type3NeedsBit08", 3, "5:193", UNS, {3, 5, {193}, 4321}, {10, 0x08}},
        ConfigCase{"Mode3Type3", 3, "5:193", OK, {3, 5, {193}, 500}},
        ConfigCase{"Mode3IgnoresByte2", 3, "5:65", OK, {3, 5, {65}, 500}, {2, 0xFF}},
        ConfigCase{"Mode3CountUnchecked", 3, "300:65", OK, {3, 300, {65}, 500}},
        ConfigCase{"Mode3BlanksAndSigns", 3, " 7: 65,+130", OK, {3, 7, {65, 130}, 500}},
        ConfigCase{"Mode3NotOffered", 3, "5:65", UNS, kSeeded, {10, 0x80}},
        ConfigCase{"Mode0", 0, "2", UNS, kSeeded}, ConfigCase{"Mode4", 4, "2", UNS, kSeeded},
        ConfigCase{"NullText", 1, nullptr, ARG, kSeeded}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// Nothing is registered in this test, so both numbers name no device. The device is looked up
// before the configuration is touched, which is why the seed survives a valid mode and text.
TEST_F(LibraryTest, WorkModeForADeviceNotOpenChangesNothing) {
    SeedConfiguration();
    EXPECT_EQ(ZREDU_SetWorkMode(1, 1, "2", 500), RES_NO_DEVICE);
    EXPECT_EQ(ZREDU_SetWorkMode(101, 1, "2", 500), RES_NO_DEVICE);
    EXPECT_EQ(Describe(Current()), Describe(kSeeded));
}

TEST_F(LibraryTest, WorkModeChecksTheNamedDevicesOwnBlock) {
    // This one keeps the all-zero block of its registration and so offers no mode.
    const int plain = RegisterDevice(TransportCom, 0);
    const int rich = RegisterDevice(TransportCom, 0);
    const auto mask = sim::DefaultUsageMask();
    std::copy(mask.begin(), mask.end(), LookupDevice(rich)->UsageMask);
    // The device registered first offers nothing, whatever was read last.
    EXPECT_EQ(ZREDU_SetWorkMode(plain, 1, "2", 500), ERR_UNSUPPORTED);
    EXPECT_EQ(ZREDU_SetWorkMode(rich, 1, "2", 500), RES_OK);
}

// ------------------------------------------------------ against a station

// A simulated station on a HID bridge, its receive thread running, every
// feature offered; the answer thread is ended after each test.
class StationTest : public LibraryTest {
protected:
    // The CH9326 bridge is the default; SessionTest calls Attach a second time to swap it.
    void SetUp() override {
        LibraryTest::SetUp();
        Attach(Bridge::Ch9326);
    }
    void TearDown() override {
        // Comes before the base tear-down, which removes the devices, so that no answer thread
        // outlives the device it works with.
        EndDeliveryThreads();
        LibraryTest::TearDown();
    }
    // Replaces the station and its device record, so `device`, `record` and `station` taken before
    // a call are stale after it. The assertions leave only this function, but a fatal failure
    // during SetUp still makes googletest skip the test body.
    void Attach(Bridge bridge) {
        // The old device goes first: that ends its receive thread before the bus under it is
        // reset. A device number of 0 means none is attached yet.
        if (device != 0) UnregisterDevice(device);
        sim::SimHidBus::Get().Reset();
        station = std::make_shared<sim::SimBaseStation>();
        device = RegisterSimStation(bridge == Bridge::Ch9326 ? "answers" : "ANS001", station,
                                    Capabilities::Default, bridge);
        record = LookupDevice(device);
        ASSERT_NE(record, nullptr);
        if (bridge == Bridge::Ch9326) {
            // Waiting for this call places it before the ClearRecord below. If it came later, it
            // would land in the record the test counts from.
            ASSERT_TRUE(Eventually(
                [] { return sim::SimHidBus::Get().CountCalls("CH9326InitThreadData") == 1u; }));
        }
        // The two bridge libraries empty their input under different names; Flushes() counts
        // whichever belongs to the attached bridge.
        flush_call = bridge == Bridge::Ch9326 ? "CH9326ClearThreadData" : "HidUart_FlushBuffers";
        sim::SimHidBus::Get().ClearRecord();
    }
    // The timeout becomes SessionTimeout, which ZREDU_Start and ZREDU_Stop use as their reply wait
    // because they take none of their own. It is one value for the library, not one per device.
    void Configure(int mode, const char* text, std::uint32_t timeout_ms = 2000) {
        ASSERT_EQ(ZREDU_SetWorkMode(device, mode, text, timeout_ms), RES_OK) << text;
    }
    // Puts bytes into the staging buffer as if the receive thread had.
    void StageAnswers(std::uint32_t count) {
        // The receive thread is running and appends to the same buffers, so lengths and bytes are
        // changed together under the device's lock.
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        // Fills both buffers with `count` bytes each, so Staged() then reports twice the count: 18
        // staged here read back as 36. `count` must fit either buffer.
        std::memset(record->AnswerBuf.get(), 0xB1, count);
        record->AnswerLen = count;
        std::memset(record->HandBuf.get(), 0xB1, count);
        record->HandLen = count;
    }
    std::uint32_t Staged() {
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        return record->AnswerLen + record->HandLen;
    }
    // The frames with this command byte that reached the station, in order of arrival. Comparing
    // the whole list also proves that no extra frame was sent.
    std::vector<std::string> Sent(std::uint8_t cmd) const {
        std::vector<std::string> frames;
        for (const Bytes& frame : station->RequestsWith(cmd)) frames.push_back(sim::Hex(frame));
        return frames;
    }
    std::size_t Flushes() const { return sim::SimHidBus::Get().CountCalls(flush_call); }
    // A new answer thread counts itself as it begins: wait for that first.
    static int AnswerThreadsOnceStarted() {
        // Waits for the first thread only and gives up after 2 s, so the result is 0 when none
        // began. A second thread that begins later is not waited for.
        Eventually([] { return LiveAnswerThreads.load() > 0; }, 2000);
        return LiveAnswerThreads.load();
    }

    std::shared_ptr<sim::SimBaseStation> station;
    int device = 0;
    // Points into the library's own record of `device`; it is not owned here and must not be used
    // once the device is unregistered.
    DeviceRecord* record = nullptr;
    std::string flush_call;
};

// The sum of the first five bytes is 0x224, so the checksum is 0x100 - 0x24 = 0xDC.
const char* const kStopFrame = "A1 FF 03 81 00 DC";

struct StartCase {
    const char* name;
    int mode;
    const char* text;
    const char* wire;
};

class StartFrameTest : public StationTest, public ::testing::WithParamInterface<StartCase> {};

// The mode, count and types reach the station only through the stored configuration: ZREDU_Start
// is given nothing but the device.
TEST_P(StartFrameTest, SendsTheStoredConfiguration) {
    Configure(GetParam().mode, GetParam().text);
    EXPECT_EQ(ZREDU_Start(device), RES_OK);
    // Comparing with a list of one frame also shows that the start was not sent twice.
    EXPECT_EQ(Sent(CMD_ANSWER_START), std::vector<std::string>{GetParam().wire});
    EXPECT_EQ(AnswerThreadsOnceStarted(), 1);
}

// Mode 3 goes out in the long form here, with ten whole bytes of entries; the packed form belongs
// to ZREDU_AnswerStart.
INSTANTIATE_TEST_SUITE_P(
    Configurations, StartFrameTest,
    ::testing::Values(StartCase{"Mode1Type2", 1, "2", "A1 FF 06 80 00 01 01 02 D6"},
                      StartCase{"Mode2Count10Type1", 2, "10,1", "A1 FF 06 80 00 02 0A 01 CD"},
                      StartCase{"Mode3", 3, "5:65,130",
                                "A1 FF 0F 80 00 03 05 41 82 00 00 00 00 00 00 00 00 06"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(StationTest, StartWithoutAConfigurationSendsNothing) {
    // 0 is not a mode, so the start is refused before it empties anything: the 18 bytes staged in
    // each of the two buffers are still there, 36 in all, and the bridge was not flushed.
    WorkMode = 0;
    StageAnswers(18);
    EXPECT_EQ(ZREDU_Start(device), ERR_UNSUPPORTED);
    EXPECT_TRUE(station->Requests().empty());
    EXPECT_EQ(Staged(), 36u);
    EXPECT_EQ(Flushes(), 0u);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
}

TEST_F(StationTest, StartChecksTheModeAgainstTheNamedDevice) {
    Configure(2, "10,1");
    // 0x7F clears bit 0x80, the offer of mode 2, after the configuration was accepted. The start
    // must therefore check the block again and cannot rely on the check made when the text was
    // stored.
    record->UsageMask[6] = 0x7F;  // mode 2 no longer offered by this station
    EXPECT_EQ(ZREDU_Start(device), ERR_UNSUPPORTED);
    EXPECT_TRUE(station->Requests().empty());
    EXPECT_EQ(ZREDU_Start(device + 1), RES_NO_DEVICE);
}

TEST_F(StationTest, StartEmptiesTheStagingBuffersAndFlushesTheBridge) {
    Configure(1, "2");
    StageAnswers(40);
    EXPECT_EQ(ZREDU_Start(device), RES_OK);
    EXPECT_EQ(Flushes(), 1u);
    // Lengths and bytes are read under the lock the receive thread takes, so the four checks see
    // one state.
    std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
    EXPECT_EQ(record->AnswerLen, 0u);
    EXPECT_EQ(record->HandLen, 0u);
    // The old bytes are overwritten with zeros as well; resetting the lengths alone would leave
    // 0xB1 here.
    EXPECT_EQ(std::count(record->AnswerBuf.get(), record->AnswerBuf.get() + 40, 0), 40);
    EXPECT_EQ(std::count(record->HandBuf.get(), record->HandBuf.get() + 40, 0), 40);
}

TEST_F(StationTest, Mode3WithFewerThanTenEntriesNeedsType0) {
    // The zero entries after the configured ones are type 0 too.
    Configure(3, "5:65,130");
    // 0xBF clears bit 0x40, the offer of type 0. The text itself passed earlier, as 65 and 130 are
    // types 1 and 2; the start also checks the eight zeros that fill the frame up to ten entries.
    record->UsageMask[10] = 0xBF;
    StageAnswers(18);
    EXPECT_EQ(ZREDU_Start(device), ERR_UNSUPPORTED);
    EXPECT_TRUE(station->Requests().empty());
    // Still 0, so the refusal left no reply expected that a later frame could be matched with.
    EXPECT_EQ(record->AwaitingReply.load(), 0);
    // Refused after the staging buffers were emptied and the bridge flushed.
    EXPECT_EQ(Staged(), 0u);
    EXPECT_EQ(Flushes(), 1u);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
}

TEST_F(StationTest, AShorterMode3ConfigurationSendsZerosAfterItsEntries) {
    // Leaves 67 and 68 in the third and fourth entries. The second text must clear them, or they
    // would follow 41 82 in the frame below.
    Configure(3, "9:65,66,67,68");
    Configure(3, "5:65,130");
    EXPECT_EQ(ZREDU_Start(device), RES_OK);
    EXPECT_EQ(Sent(CMD_ANSWER_START).at(0),
              "A1 FF 0F 80 00 03 05 41 82 00 00 00 00 00 00 00 00 06");
}

TEST_F(StationTest, StartTwiceSendsTwiceAndKeepsOneAnswerThread) {
    Configure(2, "10,1");
    EXPECT_EQ(ZREDU_Start(device), RES_OK);
    // The second start goes to the station like the first, but the answer thread that already runs
    // is kept.
    EXPECT_EQ(ZREDU_Start(device), RES_OK);
    EXPECT_EQ(Sent(CMD_ANSWER_START), (std::vector<std::string>{"A1 FF 06 80 00 02 0A 01 CD",
                                                                "A1 FF 06 80 00 02 0A 01 CD"}));
    EXPECT_EQ(AnswerThreadsOnceStarted(), 1);
}

TEST_F(StationTest, RefusedStartLeavesNoAnswerThread) {
    // 100 ms keeps the silent case below short, since that start waits out the whole session
    // timeout.
    Configure(1, "2", 100);
    station->SetStatus(CMD_ANSWER_START, 1);
    EXPECT_EQ(ZREDU_Start(device), ERR_STATUS);
    // The status goes back to 0 so that the second failure can come from the silence alone: an
    // answer with a bad status gives ERR_STATUS, no answer gives ERR_TIMEOUT.
    station->SetStatus(CMD_ANSWER_START, 0);
    station->SetSilent(CMD_ANSWER_START);
    EXPECT_EQ(ZREDU_Start(device), ERR_TIMEOUT);
    EXPECT_EQ(Sent(CMD_ANSWER_START).size(), 2u);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
}

TEST_F(StationTest, ARefusedTextBeforeAnyConfigurationStartsWithoutAReplyWait) {
    WorkMode = 0;
    SessionTimeout = 0;
    // The refusal stores mode 3 and count 5 but not the timeout, which stays 0. The start
    // therefore has something to send, yet gives the station no time to answer.
    EXPECT_EQ(ZREDU_SetWorkMode(device, 3, "5:0", 2000), ERR_ARGUMENT);
    // The answer comes well after a wait of 0 ms has ended, so the result does not depend on how
    // fast the two threads run.
    station->SetDelay(CMD_ANSWER_START, 200);
    EXPECT_EQ(ZREDU_Start(device), ERR_TIMEOUT);
    EXPECT_EQ(Sent(CMD_ANSWER_START),
              std::vector<std::string>{"A1 FF 0F 80 00 03 05 00 00 00 00 00 00 00 00 00 00 C9"});
}

// One thread per station, each configuring and starting at once.  The
// configuration is one for the library, so a start may send whichever
// configuration was written last, but never a mixture of two.
class HostThreadsTest : public LibraryTest {
protected:
    void TearDown() override {
        EndDeliveryThreads();
        LibraryTest::TearDown();
    }
};

TEST_F(HostThreadsTest, StartsBesideOtherThreadsConfigurationsSendWholeConfigurations) {
    // The limit covers the whole scope, joins included, so threads that block each other end the
    // run with this test's name.
    Deadline deadline{SoakMode() ? 600 : 60};
    // Generic because the builders return arrays of different sizes. The argument is copied into a
    // byte vector, so that the last byte can be overwritten with the checksum.
    auto with_checksum = [](auto built) {
        Bytes frame(built.begin(), built.end());
        frame.back() = FrameChecksum(frame.data(), static_cast<int>(frame.size()) - 1);
        return sim::Hex(frame);
    };
    // The two mode 3 configurations differ in the count and in all ten entries (the last seven are
    // 0 here), so a frame that mixes them, such as count 5 with 130 as its first entry, equals
    // none of the expected ones.
    const int short_entries[10] = {65, 66, 67};
    const int long_entries[10] = {130, 129, 128, 1, 2, 3, 4, 5, 6, 7};
    struct Config {
        int mode;
        const char* text;
        std::string frame;
    };
    // Text and frame of a row must describe the same configuration; the frames are what the
    // stations' records are checked against.
    const std::vector<Config> configs = {
        {3, "5:65,66,67", with_checksum(AnswerStartFrame3(5, short_entries))},
        {3, "200:130,129,128,1,2,3,4,5,6,7", with_checksum(AnswerStartFrame3(200, long_entries))},
        {2, "10,1", with_checksum(AnswerStartFrame(2, 10, 1))},
        {1, "4", with_checksum(AnswerStartFrame(1, 1, 4))},
    };
    std::vector<std::shared_ptr<sim::SimBaseStation>> stations;
    std::vector<int> devices;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        stations.push_back(std::make_shared<sim::SimBaseStation>());
        // A start may send whichever of the four configurations is stored at that moment, so each
        // station has to offer them all, not just the one its own thread writes.
        devices.push_back(RegisterSimStation("config-" + std::to_string(i), stations.back(),
                                             Capabilities::Every));
        ASSERT_NE(devices.back(), 0);
    }

    const int rounds = SoakMode() ? 5000 : 300;
    std::atomic<int> refused{0};
    std::vector<std::thread> hosts;
    for (std::size_t i = 0; i < configs.size(); ++i)
        hosts.emplace_back([&, i] {
            for (int round = 0; round < rounds; ++round) {
                // The || stops at the first failure, so a refused configuration is not followed by
                // a start, and either failure counts as one refused round.
                if (ZREDU_SetWorkMode(devices[i], configs[i].mode, configs[i].text, 2000) !=
                        RES_OK ||
                    ZREDU_Start(devices[i]) != RES_OK)
                    ++refused;
            }
        });
    // The stations' records are read only after the joins, when no thread sends any more.
    for (std::thread& host : hosts) host.join();

    EXPECT_EQ(refused.load(), 0);
    std::set<std::string> written;
    for (const Config& c : configs) written.insert(c.frame);
    for (std::size_t i = 0; i < stations.size(); ++i) {
        const std::vector<Bytes> frames = stations[i]->RequestsWith(CMD_ANSWER_START);
        // One start frame per round and station, as long as no round was refused.
        EXPECT_EQ(frames.size(), static_cast<std::size_t>(rounds)) << "station " << i;
        int torn = 0;
        // Every unknown frame is counted, but only the first one per station is printed, which
        // keeps the output readable when thousands are torn.
        for (const Bytes& frame : frames)
            if (written.count(sim::Hex(frame)) == 0 && ++torn == 1)
                ADD_FAILURE() << "station " << i << " got " << sim::Hex(frame);
        EXPECT_EQ(torn, 0) << "station " << i << ": torn start frames of " << frames.size();
    }
}

// ------------------------------------------------------ caller's configuration

struct AnswerStartCase {
    const char* name;
    int mode;
    // Passed as a bare pointer, so the call cannot know how many there are. A mode 3 row must give
    // at least the nine values that travel.
    std::vector<int> types;
    int count;
    const char* wire;
};

class AnswerStartTest : public StationTest,
                        public ::testing::WithParamInterface<AnswerStartCase> {};

TEST_P(AnswerStartTest, SendsTheGivenConfigurationWithoutTheStoredOne) {
    // The seed differs from the configurations in the table, so a start that read or overwrote the
    // stored one would show.
    SeedConfiguration();
    const AnswerStartCase& c = GetParam();
    EXPECT_EQ(ZREDU_AnswerStart(device, c.mode, c.types.data(), c.count, 1000), RES_OK);
    EXPECT_EQ(Sent(CMD_ANSWER_START), std::vector<std::string>{c.wire});
    EXPECT_EQ(Describe(Current()), Describe(kSeeded));
    // Unlike ZREDU_Start, this call leaves the bridge's input alone.
    EXPECT_EQ(Flushes(), 0u);
    EXPECT_EQ(AnswerThreadsOnceStarted(), 1);
}

// Mode 3 is sent packed, with the count cut to its low four bits: 17 is 0x11, so the first packed
// byte is 11, that is count 1 and value 1. The tenth value, 9, is not sent.
INSTANTIATE_TEST_SUITE_P(
    Configurations, AnswerStartTest,
    ::testing::Values(
        AnswerStartCase{"Mode1", 1, {2}, 1, "A1 FF 06 80 00 01 01 02 D6"},
        AnswerStartCase{"Mode2", 2, {1}, 10, "A1 FF 06 80 00 02 0A 01 CD"},
        AnswerStartCase{
            "Mode3", 3, {1, 2, 3, 1, 2, 3, 1, 2, 3}, 5, "A1 FF 09 80 00 03 51 23 12 31 23 FA"},
        AnswerStartCase{"Mode3Count17",
                        3,
                        {1, 2, 3, 1, 2, 3, 1, 2, 3, 9},
                        17,
                        "A1 FF 09 80 00 03 11 23 12 31 23 3A"}),
    [](const ::testing::TestParamInfo<AnswerStartCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(StationTest, AnswerStartRefusesAnUnknownModeBeforeArming) {
    // Nine values, the number a mode 3 start reads; those not written are 0.
    const int types[9] = {1};
    EXPECT_EQ(ZREDU_AnswerStart(device, 4, types, 1, 1000), ERR_ARGUMENT);
    EXPECT_EQ(ZREDU_AnswerStart(device, 0, types, 1, 1000), ERR_ARGUMENT);
    EXPECT_EQ(ZREDU_AnswerStart(device, 1, nullptr, 1, 1000), ERR_ARGUMENT);
    // The refusals come before a reply is expected, so they leave nothing behind that the next
    // request would have to clear.
    EXPECT_EQ(record->AwaitingReply.load(), 0);
    EXPECT_TRUE(station->Requests().empty());
    EXPECT_EQ(ZREDU_AnswerStart(device + 1, 1, types, 1, 1000), RES_NO_DEVICE);
}

TEST_F(StationTest, FirmwareMajor1StartsAndStopsWithoutAFrame) {
    const int types[9] = {2};
    // Registration leaves the major version at 2. With 1, the start and stop calls return success
    // without sending a frame or running an answer thread.
    record->FirmwareMajor = 1;
    EXPECT_EQ(ZREDU_AnswerStart(device, 1, types, 1, 1000), RES_OK);
    // Mode 4 is refused on other firmware, so success here shows that the version is looked at
    // before the mode.
    EXPECT_EQ(ZREDU_AnswerStart(device, 4, types, 1, 1000), RES_OK);
    EXPECT_EQ(ZREDU_AnswerStop(device, 1000), RES_OK);
    EXPECT_TRUE(station->Requests().empty());
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    // The shortcut belongs to that station: a number with no device is 0.
    EXPECT_EQ(ZREDU_AnswerStart(0, 1, types, 1, 1000), RES_NO_DEVICE);
    EXPECT_EQ(ZREDU_AnswerStop(101, 1000), RES_NO_DEVICE);
}

// ------------------------------------------------------------------ stops

TEST_F(StationTest, StopEndsTheAnswerThread) {
    Configure(1, "2");
    ASSERT_EQ(ZREDU_Start(device), RES_OK);
    ASSERT_EQ(AnswerThreadsOnceStarted(), 1);
    EXPECT_EQ(ZREDU_Stop(device), RES_OK);
    EXPECT_EQ(Sent(CMD_ANSWER_STOP), std::vector<std::string>{kStopFrame});
    EXPECT_EQ(AnswerThreadRun.load(), 0);
    // Already 0 when the stop returns, without polling: the call waits for the thread to end.
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
}

TEST_F(StationTest, StopWithoutAnAnswerThreadSucceedsAtOnce) {
    // Both stops may wait up to 3 s. Finishing within 1 s shows that neither waits for the end of
    // a thread that was never started.
    Configure(1, "2", 3000);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_Stop(device), RES_OK);
    EXPECT_EQ(ZREDU_AnswerStop(device, 3000), RES_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
    EXPECT_EQ(Sent(CMD_ANSWER_STOP), (std::vector<std::string>{kStopFrame, kStopFrame}));
}

TEST_F(StationTest, StopRestartsAStoppedReceiveThread) {
    Configure(1, "2");
    // With no receive thread, nothing would pick up the station's answer and the stop could only
    // time out. It has to start the thread again before it sends.
    ASSERT_EQ(StopRecvThread(device), RES_OK);
    EXPECT_EQ(ZREDU_Stop(device), RES_OK);
    EXPECT_EQ(record->RecvRunning.load(), 1);
    EXPECT_EQ(Sent(CMD_ANSWER_STOP), std::vector<std::string>{kStopFrame});
}

TEST_F(StationTest, StopBeforeAnyConfigurationTimesOutAtOnce) {
    SessionTimeout = 0;
    // The answer is held back for 200 ms while the wait is 0 ms, so the time-out is certain. The
    // frame is sent all the same.
    station->SetDelay(CMD_ANSWER_STOP, 200);
    EXPECT_EQ(ZREDU_Stop(device), ERR_TIMEOUT);
    EXPECT_EQ(Sent(CMD_ANSWER_STOP), std::vector<std::string>{kStopFrame});
}

TEST_F(StationTest, AFailedStopLeavesDeliveryRunningAndARepeatedStopEndsIt) {
    Configure(1, "2", 300);
    ASSERT_EQ(ZREDU_Start(device), RES_OK);
    station->SetStatus(CMD_ANSWER_STOP, 1);
    EXPECT_EQ(ZREDU_Stop(device), ERR_STATUS);
    station->SetStatus(CMD_ANSWER_STOP, 0);
    station->SetSilent(CMD_ANSWER_STOP);
    EXPECT_EQ(ZREDU_AnswerStop(device, 50), ERR_TIMEOUT);
    // The thread is told to end only after the station has confirmed the stop. Both failures, a
    // bad status and no answer, leave the run flag at 1.
    EXPECT_EQ(AnswerThreadRun.load(), 1);
    // The flag alone does not prove that delivery works, so an answer is sent through to the
    // callback.
    station->Send(sim::AnswerUpload(123456, 0, 0x20C00005));
    EXPECT_TRUE(EventLog::Get().WaitForType(EVENT_ANSWERS));
    station->SetSilent(CMD_ANSWER_STOP, false);
    // The wait is now the 300 ms stored by Configure, and the station answers again.
    EXPECT_EQ(ZREDU_Stop(device), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
}

TEST_F(StationTest, AnswerStopAfterAnswerStartNeedsNoSessionTimeout) {
    // A host that never configured a session: SessionTimeout stays 0.
    SessionTimeout = 0;
    const int types[9] = {2};
    ASSERT_EQ(ZREDU_AnswerStart(device, 1, types, 1, 1000), RES_OK);
    EXPECT_EQ(ZREDU_AnswerStop(device, 1000), RES_OK);
    EXPECT_EQ(Sent(CMD_ANSWER_STOP), std::vector<std::string>{kStopFrame});
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
}

TEST_F(StationTest, AStartAfterAStopStartsAFreshAnswerThread) {
    Configure(1, "2");
    // Several rounds, since a run flag or thread handle left over from one stop would show only at
    // the next start.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ZREDU_Start(device), RES_OK) << round;
        EXPECT_EQ(AnswerThreadsOnceStarted(), 1) << round;
        ASSERT_EQ(ZREDU_Stop(device), RES_OK) << round;
        EXPECT_EQ(LiveAnswerThreads.load(), 0) << round;
    }
}

// --------------------------------------------------------------- radio tests

struct RefusalCase {
    const char* name;
    // -1 reaches device 0 because the station is the only device registered and has number 1.
    int device_offset;  // added to the station's number; -1 gives device 0
    int start;
    int value;  // the automatic test's value; -1000: the concurrency test
    ClearBit cleared;
    int result;
};

// Lies far outside 0 to 255 and differs from the bad values in the table, 256, 300 and -1, so it
// cannot be mistaken for a value under test.
constexpr int kConcurrent = -1000;

class RadioTestRefusal : public StationTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RadioTestRefusal, ComesInItsOrderAndDoesNothing) {
    const RefusalCase& c = GetParam();
    if (c.cleared.byte >= 0)
        record->UsageMask[c.cleared.byte] =
            static_cast<std::uint8_t>(record->UsageMask[c.cleared.byte] & ~c.cleared.bit);
    // Filled beforehand so that a refusal that came too late, after the buffers were emptied,
    // would be seen.
    StageAnswers(18);
    const int n = device + c.device_offset;
    const int result = c.value == kConcurrent ? ZREDU_ConcurrentTest(n, c.start, 1000)
                                              : ZREDU_AutoTest(n, c.start, c.value, 1000);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(station->Requests().empty());
    EXPECT_EQ(Staged(), 36u);
    EXPECT_EQ(Flushes(), 0u);
}

// Rows with two faults pin the order of the checks. The automatic test looks at its arguments
// first, then the device, then the offer (byte 0, bit 0x10). The concurrency test looks at the
// device, then the offer (byte 0, bit 0x20), then the start value.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RadioTestRefusal,
    ::testing::Values(
        RefusalCase{"AutoNoDeviceBadStart", -1, 2, 5, {}, ERR_ARGUMENT},
        RefusalCase{"AutoNoDevice", -1, 1, 5, {}, RES_NO_DEVICE},
        RefusalCase{"AutoValue256", 0, 1, 256, {}, ERR_ARGUMENT},
        RefusalCase{"AutoValueMinus1", 0, 0, -1, {}, ERR_ARGUMENT},
        RefusalCase{"AutoStartMinus1", 0, -1, 0, {}, ERR_ARGUMENT},
        RefusalCase{"AutoNotOffered", 0, 1, 5, {0, 0x10}, ERR_UNSUPPORTED},
        RefusalCase{"AutoBadValueBeforeOffer", 0, 1, 300, {0, 0x10}, ERR_ARGUMENT},
        RefusalCase{"ConcurrentNoDevice", -1, 2, kConcurrent, {}, RES_NO_DEVICE},
        RefusalCase{"ConcurrentOfferBeforeStart", 0, 2, kConcurrent, {0, 0x20}, ERR_UNSUPPORTED},
        RefusalCase{"ConcurrentBadStart", 0, 2, kConcurrent, {}, ERR_ARGUMENT},
        RefusalCase{
            "ConcurrentBitIsNotTheAutoTests", 0, 1, kConcurrent, {0, 0x20}, ERR_UNSUPPORTED}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(StationTest, AutoTestStartRunsTheAnswerThreadAndItsStopEndsIt) {
    // Both radio tests take their own timeout, so a session timeout of 0 must not make them fail.
    SessionTimeout = 0;
    EXPECT_EQ(ZREDU_AutoTest(device, 1, 5, 1000), RES_OK);
    EXPECT_EQ(AnswerThreadsOnceStarted(), 1);
    EXPECT_EQ(ZREDU_AutoTest(device, 0, 0, 1000), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    EXPECT_EQ(Sent(CMD_AUTO_TEST),
              (std::vector<std::string>{"A1 FF 05 83 00 01 05 D2", "A1 FF 05 83 00 00 00 D8"}));
    // One flush for the start and one for the stop.
    EXPECT_EQ(Flushes(), 2u);
}

TEST_F(StationTest, AutoTestStopDropsAnswersNotYetDelivered) {
    // 36 bytes go into each buffer. They are dropped although no answer thread is running.
    StageAnswers(36);
    EXPECT_EQ(ZREDU_AutoTest(device, 0, 0, 1000), RES_OK);
    EXPECT_EQ(Staged(), 0u);
    EXPECT_EQ(Sent(CMD_AUTO_TEST), std::vector<std::string>{"A1 FF 05 83 00 00 00 D8"});
}

TEST_F(StationTest, ARefusedAutoTestHasEmptiedTheBuffersButStartsNothing) {
    station->SetStatus(CMD_AUTO_TEST, 3);
    StageAnswers(18);
    EXPECT_EQ(ZREDU_AutoTest(device, 1, 5, 1000), ERR_STATUS);
    // The buffers are emptied before the request goes out, so the station's refusal cannot bring
    // those bytes back; only the answer thread depends on its answer.
    EXPECT_EQ(Staged(), 0u);
    EXPECT_EQ(Flushes(), 1u);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
}

TEST_F(StationTest, ConcurrentTestKeepsTheRunningAnswerThreadAndFlushesAfterItsStop) {
    Configure(1, "2");
    ASSERT_EQ(ZREDU_Start(device), RES_OK);
    // Drops the flush made by ZREDU_Start, so that the count below belongs to the concurrency test
    // alone.
    sim::SimHidBus::Get().ClearRecord();
    EXPECT_EQ(ZREDU_ConcurrentTest(device, 1, 1000), RES_OK);
    EXPECT_EQ(AnswerThreadsOnceStarted(), 1);
    EXPECT_EQ(Flushes(), 1u);
    sim::SimHidBus::Get().ClearRecord();
    EXPECT_EQ(ZREDU_ConcurrentTest(device, 0, 1000), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    EXPECT_EQ(Flushes(), 2u);  // before the request and after the thread ended
    EXPECT_EQ(Sent(CMD_CONCURRENT_TEST),
              (std::vector<std::string>{"A1 FF 04 84 00 01 D7", "A1 FF 04 84 00 00 D8"}));
}

TEST_F(StationTest, ATestStartIsEndedByAnAnswerStop) {
    Configure(1, "2");
    // Both kinds of start run the same answer thread, so a plain answer stop ends it, whichever
    // call started it.
    ASSERT_EQ(ZREDU_ConcurrentTest(device, 1, 1000), RES_OK);
    ASSERT_EQ(AnswerThreadsOnceStarted(), 1);
    EXPECT_EQ(ZREDU_Stop(device), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
}

// ------------------------------------------------------------- end to end

class SessionTest : public StationTest, public ::testing::WithParamInterface<Bridge> {
protected:
    void SetUp() override {
        // Attaches the default bridge first; the next line replaces it with the one under test,
        // which is why Attach must cope with a device already there.
        StationTest::SetUp();
        Attach(GetParam());
    }
};

// One JSON array for the whole batch, in order of arrival, with the card number padded to ten
// digits. The second answer's 42 is 0x2A, the low byte of its word 0x4140C02A.
const char* const kTwoAnswers =
    R"([{"CardID":"0000123456","RepeatFlag":"00","Version":"1.2","Answer":"A C ","Type":"1",)"
    R"("BigNum":"3","SmallNum":"0","IsDigit":"0"},{"CardID":"0000123456","RepeatFlag":"01",)"
    R"("Version":"1.2","Answer":"42","Type":"2","BigNum":"5","SmallNum":"1","IsDigit":"1"}])";

TEST_P(SessionTest, AnswersArriveAsJsonUntilTheStop) {
    Configure(2, "10,1");
    ASSERT_EQ(ZREDU_Start(device), RES_OK);
    // Both uploads go out in one send, so that they are staged together and reach the callback as
    // one batch instead of two.
    Bytes uploads = sim::AnswerUpload(123456, 0, 0x20C00005);
    const Bytes second = sim::AnswerUpload(123456, 1, 0x4140C02A);
    uploads.insert(uploads.end(), second.begin(), second.end());
    station->Send(uploads);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_ANSWERS));
    const std::vector<Event> batches = EventLog::Get().OfType(EVENT_ANSWERS);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].device, device);
    // For answer events the length is the number of answers in the batch, not the length of the
    // text.
    EXPECT_EQ(batches[0].length, 2);
    EXPECT_EQ(batches[0].data, kTwoAnswers);

    EXPECT_EQ(ZREDU_Stop(device), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    // After the stop an upload is staged and stays there: nothing drains it.
    station->Send(sim::AnswerUpload(654321, 0, 0x20C00001));
    // One upload is 18 bytes. Waiting until it is staged makes the next check meaningful: the
    // bytes did arrive and still caused no second event.
    EXPECT_TRUE(Eventually([&] { return Staged() == 18u; }));
    EXPECT_EQ(EventLog::Get().OfType(EVENT_ANSWERS).size(), 1u);
    EXPECT_EQ(Sent(CMD_ANSWER_STOP), std::vector<std::string>{kStopFrame});
}

INSTANTIATE_TEST_SUITE_P(Bridges, SessionTest,
                         ::testing::Values(Bridge::Ch9326, Bridge::SiliconLabs),
                         [](const ::testing::TestParamInfo<Bridge>& info) {
                             return std::string(info.param == Bridge::Ch9326 ? "Ch9326"
                                                                             : "SiliconLabs");
                         });

// ---------------------------------------------------- from inside the callback

struct CallbackCalls {
    // Guards the other members, which the answer thread writes and the test thread reads.
    std::mutex mutex;
    std::vector<int> results;
    bool done = false;
};
// Global because the library's callback is a plain function and has no argument through which a
// test could pass its own state.
CallbackCalls gCallbackCalls;

// Runs on the answer thread. A stop made here would have to wait for the very thread it runs on,
// so the calls must be refused and not wait.
void ZREDU_CDECL StartsAndStopsFromTheCallback(int device, int type, int length, const char* data) {
    if (type == EVENT_ANSWERS) {
        std::lock_guard<std::mutex> lock(gCallbackCalls.mutex);
        if (!gCallbackCalls.done) {
            // Set before the calls, so the attempt is made for the first batch only.
            gCallbackCalls.done = true;
            const int types[9] = {2};
            // The elements of a braced list are evaluated from left to right, so the calls run in
            // the order written.
            gCallbackCalls.results = {
                ZREDU_Stop(device),
                ZREDU_AnswerStop(device, 100),
                ZREDU_Start(device),
                ZREDU_AnswerStart(device, 1, types, 1, 100),
                ZREDU_AutoTest(device, 1, 5, 100),
                ZREDU_AutoTest(device, 0, 0, 100),
                ZREDU_ConcurrentTest(device, 1, 100),
                ZREDU_ConcurrentTest(device, 0, 100),
            };
        }
    }
    // Added after the results are stored. The test waits for this event, and so finds the results
    // complete.
    EventLog::Get().Add(
        Event{device, type, length, data ? std::string(data) : std::string(), data == nullptr});
}

TEST_F(StationTest, StartsAndStopsFromInsideTheCallbackAreRefusedAtOnce) {
    Configure(1, "2");
    ZREDU_SetCallbackAddr(StartsAndStopsFromTheCallback);
    ASSERT_EQ(ZREDU_Start(device), RES_OK);
    // Forgets the start frame, so that an empty list below means that none of the eight calls sent
    // anything.
    station->ClearRecord();
    station->Send(sim::AnswerUpload(123456, 0, 0x20C00005));
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_ANSWERS));
    {
        std::lock_guard<std::mutex> lock(gCallbackCalls.mutex);
        EXPECT_EQ(gCallbackCalls.results, std::vector<int>(8, ZREDU_ERR_IN_CALLBACK));
    }
    EXPECT_TRUE(station->Requests().empty());
    EXPECT_EQ(AnswerThreadsOnceStarted(), 1);
    // Puts the plain log back before the stop, which now comes from the test's own thread and is
    // allowed.
    EventLog::Get().Install();
    EXPECT_EQ(ZREDU_Stop(device), RES_OK);
}

// ------------------------------------------- a stop that could not wait

// Holds the first answer batch inside the callback until released.
struct HeldCallback {
    std::mutex mutex;
    std::condition_variable cv;
    // Set once the first batch is inside the callback and left set, so later batches pass straight
    // through.
    bool holding = false;
    // Set by the test to let the held batch go. It stays set, so the wait ends even if the
    // notification comes early.
    bool released = false;
};
HeldCallback gHeld;

void ZREDU_CDECL HoldFirstBatch(int device, int type, int length, const char* data) {
    if (type == EVENT_ANSWERS) {
        std::unique_lock<std::mutex> lock(gHeld.mutex);
        if (!gHeld.holding) {
            gHeld.holding = true;
            gHeld.cv.notify_all();
            // Waiting gives up the mutex, which lets the test see `holding` and set `released`.
            // The answer thread itself stays inside the callback for that time.
            gHeld.cv.wait(lock, [] { return gHeld.released; });
        }
    }
    // The held batch is logged only after its release, so the log stays without an answer event
    // while the thread is held.
    EventLog::Get().Add(
        Event{device, type, length, data ? std::string(data) : std::string(), data == nullptr});
}

TEST_F(StationTest, AStartAfterATimedOutStopWaitsForTheOldAnswerThread) {
    const int types[9] = {2};
    ZREDU_SetCallbackAddr(HoldFirstBatch);
    ASSERT_EQ(ZREDU_AnswerStart(device, 1, types, 1, 1000), RES_OK);
    station->Send(sim::AnswerUpload(123456, 0, 0x20C00005));
    {
        std::unique_lock<std::mutex> lock(gHeld.mutex);
        ASSERT_TRUE(gHeld.cv.wait_for(lock, std::chrono::seconds(3), [] { return gHeld.holding; }));
    }
    // The answer thread is inside the callback: its end cannot come in time.
    EXPECT_EQ(ZREDU_AnswerStop(device, 30), ERR_STATUS);
    EXPECT_EQ(AnswerThreadRun.load(), 0);

    // 2 lies outside the results expected here and is overwritten only when the call returns, so
    // it doubles as the "not back yet" mark.
    std::atomic<int> restarted{2};  // 2: still waiting
    // Needs a thread of its own: the call blocks until the test releases the old answer thread
    // further down.
    std::thread starter([&] { restarted = ZREDU_AnswerStart(device, 1, types, 1, 1000); });
    // The station has answered the start: only the old thread's end is missing.
    EXPECT_TRUE(station->WaitForRequests(CMD_ANSWER_START, 2, 2000));
    EXPECT_TRUE(Eventually([&] { return record->AwaitingReply.load() == 0; }));
    // Nothing may happen for 100 ms: the start must not return, and no second answer thread may
    // run beside the held one. Two at once would both drain the same staging buffers.
    EXPECT_FALSE(
        Eventually([&] { return restarted.load() != 2 || LiveAnswerThreads.load() > 1; }, 100));
    {
        std::lock_guard<std::mutex> lock(gHeld.mutex);
        // Changed under the mutex, so that the waiting callback cannot miss it between checking
        // the condition and going to sleep.
        gHeld.released = true;
    }
    gHeld.cv.notify_all();
    starter.join();
    EXPECT_EQ(restarted.load(), RES_OK);
    // Exactly one thread: the old one has ended and the new one has taken its place.
    EXPECT_EQ(AnswerThreadsOnceStarted(), 1);
    // The new thread delivers.
    station->Send(sim::AnswerUpload(123457, 0, 0x20C00005));
    // Two answer events in all: the batch that was held and the one the new thread delivers.
    EXPECT_TRUE(EventLog::Get().WaitForType(EVENT_ANSWERS, 2));
    EventLog::Get().Install();
}

}  // namespace
