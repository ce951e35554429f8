// Attendance for one card and for all cards, and the attendance reset.
#include <cstring>
#include <functional>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// GoogleTest builds a new fixture object for each test, so the station below, its recorded
// requests and its fault settings start afresh every time.
class AttendanceTest : public LibraryTest {
protected:
    void SetUp() override {
        // The base setup runs first, then registration yields the device number, which the record
        // lookup needs.
        LibraryTest::SetUp();
        device = RegisterSimStation("attendance", station);
        record = LookupDevice(device);
    }
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    int device = 0;
    DeviceRecord* record = nullptr;
};

class AttendanceFrameTest : public AttendanceTest,
                            public ::testing::WithParamInterface<FrameCase> {};

// Picks the recorded requests by command byte, then compares the whole frame as hex text.
TEST_P(AttendanceFrameTest, SendsItsFrameAndSucceeds) {
    const FrameCase& c = GetParam();
    EXPECT_EQ(c.call(device), RES_OK);
    const std::vector<Bytes> sent = station->RequestsWith(c.cmd);
    // An ASSERT, not an EXPECT, because sent[0] below must not be read when nothing was recorded.
    // It also catches a request sent twice.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sim::Hex(sent[0]), sim::Hex(c.frame));
}

// The third byte counts what follows it, checksum included, and the checksum makes all bytes add
// up to 0 modulo 256. For AttStart255, 90, five card bytes, 01 and C8 make 8 bytes; those before
// the checksum sum to 0x338, and 0x38 + 0xC8 = 0x100. The card goes out high byte first, followed
// by 01 for start or 00 for close.
const FrameCase kFrames[] = {
    {"AttStart255", [](int d) { return ZREDU_AttStart(d, "255", 500); }, CMD_ATT_CARD,
     "A1 FF 08 90 00 00 00 00 FF 01 C8"},
    {"AttClose255", [](int d) { return ZREDU_AttClose(d, "255", 500); }, CMD_ATT_CARD,
     "A1 FF 08 90 00 00 00 00 FF 00 C9"},
    // A text without leading digits is card 0; so is a missing text.
    {"AttStartNoDigits", [](int d) { return ZREDU_AttStart(d, "abc", 500); }, CMD_ATT_CARD,
     "A1 FF 08 90 00 00 00 00 00 01 C7"},
    {"AttStartNullText", [](int d) { return ZREDU_AttStart(d, nullptr, 500); }, CMD_ATT_CARD,
     "A1 FF 08 90 00 00 00 00 00 01 C7"},
    // 2^40 + 5: only the low 40 bits go out.
    {"AttStartAbove40Bits", [](int d) { return ZREDU_AttStart(d, "1099511627781", 500); },
     CMD_ATT_CARD, "A1 FF 08 90 00 00 00 00 05 01 C2"},
    {"AttCloseNegative", [](int d) { return ZREDU_AttClose(d, "-1", 500); }, CMD_ATT_CARD,
     "A1 FF 08 90 FF FF FF FF FF 00 CD"},
    {"AttAllStart", [](int d) { return ZREDU_Att_All_Start(d, 500); }, CMD_ATT_ALL_START,
     "A1 FF 03 91 00 CC"},
    {"AttAllClose", [](int d) { return ZREDU_Att_All_Close(d, 500); }, CMD_ATT_ALL_CLOSE,
     "A1 FF 03 92 00 CB"},
    {"AttAllInit", [](int d) { return ZREDU_Att_All_Init(d, 500); }, CMD_ATT_ALL_INIT,
     "A1 FF 02 93 CB"},
};

