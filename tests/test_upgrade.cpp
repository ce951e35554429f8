// The firmware upgrade sequence and the programming commands, against the
// simulated station.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "support.h"
#include "upgrade/upgrade.h"
#include "vorlanic_settings.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// An image whose blocks all differ from each other.
Bytes Image(std::size_t size) {
    Bytes image(size);
    // The term i * 7 alone repeats every 256 bytes, which would make blocks 0 and 2 equal. Adding
    // 13 for each 256 bytes shifts them apart: byte 0 is 3, byte 128 is 131 and byte 256 is 16.
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) * 13 + 3) & 0xFF);
    return image;
}

class UpgradeTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The device has no capabilities at all, so the successful calls in these tests also show
        // that upgrading and programming ask for none. The record is not cleared here, so checks
        // on the number of requests rely on registration sending nothing.
        device = RegisterSimStation("upgrade", station, Capabilities::None);
        record = LookupDevice(device);
        ASSERT_NE(record, nullptr);
    }
    // The command bytes of every request, in order.
    Bytes Commands() const {
        Bytes cmds;
        for (const Bytes& r : station->Requests()) cmds.push_back(r.at(3));
        return cmds;
    }
    // The lengths of the progress events, checked for device and data.
    std::vector<int> Progress() const {
        // Each length is the number of image bytes accepted so far, not the size of a block. The
        // device and the null data pointer are checked here, so the tests need to compare only the
        // lengths.
        std::vector<int> lengths;
        for (const Event& e : EventLog::Get().OfType(EVENT_UPGRADE_PROGRESS)) {
            EXPECT_EQ(e.device, device);
            EXPECT_TRUE(e.null_data);
            lengths.push_back(e.length);
        }
        return lengths;
    }
    // The version 0x0102 and type 3 are the values whose frames appear in kFrames. For an empty
    // image data() may be null, which the upgrade accepts when the size is 0.
    int Upgrade(const Bytes& image, std::uint32_t timeout = 500) {
        return ZREDU_UpgradeStart(device, 0x0102, 3, image.data(), static_cast<int>(image.size()),
                                  0, timeout);
    }
    // The station answers the n-th request (from 1) with `cmd` as `answer`
    // says; every other one with status 0.
    void AnswerNth(std::uint8_t cmd, std::size_t n, std::vector<sim::Piece> answer) {
        // The count lives behind a shared pointer so that copies of the handler share it and the
        // non-mutable lambda can still raise it. Only requests with this command are counted. An
        // empty answer means that the station stays silent.
        auto count = std::make_shared<std::size_t>(0);
        station->SetHandler(cmd, [count, n, answer](const Bytes&) {
            if (++*count == n) return answer;
            return std::vector<sim::Piece>{{sim::ReplyFrame(0), 0}};
        });
    }
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    int device = 0;
    DeviceRecord* record = nullptr;
};

// ------------------------------------------------------------------ frames

class UpgradeFrameTest : public UpgradeTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(UpgradeFrameTest, SendsItsFrameAndSucceeds) {
    const FrameCase& c = GetParam();
    EXPECT_EQ(c.call(device), RES_OK);
    // The total is checked as well as the requests with the expected command, so an extra frame of
    // another kind would fail the test too.
    EXPECT_EQ(station->Requests().size(), 1u);
    const std::vector<Bytes> sent = station->RequestsWith(c.cmd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sim::Hex(sent[0]), sim::Hex(c.frame));
}

// At namespace scope these bytes can be used by a lambda without a capture, and they stay alive
// until the test calls it.
const Bytes kProgramFileBytes = FromHex("01 02 03");

