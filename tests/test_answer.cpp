// Answer configuration, answer start and stop, and the two radio tests.
#include <climits>
#include <optional>

#include "service/answer.h"
#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// ------------------------------------------------------------ text pieces

struct SplitCase {
    const char* text;
    const char* delimiter;
    std::vector<std::string> pieces;
};

class SplitStringTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStringTest, KeepsTheNonEmptyPiecesInOrder) {
    EXPECT_EQ(SplitString(GetParam().text, GetParam().delimiter), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitStringTest,
    ::testing::Values(SplitCase{"10,1", ",", {"10", "1"}}, SplitCase{"10,,1", ",", {"10", "1"}},
                      SplitCase{",7,", ",", {"7"}}, SplitCase{"", ",", {}},
                      SplitCase{",,,", ",", {}}, SplitCase{"5:65,130", ":", {"5", "65,130"}},
                      SplitCase{":65", ":", {"65"}}, SplitCase{"5:65:130", ":", {"5", "65", "130"}},
                      SplitCase{" a , b ", ",", {" a ", " b "}}));

struct NumberCase {
    const char* piece;
    int number;                 // ReadNumber
    std::optional<int> entry;   // ReadEntry
};

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ReadsTheLeadingNumber) {
    EXPECT_EQ(ReadNumber(GetParam().piece), GetParam().number);
    EXPECT_EQ(ReadEntry(GetParam().piece), GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, NumberTest,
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
    const char* name;
    Bytes frame;  // as built, last byte free
    const char* wire;
};

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, CarriesTheWorkedBytes) {
    Bytes frame = GetParam().frame;
    frame.back() = FrameChecksum(frame.data(), static_cast<int>(frame.size()) - 1);
    EXPECT_EQ(sim::Hex(frame), GetParam().wire);
}

template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

