// Station settings, the state queries and the carrier test, against the
// simulated station.
#include <cstring>
#include <functional>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// A registered station with its receive thread running and every
// capability granted; device + 1 is a number that is not open.
class SettingsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        device = RegisterSimStation("settings", station);
        record = LookupDevice(device);
        ASSERT_NE(record, nullptr);
    }
    // Replaces the whole 60-byte capability block of one record, so a test starts from a full mask
    // and changes the byte it needs.
    static void SetMask(DeviceRecord& r, const std::array<std::uint8_t, 60>& mask) {
        std::memcpy(r.UsageMask, mask.data(), mask.size());
    }
    // The station answers `cmd` with exactly `reply` (nothing when empty).
    void AnswerWith(std::uint8_t cmd, const Bytes& reply) {
        // Silence set here stays in force; a later call with a reply does not lift it. A loop that
        // reuses a command has to clear it first, as StateQueriesReportTheirOwnResults does.
        if (reply.empty()) {
            station->SetSilent(cmd);
            return;
        }
        // The handler keeps its own copy of the reply and gives the same bytes, in one piece, to
        // each request.
        station->SetHandler(cmd, [reply](const Bytes&) {
            return std::vector<sim::Piece>{{reply, 0}};
        });
    }
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    int device = 0;
    DeviceRecord* record = nullptr;
};

// ------------------------------------------------------------------ frames

class SettingsFrameTest : public SettingsTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(SettingsFrameTest, SendsItsFrameAndSucceeds) {
    // Not every command takes 0 as success: the reader ID query wants 1 in byte 3, and About wants
    // its own command code. The replies are prepared for all cases, whichever one is running.
    station->SetStatus(CMD_QUERY_READER_ID, 1);
    station->SetPayload(CMD_QUERY_READER_ID, FromHex("00 07"));
    station->SetStatus(CMD_ABOUT, CMD_ABOUT);
    station->SetPayload(CMD_QUERY_STATE_79, FromHex("00"));
    station->SetPayload(CMD_QUERY_STATE_94, FromHex("01"));
    const FrameCase& c = GetParam();
    EXPECT_EQ(c.call(device), RES_OK);
    // Filtered by command, because ZREDU_GetDeviceStatus sends both state queries while each case
    // checks one of them.
    const std::vector<Bytes> sent = station->RequestsWith(c.cmd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sim::Hex(sent[0]), sim::Hex(c.frame));
}

// A request is A1 FF, a length, the command, its data and a checksum. The length counts what
// follows it, so Reset with 21 3D has 02. The checksum brings the sum to 0 modulo 256: A1 + FF +
// 02 + 21 + 3D = 200 hex. Encrypt does not send its argument as given: 2 goes out as 01 and 0 as
// 02.
const FrameCase kFrames[] = {
    {"Reset", [](int d) { return ZREDU_Reset(d, 500); }, CMD_RESET, "A1 FF 02 21 3D"},
    {"SetReaderID", [](int d) { return ZREDU_SetReaderID(d, 0x1234, 500); }, CMD_SET_READER_ID,
     "A1 FF 04 25 12 34 F1"},
    // Only the low 16 bits of the ID go out, high byte first.
    {"SetReaderIDAbove16Bits", [](int d) { return ZREDU_SetReaderID(d, 0x12345678, 500); },
     CMD_SET_READER_ID, "A1 FF 04 25 56 78 69"},
    // The request carries the value the host's variable holds.
    {"QueryReaderID",
     [](int d) {
         int id = 0x0A0B;
         return ZREDU_QueryReaderID(d, &id, 500);
     },
     CMD_QUERY_READER_ID, "A1 FF 04 26 0A 0B 21"},
    {"HeartBeat", [](int d) { return ZREDU_HeartBeat(d, 500); }, CMD_HEARTBEAT,
     "A1 FF 06 82 00 00 00 00 D8"},
    {"EncryptOn", [](int d) { return ZREDU_Encrypt(d, 2, 500); }, CMD_ENCRYPT, "A1 FF 03 E9 01 73"},
    {"EncryptOff", [](int d) { return ZREDU_Encrypt(d, 0, 500); }, CMD_ENCRYPT,
     "A1 FF 03 E9 02 72"},
    {"About",
     [](int d) {
         char text[8];
         return ZREDU_About(d, text, sizeof text, 500);
     },
     CMD_ABOUT, "A1 FF 02 EA 74"},
    {"UnlockRegister", [](int d) { return ZREDU_UnlockRegister(d, 500); }, CMD_UNLOCK_REGISTER,
     "A1 FF 03 86 00 D7"},
    {"CarrierTest1", [](int d) { return ZREDU_CarrierTest(d, 1, 500); }, CMD_CARRIER_TEST_1,
     "A1 FF 02 F8 66"},
    {"CarrierTest2", [](int d) { return ZREDU_CarrierTest(d, 2, 500); }, CMD_CARRIER_TEST_2,
     "A1 FF 02 F9 65"},
    {"State79",
     [](int d) {
         DeviceStatus status{};
         return ZREDU_GetDeviceStatus(d, &status, 500);
     },
     CMD_QUERY_STATE_79, "A1 FF 02 79 E5"},
    {"State94",
     [](int d) {
         DeviceStatus status{};
         return ZREDU_GetDeviceStatus(d, &status, 500);
     },
     CMD_QUERY_STATE_94, "A1 FF 02 94 CA"},
};