// Each value goes out big-endian, cut to the width of its field: version 0x7A0102 is sent as 01
// 02, type 0x1FF as FF and start value 0x51234 as 12 34. The entries with "Low" in their names pin
// down that larger values are cut, not refused.
const FrameCase kFrames[] = {
    {"Init", [](int d) { return QM_Upgrade_Init(d, 500); }, CMD_UPGRADE_INIT,
     FromHex("A1 FF 02 F7 67")},
    {"Version", [](int d) { return QM_Upgrade_SetVersion(d, 0x0102, 500); },
     CMD_UPGRADE_SET_VERSION, FromHex("A1 FF 04 F1 01 02 68")},
    {"VersionLow16Bits", [](int d) { return QM_Upgrade_SetVersion(d, 0x7A0102, 500); },
     CMD_UPGRADE_SET_VERSION, FromHex("A1 FF 04 F1 01 02 68")},
    {"Type", [](int d) { return QM_Upgrade_SetType(d, 3, 500); }, CMD_UPGRADE_SET_KIND,
     FromHex("A1 FF 03 F4 03 66")},
    {"TypeLow8Bits", [](int d) { return QM_Upgrade_SetType(d, 0x1FF, 500); }, CMD_UPGRADE_SET_KIND,
     FromHex("A1 FF 03 F4 FF 6A")},
    {"FileSize", [](int d) { return QM_Upgrade_SetFileSize(d, 256, 500); },
     CMD_UPGRADE_SET_FILE_SIZE, FromHex("A1 FF 04 F2 01 00 69")},
    {"Start", [](int d) { return QM_Upgrade_Start(d, 0, 500); }, CMD_UPGRADE_START,
     FromHex("A1 FF 04 F5 00 00 67")},
    {"StartLow16Bits", [](int d) { return QM_Upgrade_Start(d, 0x51234, 500); }, CMD_UPGRADE_START,
     FromHex("A1 FF 04 F5 12 34 21")},
    {"Stop", [](int d) { return ZREDU_UpgradeStop(d, 500); }, CMD_UPGRADE_STOP,
     FromHex("A1 FF 02 F6 68")},
    {"HandShake", [](int d) { return ZREDU_Program_HandShark(d); }, CMD_PROGRAM_HANDSHAKE,
     sim::WithChecksum({0xA1, 0xFF, 0x04, 0x34, ProgramGuard[0], ProgramGuard[1]})},
    // Only the size's high byte reaches the station.
    {"ProgramFileSize", [](int d) { return ZREDU_Program_FileSize(d, 0x1234); },
     CMD_PROGRAM_FILE_SIZE, FromHex("A1 FF 04 31 00 12 19")},
    {"ProgramFileSizeLow16Bits", [](int d) { return ZREDU_Program_FileSize(d, 0x310FF); },
     CMD_PROGRAM_FILE_SIZE, FromHex("A1 FF 04 31 00 10 1B")},
    {"ProgramFile", [](int d) { return ZREDU_Program_File(d, kProgramFileBytes.data(), 3, 500); },
     CMD_PROGRAM_FILE, FromHex("A1 FF 05 32 01 02 03 23")},
    {"ProgramOver", [](int d) { return ZREDU_Program_Over(d); }, CMD_PROGRAM_OVER,
     FromHex("A1 FF 02 33 2B")},
};