const int kEntries65And130[10] = {65, 130};
const int kPacked[9] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
// Only the low four bits of each value travel; a tenth entry is not sent.
const int kPackedWide[10] = {0x1F, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(
        FrameCase{"Mode1Type2", B(AnswerStartFrame(1, 1, 2)), "A1 FF 06 80 00 01 01 02 D6"},
        FrameCase{"Mode2Count10Type1", B(AnswerStartFrame(2, 10, 1)),
                  "A1 FF 06 80 00 02 0A 01 CD"},
        FrameCase{"Mode3Stored", B(AnswerStartFrame3(5, kEntries65And130)),
                  "A1 FF 0F 80 00 03 05 41 82 00 00 00 00 00 00 00 00 06"},
        FrameCase{"Mode3Packed", B(PackedAnswerStartFrame3(5, kPacked)),
                  "A1 FF 09 80 00 03 51 23 12 31 23 FA"},
        FrameCase{"Mode3PackedCount17", B(PackedAnswerStartFrame3(17, kPackedWide)),
                  "A1 FF 09 80 00 03 1F 23 45 67 89 5D"},
        FrameCase{"LowBytesOnly", B(AnswerStartFrame(2, 0x164, -1)),
                  "A1 FF 06 80 00 02 64 FF 75"},
        FrameCase{"AnswerStop", B(AnswerStopFrame()), "A1 FF 03 81 00 DC"},
        FrameCase{"AutoTestStart5", B(AutoTestFrame(1, 5)), "A1 FF 05 83 00 01 05 D2"},
        FrameCase{"AutoTestStop0", B(AutoTestFrame(0, 0)), "A1 FF 05 83 00 00 00 D8"},
        FrameCase{"ConcurrentStart", B(ConcurrentTestFrame(1)), "A1 FF 04 84 00 01 D7"},
        FrameCase{"ConcurrentStop", B(ConcurrentTestFrame(0)), "A1 FF 04 84 00 00 D8"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- configuration

// The configuration a test starts from, so that "nothing changed" shows.
void SeedConfiguration() {
    WorkMode = 2;
    QuestionCount = 42;
    for (int i = 0; i < 10; ++i) QuestionTypes[i] = 100 + i;
    SessionTimeout = 4321;
}

struct Stored {
    int mode;
    int count;
    std::vector<int> types;  // the entries before the zeros
    std::uint32_t timeout;
};
const Stored kSeeded = {2, 42, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 4321};

std::string Describe(const Stored& s) {
    std::string text = "mode " + std::to_string(s.mode) + " count " + std::to_string(s.count) +
                       " timeout " + std::to_string(s.timeout) + " types";
    for (int t : s.types) text += " " + std::to_string(t);
    return text;
}

Stored Current() {
    Stored s{WorkMode, QuestionCount, {QuestionTypes, QuestionTypes + 10}, SessionTimeout};
    while (!s.types.empty() && s.types.back() == 0) s.types.pop_back();
    return s;
}

struct ClearBit {
    int byte;
    std::uint8_t bit;
};

struct ConfigCase {
    const char* name;
    int mode;
    const char* text;
    int result;
    Stored stored;  // the timeout given is 500
    std::vector<ClearBit> cleared = {};
};

class WorkModeTest : public LibraryTest, public ::testing::WithParamInterface<ConfigCase> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        device = RegisterDevice(TransportCom, 0);
        record = LookupDevice(device);
        const auto mask = sim::DefaultUsageMask();
        std::copy(mask.begin(), mask.end(), record->UsageMask);
        SeedConfiguration();
    }
    int device = 0;
    DeviceRecord* record = nullptr;
};

TEST_P(WorkModeTest, StoresWhatTheTextSays) {
    const ConfigCase& c = GetParam();
    for (const ClearBit& clear : c.cleared)
        record->UsageMask[clear.byte] = static_cast<std::uint8_t>(record->UsageMask[clear.byte] &
                                                                  ~clear.bit);
    EXPECT_EQ(ZREDU_SetWorkMode(device, c.mode, c.text, 500), c.result);
    EXPECT_EQ(Describe(Current()), Describe(c.stored));
}

constexpr int OK = RES_OK;
constexpr int ARG = ERR_ARGUMENT;
constexpr int UNS = ERR_UNSUPPORTED;

INSTANTIATE_TEST_SUITE_P(
    Texts, WorkModeTest,
    ::testing::Values(
        ConfigCase{"Mode1Type2", 1, "2", OK, {1, 1, {2}, 500}},
        ConfigCase{"Mode1Empty", 1, "", OK, {1, 1, {}, 500}},
        ConfigCase{"Mode1Letters", 1, "abc", OK, {1, 1, {}, 500}},
        ConfigCase{"Mode1BlanksThen0", 1, "   0", OK, {1, 1, {}, 500}},
        ConfigCase{"Mode1IgnoresAfterTheNumber", 1, "2,9", OK, {1, 1, {2}, 500}},
        ConfigCase{"Mode1Type5", 1, "5", UNS, {1, 0, {5}, 4321}},
        ConfigCase{"Mode1Type4NeedsBit01", 1, "4", UNS, {1, 0, {4}, 4321}, {{2, 0x01}}},
        ConfigCase{"Mode1NotOffered", 1, "2", UNS, kSeeded, {{2, 0x80}}},
        ConfigCase{"Mode2", 2, "10,1", OK, {2, 10, {1}, 500}},
        ConfigCase{"Mode2EmptyPiece", 2, "10,,1", OK, {2, 10, {1}, 500}},
        ConfigCase{"Mode2LeadingComma", 2, ",10,1", OK, {2, 10, {1}, 500}},
        ConfigCase{"Mode2ThirdPieceIgnored", 2, "10,1,7", OK, {2, 10, {1}, 500}},
        ConfigCase{"Mode2OnePiece", 2, "10,", ARG, {2, 0, {}, 4321}},
        ConfigCase{"Mode2Empty", 2, "", ARG, {2, 0, {}, 4321}},
        ConfigCase{"Mode2Count100", 2, "100,1", ARG, {2, 100, {1}, 4321}},
        ConfigCase{"Mode2CountMinus1", 2, "-1,1", ARG, {2, -1, {1}, 4321}},
        ConfigCase{"Mode2CountSaturates", 2, "99999999999,1", ARG, {2, INT_MAX, {1}, 4321}},
        ConfigCase{"Mode2Count99Type4", 2, "99,4", OK, {2, 99, {4}, 500}},
        ConfigCase{"Mode2Type4NeedsBit01", 2, "99,4", UNS, {2, 99, {4}, 4321}, {{6, 0x01}}},
        ConfigCase{"Mode2TypeBitsAreByte6s", 2, "10,1", OK, {2, 10, {1}, 500}, {{2, 0x20}}},
        ConfigCase{"Mode3", 3, "5:65,130", OK, {3, 5, {65, 130}, 500}},
        ConfigCase{"Mode3Sum135", 3, "5:63,63,9", OK, {3, 5, {63, 63, 9}, 500}},
        ConfigCase{"Mode3Sum136", 3, "5:63,63,10", ARG, {3, 5, {63, 63, 10}, 4321}},
        ConfigCase{"Mode3Sum0", 3, "5:0", ARG, {3, 5, {}, 4321}},
        ConfigCase{"Mode3ElevenEntries", 3, "5:1,1,1,1,1,1,1,1,1,1,1", ARG, {3, 5, {}, 4321}},
        ConfigCase{"Mode3TenEntries", 3, "5:1,1,1,1,1,1,1,1,1,1", OK,
                   {3, 5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 500}},
        ConfigCase{"Mode3NoColon", 3, "5", ARG, {3, 0, {}, 4321}},
        ConfigCase{"Mode3NothingAfterColon", 3, "5:", ARG, {3, 0, {}, 4321}},
        ConfigCase{"Mode3NothingBeforeColon", 3, ":65", ARG, {3, 0, {}, 4321}},
        ConfigCase{"Mode3SecondColonEndsTheEntries", 3, "5:65:130", OK, {3, 5, {65}, 500}},
        ConfigCase{"Mode3UnreadableEntryStays0", 3, "5:abc,65", OK, {3, 5, {0, 65}, 500}},
        ConfigCase{"Mode3OutOfRangeEntryStays0", 3, "5:99999999999,65", OK, {3, 5, {0, 65}, 500}},
        ConfigCase{"Mode3Entry0NeedsBit40", 3, "5:abc,65", UNS, {3, 5, {}, 4321}, {{10, 0x40}}},
        ConfigCase{"Mode3Entry256", 3, "5:256", UNS, {3, 5, {256}, 4321}},
        ConfigCase{"Mode3EntryMinus1", 3, "5:-1", UNS, {3, 5, {-1}, 4321}},
        ConfigCase{"Mode3StopsAtTheFailingEntry", 3, "5:65,130,66", UNS, {3, 5, {65, 130}, 4321},
                   {{10, 0x10}}},
        ConfigCase{"Mode3Type3NeedsBit08", 3, "5:193", UNS, {3, 5, {193}, 4321}, {{10, 0x08}}},
        ConfigCase{"Mode3Type3", 3, "5:193", OK, {3, 5, {193}, 500}},
        ConfigCase{"Mode3IgnoresByte2", 3, "5:65", OK, {3, 5, {65}, 500}, {{2, 0xFF}}},
        ConfigCase{"Mode3CountUnchecked", 3, "300:65", OK, {3, 300, {65}, 500}},
        ConfigCase{"Mode3BlanksAndSigns", 3, " 7: 65,+130", OK, {3, 7, {65, 130}, 500}},
        ConfigCase{"Mode3NotOffered", 3, "5:65", UNS, kSeeded, {{10, 0x80}}},
        ConfigCase{"Mode0", 0, "2", UNS, kSeeded}, ConfigCase{"Mode4", 4, "2", UNS, kSeeded},
        ConfigCase{"NullText", 1, nullptr, ARG, kSeeded}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST_F(LibraryTest, WorkModeForADeviceNotOpenChangesNothing) {
    SeedConfiguration();
    EXPECT_EQ(ZREDU_SetWorkMode(1, 1, "2", 500), RES_NO_DEVICE);
    EXPECT_EQ(ZREDU_SetWorkMode(101, 1, "2", 500), RES_NO_DEVICE);
    EXPECT_EQ(Describe(Current()), Describe(kSeeded));
}

TEST_F(LibraryTest, WorkModeChecksTheNamedDevicesOwnBlock) {
    const int plain = RegisterDevice(TransportCom, 0);
    const int rich = RegisterDevice(TransportCom, 0);
    const auto mask = sim::DefaultUsageMask();
    std::copy(mask.begin(), mask.end(), LookupDevice(rich)->UsageMask);
    // The device registered first offers nothing, whatever was read last.
    EXPECT_EQ(ZREDU_SetWorkMode(plain, 1, "2", 500), ERR_UNSUPPORTED);
    EXPECT_EQ(ZREDU_SetWorkMode(rich, 1, "2", 500), RES_OK);
}

}  // namespace