INSTANTIATE_TEST_SUITE_P(Settings, SettingsFrameTest, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------- the standard reply test

struct StandardCase {
    const char* name;
    // Takes the time-out as an argument, so the failure test can keep the silent case short.
    std::function<int(int device, std::uint32_t timeout)> call;
    std::uint8_t cmd;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of a dump of the
// object's bytes. It has to stay in the namespace of its type.
void PrintTo(const StandardCase& c, std::ostream* os) { *os << c.name; }

class StandardFailureTest : public SettingsTest,
                            public ::testing::WithParamInterface<StandardCase> {};

// Runs one command through each way a reply can fail, then through a number that is not open. Each
// command in kStandard has to give the same code for the same fault.
TEST_P(StandardFailureTest, EveryFailureHasItsCodeAndAClosedNumberSendsNothing) {
    const StandardCase& c = GetParam();
    struct Failure {
        const char* what;
        // Applied only after the station has been put back to normal, which is why the faults are
        // stored as functions.
        std::function<void()> setup;
        int result;
    };
    // The last entry is a frame of length 1, B1 00 01 4E. It holds the checksum where the status
    // byte would be, and this has to count as a bad status although the checksum is right.
    const Failure failures[] = {
        {"status 1", [&] { station->SetStatus(c.cmd, 1); }, ERR_STATUS},
        {"status FF", [&] { station->SetStatus(c.cmd, 0xFF); }, ERR_STATUS},
        {"wrong checksum", [&] { station->SetWrongChecksum(c.cmd); }, ERR_CHECKSUM},
        {"silent", [&] { station->SetSilent(c.cmd); }, ERR_TIMEOUT},
        {"no status byte", [&] { AnswerWith(c.cmd, sim::WithChecksum(FromHex("B1 00 01"))); },
         ERR_STATUS},
    };
    for (const Failure& f : failures) {
        // Each fault stays set on the station until it is undone, so all four settings are reset
        // first. Otherwise the silence of the fourth case would hide the reply of the fifth.
        station->SetStatus(c.cmd, 0);
        station->SetWrongChecksum(c.cmd, false);
        station->SetSilent(c.cmd, false);
        station->ClearHandler(c.cmd);
        f.setup();
        EXPECT_EQ(c.call(device, 60), f.result) << f.what;
    }
    // Drops the requests recorded by the failure cases, so that Written shows what the closed
    // number causes.
    station->ClearRecord();
    EXPECT_EQ(c.call(device + 1, 60), RES_NO_DEVICE);
    EXPECT_TRUE(station->Written().empty());
}

// Commands that share one reply rule: status 0 is success and any other tested status is
// ERR_STATUS. The reader ID query and About read byte 3 differently and have their own tests.
const StandardCase kStandard[] = {
    {"Reset", [](int d, std::uint32_t t) { return ZREDU_Reset(d, t); }, CMD_RESET},
    {"SetReaderID", [](int d, std::uint32_t t) { return ZREDU_SetReaderID(d, 7, t); },
     CMD_SET_READER_ID},
    {"HeartBeat", [](int d, std::uint32_t t) { return ZREDU_HeartBeat(d, static_cast<int>(t)); },
     CMD_HEARTBEAT},
    {"Encrypt", [](int d, std::uint32_t t) { return ZREDU_Encrypt(d, 1, t); }, CMD_ENCRYPT},
    {"UnlockRegister", [](int d, std::uint32_t t) { return ZREDU_UnlockRegister(d, t); },
     CMD_UNLOCK_REGISTER},
    {"CarrierTest1", [](int d, std::uint32_t t) { return ZREDU_CarrierTest(d, 1, t); },
     CMD_CARRIER_TEST_1},
    {"CarrierTest2", [](int d, std::uint32_t t) { return ZREDU_CarrierTest(d, 2, t); },
     CMD_CARRIER_TEST_2},
};

INSTANTIATE_TEST_SUITE_P(Settings, StandardFailureTest, ::testing::ValuesIn(kStandard),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, FailedWriteIsReturnedUnchanged) {
    station->Vanish();
    int id = 5;
    char text[4] = {};
    // The -1 comes from the failed write itself. It must not turn into ERR_TIMEOUT, whatever
    // time-out was passed.
    EXPECT_EQ(ZREDU_Reset(device, 5000), -1);
    EXPECT_EQ(ZREDU_QueryReaderID(device, &id, 5000), -1);
    EXPECT_EQ(ZREDU_About(device, text, 4, 5000), -1);
    EXPECT_EQ(ZREDU_UpdateTime(device, 5000), -1);
    // The query failed before any answer, so the caller's variable keeps its value.
    EXPECT_EQ(id, 5);
}

// ---------------------------------------------------------- reader ID

TEST_F(SettingsTest, QueryReaderIdStoresTheAnswerOnlyOnSuccess) {
    struct Case {
        const char* name;
        Bytes reply;
        int result;
        int id_after;
    };
    // The ID comes high byte first: 01 02 is 1 * 256 + 2 = 258. Status 0, which is success for the
    // standard commands, gives ERR_WAIT here.
    const Case cases[] = {
        {"answer 01 02", sim::ReplyFrame(1, FromHex("01 02")), RES_OK, 258},
        {"byte 3 of 0 is a failure", sim::ReplyFrame(0, FromHex("01 02")), ERR_WAIT, 0x0A0B},
        {"answer too short", sim::ReplyFrame(1, FromHex("01")), ERR_STATUS, 0x0A0B},
        {"no status byte", sim::WithChecksum(FromHex("B1 00 01")), ERR_STATUS, 0x0A0B},
    };
    for (const Case& c : cases) {
        AnswerWith(CMD_QUERY_READER_ID, c.reply);
        // Set afresh for each case, so an ID stored by the first case cannot pass for an untouched
        // one in the later cases.
        int id = 0x0A0B;
        EXPECT_EQ(ZREDU_QueryReaderID(device, &id, 500), c.result) << c.name;
        EXPECT_EQ(id, c.id_after) << c.name;
    }
}

TEST_F(SettingsTest, QueryReaderIdRefusesANullVariableAndAClosedNumber) {
    EXPECT_EQ(ZREDU_QueryReaderID(device, nullptr, 500), ERR_ARGUMENT);
    int id = 1;
    EXPECT_EQ(ZREDU_QueryReaderID(device + 1, &id, 500), RES_NO_DEVICE);
    // Both refusals come before anything is written to the station.
    EXPECT_TRUE(station->Written().empty());
}

// ------------------------------------------------------------- about

TEST_F(SettingsTest, AboutCopiesAtMostTheBufferAndAddsNoTerminator) {
    // L = 10: eight text bytes.
    AnswerWith(CMD_ABOUT,
               sim::ReplyFrame(CMD_ABOUT, Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
    struct Case {
        int size;
        const char* expected;  // the first 12 bytes of the buffer afterwards
    };
    // The copy ends at the smaller of the buffer size and the eight text bytes. Size 4 gives ABCD,
    // and size 0 gives nothing but is still a success.
    const Case cases[] = {
        {4, "ABCD********"},
        {100, "ABCDEFGH****"},
        {0, "************"},
    };
    for (const Case& c : cases) {
        char buffer[100];
        // The filler makes any extra write visible, including a terminating zero after the text.
        std::memset(buffer, '*', sizeof buffer);
        EXPECT_EQ(ZREDU_About(device, buffer, c.size, 500), RES_OK) << c.size;
        EXPECT_EQ(std::string(buffer, 12), c.expected) << c.size;
        if (c.size == 100) {
            // The first 12 bytes were checked above; this covers the rest of the buffer behind the
            // text.
            EXPECT_EQ(std::string(buffer + 8, 92), std::string(92, '*'));
        }
    }
}

TEST_F(SettingsTest, AboutWritesNothingUnlessTheReplyCarriesItsCode) {
    struct Case {
        const char* name;
        Bytes reply;
        int result;
    };
    // Byte 3 has to equal CMD_ABOUT. A status of 0 is therefore a failure, while a reply with the
    // code and no text succeeds and copies nothing.
    const Case cases[] = {
        {"byte 3 is 0", sim::ReplyFrame(0, Bytes{'A', 'B'}), ERR_STATUS},
        {"no status byte", sim::WithChecksum(FromHex("B1 00 01")), ERR_STATUS},
        {"empty text", sim::ReplyFrame(CMD_ABOUT), RES_OK},
    };
    for (const Case& c : cases) {
        AnswerWith(CMD_ABOUT, c.reply);
        char buffer[8];
        std::memset(buffer, '*', sizeof buffer);
        EXPECT_EQ(ZREDU_About(device, buffer, sizeof buffer, 500), c.result) << c.name;
        EXPECT_EQ(std::string(buffer, 8), "********") << c.name;
    }
}

TEST_F(SettingsTest, AboutRefusesANegativeSizeBeforeSending) {
    char buffer[4] = {'*', '*', '*', '*'};
    EXPECT_EQ(ZREDU_About(device, buffer, -1, 500), ERR_ARGUMENT);
    EXPECT_EQ(ZREDU_About(device, nullptr, 4, 500), ERR_ARGUMENT);
    // The size is wrong here too, but the closed number wins: the device is looked up before the
    // arguments are judged.
    EXPECT_EQ(ZREDU_About(device + 1, buffer, -1, 500), RES_NO_DEVICE);
    EXPECT_TRUE(station->Written().empty());
    EXPECT_EQ(std::string(buffer, 4), "****");
}

// --------------------------------------------------------------- clock

TEST_F(SettingsTest, UpdateTimeSendsTheLocalClockWithoutWaiting) {
    // The clock is read before and after the call, because a second may tick over in between. The
    // frame has to match one of the two readings.
    const platform::LocalTime before = platform::GetLocalTime();
    const auto start = std::chrono::steady_clock::now();
    // The station does not answer the clock, and the time-out is no limit.
    EXPECT_EQ(ZREDU_UpdateTime(device, 0xFFFFFFFFu), RES_OK);
    // A wait for an answer would run far past this limit, as the station gives none.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    const platform::LocalTime after = platform::GetLocalTime();

    const std::vector<Bytes> sent = station->RequestsWith(CMD_UPDATE_TIME);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& frame = sent[0];
    // Length 06 plus the three bytes up to and including it: A1 FF 06 85 00, then hour, minute,
    // second and checksum.
    ASSERT_EQ(frame.size(), 9u);
    EXPECT_EQ(sim::Hex(Bytes(frame.begin(), frame.begin() + 5)), "A1 FF 06 85 00");
    EXPECT_EQ(frame, sim::WithChecksum(Bytes(frame.begin(), frame.end() - 1)));
    // The fields go out as plain binary numbers, so 23 hours is the byte 17 hex.
    auto matches = [&](const platform::LocalTime& t) {
        return frame[5] == t.hour && frame[6] == t.minute && frame[7] == t.second;
    };
    EXPECT_TRUE(matches(before) || matches(after)) << sim::Hex(frame);
    // Nothing was armed.
    EXPECT_EQ(record->AwaitingReply.load(), 0);
    EXPECT_EQ(record->ExpectedCmd.load(), 0);
    EXPECT_EQ(ZREDU_UpdateTime(device + 1, 0), RES_NO_DEVICE);
}

// ------------------------------------------------------- carrier test

TEST_F(SettingsTest, CarrierTestOfAnotherKindSendsNothing) {
    // Only kinds 1 and 2 have a command. Any of these gives ERR_FAILED on an open device, but
    // RES_NO_DEVICE on a closed number, so the lookup comes before the check of the kind.
    for (int kind : {3, 0, -1}) {
        EXPECT_EQ(ZREDU_CarrierTest(device, kind, 500), ERR_FAILED) << kind;
        EXPECT_EQ(ZREDU_CarrierTest(device + 1, kind, 500), RES_NO_DEVICE) << kind;
    }
    EXPECT_TRUE(station->Written().empty());
}

// ---------------------------------------------------------- capability

TEST_F(SettingsTest, UnlockRegisterFollowsTheNamedStationsOwnBlock) {
    // A second station, registered last, without the register unlock.
    auto other_station = std::make_shared<sim::SimBaseStation>();
    const int other = RegisterSimStation("settings-2", other_station);
    DeviceRecord* other_record = LookupDevice(other);
    ASSERT_NE(other_record, nullptr);
    auto mask = sim::DefaultUsageMask();
    // 7F leaves the top bit of byte 1 clear, and that alone makes the unlock unsupported on this
    // station.
    mask[1] = 0x7F;
    SetMask(*other_record, mask);
    // A marker value: a refused call must return before it arms the reply wait, so 0x42 has to be
    // found unchanged below.
    other_record->ExpectedCmd.store(0x42);

    EXPECT_EQ(ZREDU_UnlockRegister(other, 500), ERR_UNSUPPORTED);
    EXPECT_TRUE(other_station->Written().empty());
    EXPECT_EQ(other_record->ExpectedCmd.load(), 0x42);
    EXPECT_EQ(other_record->AwaitingReply.load(), 0);
    // The first station offers it, whatever was registered after it.
    EXPECT_EQ(ZREDU_UnlockRegister(device, 500), RES_OK);
    // A closed number is looked up before the bit is read.
    EXPECT_EQ(ZREDU_UnlockRegister(other + 1, 500), RES_NO_DEVICE);
}

// ------------------------------------------------------- device status

struct StatusCase {
    const char* name;
    // Bit 0x04 allows the 79 query and bit 0x08 the 94 query, so 0x0C offers both and 0xF3 offers
    // neither.
    std::uint8_t feature_bits;  // UsageMask byte 0
    Bytes reply79, reply94;     // empty: no answer
    unsigned state79;
    // 1 for an answer of 1, 0 for an answer of 2, and 2 when the query was not offered or gave no
    // usable answer.
    int state94;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class DeviceStatusTest : public SettingsTest, public ::testing::WithParamInterface<StatusCase> {};

// Sets the mask and both replies, then checks the two fields and which queries went out. The call
// returns RES_OK in every case, so a caller can tell a failed query only from the field values.
TEST_P(DeviceStatusTest, FillsBothFieldsAndAlwaysSucceeds) {
    const StatusCase& c = GetParam();
    auto mask = sim::DefaultUsageMask();
    mask[0] = c.feature_bits;
    SetMask(*record, mask);
    AnswerWith(CMD_QUERY_STATE_79, c.reply79);
    AnswerWith(CMD_QUERY_STATE_94, c.reply94);

    DeviceStatus status;
    // Filling the struct first shows that both fields are written even when no query is sent, and
    // that the reserved bytes are left alone.
    std::memset(&status, 0xEE, sizeof status);
    EXPECT_EQ(ZREDU_GetDeviceStatus(device, &status, 80), RES_OK);
    EXPECT_EQ(status.State79, c.state79);
    EXPECT_EQ(status.State94, c.state94);
    EXPECT_EQ(Bytes(status.Reserved, status.Reserved + 3), Bytes(3, 0xEE));
    // A clear bit sends no query.
    EXPECT_EQ(station->CountOf(CMD_QUERY_STATE_79), (c.feature_bits & 0x04) ? 1u : 0u);
    EXPECT_EQ(station->CountOf(CMD_QUERY_STATE_94), (c.feature_bits & 0x08) ? 1u : 0u);
}

// State79 turns the answer round: 0 gives 1, while 1, 5 and FF give 0. State94 maps 1 to 1 and 2
// to 0, and an answer of 7 gives 2.
const StatusCase kStatus[] = {
    {"Answers0And1", 0x0C, sim::ReplyFrame(0, {0x00}), sim::ReplyFrame(0, {0x01}), 1, 1},
    {"Answers5And2", 0x0C, sim::ReplyFrame(0, {0x05}), sim::ReplyFrame(0, {0x02}), 0, 0},
    {"OtherAnswers", 0x0C, sim::ReplyFrame(0, {0xFF}), sim::ReplyFrame(0, {0x07}), 0, 2},
    // The status byte is not examined: the answer byte alone counts.
    {"StatusByteIgnoredAnswer0And1", 0x0C, sim::ReplyFrame(3, {0x00}), sim::ReplyFrame(3, {0x01}),
     1, 1},
    {"StatusByteIgnoredAnswer1And2", 0x0C, sim::ReplyFrame(3, {0x01}), sim::ReplyFrame(3, {0x02}),
     0, 0},
    // A failed 79 query reads as 1, the same as an answer of 0.
    {"NoAnswer", 0x0C, {}, {}, 1, 2},
    {"AnswerTooShort", 0x0C, sim::ReplyFrame(0), sim::ReplyFrame(0), 1, 2},
    {"BitsClear", 0xF3, sim::ReplyFrame(0, {0x05}), sim::ReplyFrame(0, {0x01}), 1, 2},
    {"Only79Offered", 0x04, sim::ReplyFrame(0, {0x05}), sim::ReplyFrame(0, {0x01}), 0, 2},
    {"Only94Offered", 0x08, sim::ReplyFrame(0, {0x05}), sim::ReplyFrame(0, {0x01}), 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Settings, DeviceStatusTest, ::testing::ValuesIn(kStatus),
                         [](const auto& info) { return std::string(info.param.name); });

// A closed number still succeeds, but it reads differently from an open station that does not
// answer: State79 is 0 here and 1 there, while State94 is 2 in both.
TEST_F(SettingsTest, DeviceStatusOfAClosedNumber) {
    DeviceStatus status;
    std::memset(&status, 0xEE, sizeof status);
    EXPECT_EQ(ZREDU_GetDeviceStatus(device + 1, &status, 500), RES_OK);
    EXPECT_EQ(status.State79, 0);
    EXPECT_EQ(status.State94, 2);
    // A null struct is the one input here that is refused, and it too sends nothing.
    EXPECT_EQ(ZREDU_GetDeviceStatus(device, nullptr, 500), ERR_ARGUMENT);
    EXPECT_TRUE(station->Written().empty());
}

// Calls the two queries directly, where the errors that ZREDU_GetDeviceStatus folds into its
// fields are still visible.
TEST_F(SettingsTest, StateQueriesReportTheirOwnResults) {
    struct Case {
        const char* name;
        std::uint8_t feature_bits;
        Bytes reply;
        int result79, result94;
    };
    // The 79 query returns 1 for an answer of 0 and otherwise 0. The 94 query returns the answer
    // byte as it is, so the change of 2 into 0 is made in ZREDU_GetDeviceStatus.
    const Case cases[] = {
        {"answer 0", 0x0C, sim::ReplyFrame(0, {0x00}), 1, 0},
        {"answer 1", 0x0C, sim::ReplyFrame(0, {0x01}), 0, 1},
        {"answer 2", 0x0C, sim::ReplyFrame(0, {0x02}), 0, 2},
        {"bits clear", 0x00, sim::ReplyFrame(0, {0x01}), ERR_UNSUPPORTED, ERR_UNSUPPORTED},
        {"too short", 0x0C, sim::ReplyFrame(0), ERR_STATUS, ERR_STATUS},
        {"no answer", 0x0C, {}, ERR_TIMEOUT, ERR_TIMEOUT},
    };
    for (const Case& c : cases) {
        record->UsageMask[0] = c.feature_bits;
        // Lifts any silence left by an earlier case, which AnswerWith does not do when it installs
        // a reply.
        station->SetSilent(CMD_QUERY_STATE_79, false);
        station->SetSilent(CMD_QUERY_STATE_94, false);
        AnswerWith(CMD_QUERY_STATE_79, c.reply);
        AnswerWith(CMD_QUERY_STATE_94, c.reply);
        EXPECT_EQ(QueryStatus79(device, 80), c.result79) << c.name;
        EXPECT_EQ(QueryStatus94(device, 80), c.result94) << c.name;
    }
    // With the open station's bits clear, a closed number still gives RES_NO_DEVICE and not
    // ERR_UNSUPPORTED, so it is not judged by another station's mask.
    record->UsageMask[0] = 0;
    EXPECT_EQ(QueryStatus79(device + 1, 80), RES_NO_DEVICE);
    EXPECT_EQ(QueryStatus94(device + 1, 80), RES_NO_DEVICE);
}

}  // namespace