INSTANTIATE_TEST_SUITE_P(Upgrade, UpgradeFrameTest, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------- the sequence

TEST_F(UpgradeTest, RunsTheSixStepsInOrder) {
    // 131 bytes make one full block and one of three bytes. The last three are set to known values
    // so that the second block's frame can be written out in full below.
    Bytes image = Image(131);
    image[128] = 0x01;
    image[129] = 0x02;
    image[130] = 0x03;
    EXPECT_EQ(Upgrade(image), RES_OK);
    // Sending the image is one step but takes one F3 frame for each block, so the six steps give
    // seven requests here.
    EXPECT_EQ(sim::Hex(Commands()), "F7 F1 F4 F2 F3 F3 F5");
    const std::vector<Bytes> sent = station->Requests();
    EXPECT_EQ(sim::Hex(sent[3]), "A1 FF 04 F2 00 83 E7");
    // The length byte 0x84 is 132: one command byte, two offset bytes, 128 image bytes and the
    // checksum. The two zeros are the offset of the first block; the second block's is 00 80,
    // which is 128.
    Bytes first{0xA1, 0xFF, 0x84, 0xF3, 0x00, 0x00};
    first.insert(first.end(), image.begin(), image.begin() + 128);
    EXPECT_EQ(sent[4], sim::WithChecksum(first));
    EXPECT_EQ(sim::Hex(sent[5]), "A1 FF 07 F3 00 80 01 02 03 E0");
    EXPECT_EQ(Progress(), (std::vector<int>{128, 131}));
}

struct SizeCase {
    int size;
    std::size_t blocks;
};

// GoogleTest finds this function by the type of its argument and uses it to print the parameter as
// its size instead of as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size; }

class UpgradeSizeTest : public UpgradeTest, public ::testing::WithParamInterface<SizeCase> {};

// Every block starts at 128 * k, carries 128 bytes but the last, and the
// blocks together are the image; one event per block with the bytes so far.
TEST_P(UpgradeSizeTest, BlocksCarryTheImageWithTheirOffsets) {
    const SizeCase& c = GetParam();
    const Bytes image = Image(static_cast<std::size_t>(c.size));
    ASSERT_EQ(Upgrade(image), RES_OK);
    const std::vector<Bytes> sent = station->Requests();
    // Five requests are not blocks: init, version, type and file size before them, and start after
    // them. The first block is therefore request 4.
    ASSERT_EQ(sent.size(), c.blocks + 5);
    EXPECT_EQ(sent[3],
              sim::WithChecksum({0xA1, 0xFF, 0x04, 0xF2, static_cast<std::uint8_t>(c.size >> 8),
                                 static_cast<std::uint8_t>(c.size)}));
    EXPECT_EQ(sent.back().at(3), CMD_UPGRADE_START);
    Bytes joined;
    std::vector<int> expected_progress;
    for (std::size_t k = 0; k < c.blocks; ++k) {
        const Bytes& block = sent[4 + k];
        ASSERT_EQ(block.at(3), CMD_UPGRADE_FILE_BLOCK) << k;
        // The last block takes what is left. For 65535 bytes, block 511 starts at 65408 and
        // carries 127 bytes.
        const std::size_t n = std::min<std::size_t>(128, image.size() - 128 * k);
        // Around the n image bytes stand seven others: two header bytes, the length, the command,
        // two offset bytes and the checksum. The length byte counts only the last four of these,
        // hence n + 4.
        ASSERT_EQ(block.size(), n + 7) << k;
        EXPECT_EQ(block[2], n + 4) << k;
        EXPECT_EQ(block[4] * 256 + block[5], static_cast<int>(128 * k)) << k;
        // Recomputing the checksum over all but the last byte and comparing whole frames checks
        // the checksum the library sent.
        EXPECT_EQ(block, sim::WithChecksum(Bytes(block.begin(), block.end() - 1))) << k;
        joined.insert(joined.end(), block.begin() + 6, block.end() - 1);
        expected_progress.push_back(static_cast<int>(128 * k + n));
    }
    EXPECT_EQ(joined, image);
    EXPECT_EQ(Progress(), expected_progress);
}

// The sizes sit on the block edges: none, a single byte, exactly one block, one byte more, and a
// short third block of 44 bytes. 65535 is the largest size that fits the two bytes of the file
// size frame.
INSTANTIATE_TEST_SUITE_P(Upgrade, UpgradeSizeTest,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{1, 1}, SizeCase{128, 1},
                                           SizeCase{129, 2}, SizeCase{300, 3},
                                           SizeCase{65535, 512}),
                         [](const auto& info) { return std::to_string(info.param.size); });