// The case name becomes the test name's suffix, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Attendance, AttendanceFrameTest, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike the frame cases, the call takes its timeout as an argument, so one entry can serve both
// the normal waits and the short wait on a silent station.
struct Request {
    const char* name;
    std::function<int(int device, int timeout)> call;
    std::uint8_t cmd;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in failure output instead
// of a dump of the object's bytes.
void PrintTo(const Request& c, std::ostream* os) { *os << c.name; }

const Request kRequests[] = {
    {"AttStart", [](int d, int t) { return ZREDU_AttStart(d, "12", t); }, CMD_ATT_CARD},
    {"AttClose", [](int d, int t) { return ZREDU_AttClose(d, "12", t); }, CMD_ATT_CARD},
    {"AttAllStart", [](int d, int t) { return ZREDU_Att_All_Start(d, static_cast<unsigned>(t)); },
     CMD_ATT_ALL_START},
    {"AttAllClose", [](int d, int t) { return ZREDU_Att_All_Close(d, static_cast<unsigned>(t)); },
     CMD_ATT_ALL_CLOSE},
    {"AttAllInit", [](int d, int t) { return ZREDU_Att_All_Init(d, static_cast<unsigned>(t)); },
     CMD_ATT_ALL_INIT},
};

class AttendanceReplyTest : public AttendanceTest, public ::testing::WithParamInterface<Request> {};

// Each fault is cleared before the next is set, so every result has a single cause.
TEST_P(AttendanceReplyTest, FailuresAreReturnedAndAClosedNumberSendsNothing) {
    const Request& c = GetParam();
    station->SetStatus(c.cmd, 1);
    EXPECT_EQ(c.call(device, 500), ERR_STATUS);
    station->SetStatus(c.cmd, 0);
    station->SetWrongChecksum(c.cmd);
    EXPECT_EQ(c.call(device, 500), ERR_CHECKSUM);
    station->SetWrongChecksum(c.cmd, false);
    station->SetSilent(c.cmd);
    EXPECT_EQ(c.call(device, 60), ERR_TIMEOUT);
    // Three failing calls left three requests, so none of them was retried.
    EXPECT_EQ(station->CountOf(c.cmd), 3u);

    // Emptying the record here lets the check below prove that calls on unopened numbers wrote
    // nothing at all.
    station->ClearRecord();
    EXPECT_EQ(c.call(device + 1, 500), RES_NO_DEVICE);
    EXPECT_EQ(c.call(0, 500), RES_NO_DEVICE);
    EXPECT_TRUE(station->Written().empty());
    // Kept for last, since nothing after it needs a working station.
    station->Vanish();
    EXPECT_EQ(c.call(device, 500), -1);
}

INSTANTIATE_TEST_SUITE_P(Attendance, AttendanceReplyTest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttendanceTest, FirmwareMajorOneTakesNoCardRequestsOfThatStation) {
    // A second station with firmware major 1, registered last; the library-
    // wide copy says 1 as well.
    auto old_station = std::make_shared<sim::SimBaseStation>();
    const int old = RegisterSimStation("attendance-old", old_station);
    LookupDevice(old)->FirmwareMajor.store(1);
    // With the library-wide copy also at 1, a check that read it instead of the station's own
    // field would wrongly skip the request to the first station below.
    FirmwareMajor.store(1);

    EXPECT_EQ(ZREDU_AttStart(old, "255", 500), RES_OK);
    EXPECT_EQ(ZREDU_AttClose(old, "255", 500), RES_OK);
    // RES_OK alone would not tell a skipped request from an answered one; the empty write record
    // does.
    EXPECT_TRUE(old_station->Written().empty());
    // The other station's own major counts: its requests go out.
    station->SetStatus(CMD_ATT_CARD, 1);
    // The error status can only come from a reply, so it shows that the request really reached
    // this station.
    EXPECT_EQ(ZREDU_AttStart(device, "255", 500), ERR_STATUS);
    EXPECT_EQ(station->CountOf(CMD_ATT_CARD), 1u);
    // A number that is not open is not open, whatever any major says.
    EXPECT_EQ(ZREDU_AttStart(old + 1, "255", 500), RES_NO_DEVICE);
    EXPECT_EQ(ZREDU_AttClose(0, "255", 500), RES_NO_DEVICE);
    // Attendance for all is not a card request.
    EXPECT_EQ(ZREDU_Att_All_Start(old, 500), RES_OK);
    EXPECT_EQ(old_station->CountOf(CMD_ATT_ALL_START), 1u);
    // This variable is not part of the fixture and would keep its 1 after the test. The checks
    // above are all EXPECTs, so a failed one still gets here.
    FirmwareMajor.store(0);
}

TEST_F(AttendanceTest, AttendanceForAllNeedsTheNamedStationsBit) {
    auto plain_station = std::make_shared<sim::SimBaseStation>();
    const int plain = RegisterSimStation("attendance-plain", plain_station);
    DeviceRecord* plain_record = LookupDevice(plain);
    // 0x7F clears just the top bit of the first mask byte, which is enough for both calls to be
    // refused.
    plain_record->UsageMask[0] = 0x7F;
    // A marker value: finding it unchanged after the refusals shows that they came before the
    // expected command was touched.
    plain_record->ExpectedCmd.store(0x42);

    EXPECT_EQ(ZREDU_Att_All_Start(plain, 500), ERR_UNSUPPORTED);
    EXPECT_EQ(ZREDU_Att_All_Close(plain, 500), ERR_UNSUPPORTED);
    EXPECT_EQ(plain_record->ExpectedCmd.load(), 0x42);
    // The reset needs no bit.
    std::memset(plain_record->UsageMask, 0, UsageMaskSize);
    EXPECT_EQ(ZREDU_Att_All_Init(plain, 500), RES_OK);
    // The list must match exactly, so this also proves that the two refused calls sent nothing.
    EXPECT_EQ(plain_station->Requests(), std::vector<Bytes>{FromHex("A1 FF 02 93 CB")});
    // The station registered first offers it.
    EXPECT_EQ(ZREDU_Att_All_Start(device, 500), RES_OK);
    EXPECT_EQ(ZREDU_Att_All_Close(device, 500), RES_OK);
}

// The delay is what gives this test its meaning: if -1 were treated as zero or as already expired,
// both calls would give up before the reply came.
TEST_F(AttendanceTest, NegativeCardTimeOutWaitsAsItsUnsignedValue) {
    // -1 is no limit: a reply that comes after 150 ms is still taken.
    station->SetDelay(CMD_ATT_CARD, 150);
    EXPECT_EQ(ZREDU_AttStart(device, "7", -1), RES_OK);
    EXPECT_EQ(ZREDU_AttClose(device, "7", -1), RES_OK);
}

}  // namespace