TEST_F(UpgradeTest, ARefusedStepEndsTheSequence) {
    struct Case {
        std::uint8_t cmd;
        const char* sent;
    };
    // The image has 200 bytes, so two blocks. A refused first block stops the sequence after one
    // F3 without an event, because progress is reported only once a block has been accepted. A
    // refused start comes after both events, 128 and 200.
    const Case cases[] = {
        {CMD_UPGRADE_INIT, "F7"},
        {CMD_UPGRADE_SET_VERSION, "F7 F1"},
        {CMD_UPGRADE_SET_KIND, "F7 F1 F4"},
        {CMD_UPGRADE_SET_FILE_SIZE, "F7 F1 F4 F2"},
        {CMD_UPGRADE_FILE_BLOCK, "F7 F1 F4 F2 F3"},
        {CMD_UPGRADE_START, "F7 F1 F4 F2 F3 F3 F5"},
    };
    for (const Case& c : cases) {
        station->ClearRecord();
        EventLog::Get().Clear();
        station->SetStatus(c.cmd, 1);
        EXPECT_EQ(Upgrade(Image(200)), ERR_STATUS) << std::hex << int(c.cmd);
        // No retry and no stop command.
        EXPECT_EQ(sim::Hex(Commands()), c.sent);
        const std::vector<int> progress =
            c.cmd == CMD_UPGRADE_START ? std::vector<int>{128, 200} : std::vector<int>{};
        EXPECT_EQ(Progress(), progress);
        // The step must succeed again, or the next case would stop here and never reach its own
        // step.
        station->SetStatus(c.cmd, 0);
    }
}

TEST_F(UpgradeTest, AnUnansweredThirdBlockEndsTheTransfer) {
    // 400 bytes would need four blocks. The third gets no answer, so the transfer stops after 100
    // ms with two events, and neither the fourth block nor the start command is sent.
    AnswerNth(CMD_UPGRADE_FILE_BLOCK, 3, {});
    EXPECT_EQ(Upgrade(Image(400), 100), ERR_TIMEOUT);
    EXPECT_EQ(sim::Hex(Commands()), "F7 F1 F4 F2 F3 F3 F3");
    EXPECT_EQ(Progress(), (std::vector<int>{128, 256}));
}

TEST_F(UpgradeTest, WithoutACallbackTheSameFramesGoAndNoEvent) {
    const Bytes image = Image(300);
    ASSERT_EQ(Upgrade(image), RES_OK);
    const std::vector<Bytes> with_callback = station->Requests();
    station->ClearRecord();
    EventLog::Get().Clear();
    // Without a callback the upgrade has nobody to report to, but what the station receives must
    // stay the same frame for frame.
    ZREDU_SetCallbackAddr(nullptr);
    EXPECT_EQ(Upgrade(image), RES_OK);
    EXPECT_EQ(station->Requests(), with_callback);
    EXPECT_TRUE(EventLog::Get().All().empty());
    ASSERT_EQ(ZREDU_Program_File(device, image.data(), 300, 500), RES_OK);
    EXPECT_TRUE(EventLog::Get().All().empty());
}

TEST_F(UpgradeTest, StopReportsTheStationsStatus) {
    EXPECT_EQ(ZREDU_UpgradeStop(device, 500), RES_OK);
    // The station's own code is not passed on: status 2 comes back as ERR_STATUS.
    station->SetStatus(CMD_UPGRADE_STOP, 2);
    EXPECT_EQ(ZREDU_UpgradeStop(device, 500), ERR_STATUS);
    station->SetSilent(CMD_UPGRADE_STOP);
    EXPECT_EQ(ZREDU_UpgradeStop(device, 50), ERR_TIMEOUT);
}

// ------------------------------------------ progress on the caller's thread

std::atomic<std::thread::id> gCallerThread;
std::atomic<DeviceRecord*> gRecord{nullptr};
// The callback only counts and leaves the checks to the test. The counters are atomic so that the
// count holds even if a call comes on the wrong thread.
std::atomic<int> gWrongThread{0}, gArmed{0}, gEvents{0};

void ZREDU_CDECL OnProgress(int, int type, int, const char*) {
    if (type != EVENT_UPGRADE_PROGRESS) return;
    ++gEvents;
    if (std::this_thread::get_id() != gCallerThread.load()) ++gWrongThread;
    // A nonzero AwaitingReply would mean that the library is still waiting for an answer while the
    // host's callback runs.
    if (gRecord.load()->AwaitingReply.load() != 0) ++gArmed;
}

TEST_F(UpgradeTest, ProgressComesOnTheCallersThreadBetweenBlocks) {
    gCallerThread = std::this_thread::get_id();
    gRecord = record;
    ZREDU_SetCallbackAddr(OnProgress);
    const Bytes image = Image(300);
    EXPECT_EQ(Upgrade(image), RES_OK);
    EXPECT_EQ(ZREDU_Program_File(device, image.data(), 300, 500), RES_OK);
    // 300 bytes are three blocks, and two calls send them, which makes six events.
    EXPECT_EQ(gEvents.load(), 6);
    EXPECT_EQ(gWrongThread.load(), 0);
    EXPECT_EQ(gArmed.load(), 0);
}

// --------------------------------------------------- arguments and lookup

TEST_F(UpgradeTest, AClosedNumberSendsNothing) {
    // No device was registered under the next number. Together with 0 it stands for the numbers a
    // host might pass without an open device.
    const int closed = device + 1;
    const Bytes image = Image(10);
    const int results[] = {
        ZREDU_UpgradeStart(closed, 1, 1, image.data(), 10, 0, 500),
        ZREDU_UpgradeStart(0, 1, 1, image.data(), 10, 0, 500),
        ZREDU_UpgradeStop(closed, 500),
        QM_Upgrade_Init(closed, 500),
        QM_Upgrade_SetVersion(closed, 1, 500),
        QM_Upgrade_SetType(closed, 1, 500),
        QM_Upgrade_SetFileSize(closed, 10, 500),
        QM_Upgrade_SetFile(closed, image.data(), 10, 500),
        QM_Upgrade_Start(closed, 0, 500),
        ZREDU_Program_HandShark(closed),
        ZREDU_Program_FileSize(closed, 10),
        ZREDU_Program_File(closed, image.data(), 10, 500),
        ZREDU_Program_Over(closed),
    };
    for (int r : results) EXPECT_EQ(r, RES_NO_DEVICE);
    EXPECT_TRUE(station->Written().empty());
}

TEST_F(UpgradeTest, ANullImageIsRefusedBeforeAnythingIsSent) {
    // The image is checked before the first step, so not even the init frame goes out when the
    // pointer is null and the size is not 0.
    EXPECT_EQ(ZREDU_UpgradeStart(device, 1, 1, nullptr, 5, 0, 500), ERR_ARGUMENT);
    EXPECT_EQ(QM_Upgrade_SetFile(device, nullptr, 5, 500), ERR_ARGUMENT);
    EXPECT_EQ(ZREDU_Program_File(device, nullptr, 5, 500), ERR_ARGUMENT);
    EXPECT_TRUE(station->Written().empty());
    // Without bytes to send, no image is needed.
    EXPECT_EQ(ZREDU_Program_File(device, nullptr, 0, 500), RES_OK);
    EXPECT_TRUE(station->Written().empty());
    EXPECT_EQ(ZREDU_UpgradeStart(device, 1, 1, nullptr, 0, 0, 500), RES_OK);
    EXPECT_EQ(sim::Hex(Commands()), "F7 F1 F4 F2 F5");
    EXPECT_TRUE(Progress().empty());
}

TEST_F(UpgradeTest, AFailedWriteIsReturnedUnchanged) {
    // From here on writes to the station fail. The -1 of the failed write has to come back as it
    // is, not turned into ERR_STATUS or ERR_TIMEOUT.
    station->Vanish();
    const Bytes image = Image(10);
    EXPECT_EQ(Upgrade(image), -1);
    EXPECT_EQ(ZREDU_UpgradeStop(device, 500), -1);
    EXPECT_EQ(ZREDU_Program_HandShark(device), -1);
    EXPECT_EQ(ZREDU_Program_FileSize(device, 10), -1);
    EXPECT_EQ(ZREDU_Program_File(device, image.data(), 10, 500), -1);
    EXPECT_EQ(ZREDU_Program_Over(device), -1);
    EXPECT_TRUE(Progress().empty());
}

// -------------------------------------------------- programming commands

TEST_F(UpgradeTest, ProgramFileSendsPlainBlocksInImageOrder) {
    const Bytes image = Image(300);
    EXPECT_EQ(ZREDU_Program_File(device, image.data(), 300, 500), RES_OK);
    const std::vector<Bytes> blocks = station->Requests();
    ASSERT_EQ(blocks.size(), 3u);
    const std::size_t sizes[] = {128, 128, 44};
    std::size_t at = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        // These blocks carry no offset, so the length counts only the command and the checksum
        // besides the data: 128 + 2 = 130. The station has only their order to go by, which is why
        // the test compares them one by one.
        Bytes expected{0xA1, 0xFF, static_cast<std::uint8_t>(sizes[k] + 2), 0x32};
        expected.insert(expected.end(), image.begin() + static_cast<long>(at),
                        image.begin() + static_cast<long>(at + sizes[k]));
        EXPECT_EQ(blocks[k], sim::WithChecksum(expected)) << k;
        at += sizes[k];
    }
    EXPECT_EQ(Progress(), (std::vector<int>{128, 256, 300}));
}

TEST_F(UpgradeTest, ProgramFileOfNoBytesSendsNothing) {
    const Bytes image = Image(4);
    EXPECT_EQ(ZREDU_Program_File(device, image.data(), 0, 500), RES_OK);
    // Only the low 16 bits of the size count.
    EXPECT_EQ(ZREDU_Program_File(device, image.data(), 0x10000, 500), RES_OK);
    EXPECT_TRUE(station->Written().empty());
    EXPECT_TRUE(Progress().empty());
}

TEST_F(UpgradeTest, ARefusedProgramBlockEndsTheCall) {
    // Only the second block is refused. Its bytes are not reported, so the one event says 128, and
    // the third block is never sent.
    AnswerNth(CMD_PROGRAM_FILE, 2, {{sim::ReplyFrame(1), 0}});
    const Bytes image = Image(300);
    EXPECT_EQ(ZREDU_Program_File(device, image.data(), 300, 500), ERR_STATUS);
    EXPECT_EQ(station->CountOf(CMD_PROGRAM_FILE), 2u);
    EXPECT_EQ(Progress(), std::vector<int>{128});
}

TEST_F(UpgradeTest, HandShakeAndSizeWaitHalfASecond) {
    station->SetSilent(CMD_PROGRAM_HANDSHAKE);
    station->SetSilent(CMD_PROGRAM_FILE_SIZE);
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one braced list.
    for (auto call : {+[](int d) { return ZREDU_Program_HandShark(d); },
                      +[](int d) { return ZREDU_Program_FileSize(d, 0x1234); }}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(call(device), ERR_TIMEOUT);
        const auto waited = std::chrono::steady_clock::now() - start;
        // Neither call takes a time-out, so the 500 ms is the library's own. The upper limit
        // leaves room for a slow machine.
        EXPECT_GE(waited, std::chrono::milliseconds(500));
        EXPECT_LT(waited, std::chrono::milliseconds(1500));
    }
    // With the silence lifted and a status of 1 set, the same call fails with ERR_STATUS, so a
    // refusal can be told from a missing answer.
    station->SetSilent(CMD_PROGRAM_HANDSHAKE, false);
    station->SetStatus(CMD_PROGRAM_HANDSHAKE, 1);
    EXPECT_EQ(ZREDU_Program_HandShark(device), ERR_STATUS);
}

TEST_F(UpgradeTest, ProgramOverAwaitsNoAnswer) {
    // The station never answers the end of programming.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_Program_Over(device), RES_OK);
    // The limit lies below the half second that the other programming calls wait, so a wait for an
    // answer would show here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(station->Requests(), std::vector<Bytes>{FromHex("A1 FF 02 33 2B")});
    // Nothing may be left armed for a reply, since no answer will come to clear it.
    EXPECT_EQ(record->AwaitingReply.load(), 0);
    EXPECT_EQ(record->ExpectedCmd.load(), 0);
}

}  // namespace
