// The command exchange, the firmware version and the capability block.
#include <thread>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// The same exchange over both bridge libraries.
class ExchangeTest : public LibraryTest, public ::testing::WithParamInterface<Bridge> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Registering with Capabilities::None leaves the capability bits to be filled by the test
        // that asks for them. The name differs with the bridge, as the parameter chooses the
        // transport.
        device = RegisterSimStation(GetParam() == Bridge::Ch9326 ? "xchg" : "XCHG01", station,
                                    Capabilities::None, GetParam());
        record = LookupDevice(device);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use record
        // without checking it.
        ASSERT_NE(record, nullptr);
    }
    // Sends a command without data. The last byte is passed as 0 because the exchange fills in the
    // checksum: for CMD_RESET the station sees 3D there.
    int Exchange(std::uint8_t cmd, std::uint32_t timeout_ms = 500, Reply* reply = nullptr) {
        std::uint8_t frame[5] = {0xA1, 0xFF, 0x02, cmd, 0};
        return ExchangeCommand(*record, frame, 5, timeout_ms, StandardReplyTest, reply);
    }
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    int device = 0;
    DeviceRecord* record = nullptr;
};

TEST_P(ExchangeTest, AcceptedReplyIsHandedOver) {
    station->SetPayload(CMD_RESET, FromHex("12 34"));
    Reply reply;
    EXPECT_EQ(Exchange(CMD_RESET, 500, &reply), RES_OK);
    // The caller gets the whole frame and not just the payload: the status is byte 3 and the
    // payload starts at byte 4.
    EXPECT_EQ(sim::Hex(Bytes(reply.bytes, reply.bytes + reply.length)),
              sim::Hex(sim::ReplyFrame(0, FromHex("12 34"))));
    EXPECT_EQ(station->RequestsWith(CMD_RESET).at(0), FromHex("A1 FF 02 21 3D"));
    // ExpectedCmd keeps the last command after the exchange, so only AwaitingReply tells whether a
    // request is open.
    EXPECT_EQ(record->ExpectedCmd.load(), CMD_RESET);
    EXPECT_EQ(record->AwaitingReply.load(), 0);
}

struct FailureCase {
    const char* name;
    std::function<void(sim::SimBaseStation&)> setup;
    int result;
};

TEST_P(ExchangeTest, EveryFailureHasItsCode) {
    const std::vector<FailureCase> cases = {
        {"status 1", [](sim::SimBaseStation& s) { s.SetStatus(CMD_RESET, 1); }, ERR_STATUS},
        {"wrong checksum", [](sim::SimBaseStation& s) { s.SetWrongChecksum(CMD_RESET); },
         ERR_CHECKSUM},
        {"no status byte",
         [](sim::SimBaseStation& s) {
             s.SetHandler(CMD_RESET, [](const Bytes&) {
                 // Length 1 covers the checksum alone. The checksum is right, so the missing
                 // status byte is what gets the frame refused.
                 return std::vector<sim::Piece>{{sim::WithChecksum(FromHex("B1 00 01")), 0}};
             });
         },
         ERR_STATUS},
    };
    for (const FailureCase& c : cases) {
        // The cases share one station, so what the case before has set is undone first. Otherwise
        // a later case could fail for an earlier reason.
        station->ClearHandler(CMD_RESET);
        station->SetStatus(CMD_RESET, 0);
        station->SetWrongChecksum(CMD_RESET, false);
        c.setup(*station);
        EXPECT_EQ(Exchange(CMD_RESET), c.result) << c.name;
        EXPECT_EQ(record->AwaitingReply.load(), 0) << c.name;
    }
}

TEST_P(ExchangeTest, WrongHeadIsRefused) {
    // On the wire a frame always begins with the head byte the frame search
    // looks for; a reply handed over with another first byte is refused.
    station->SetSilent(CMD_RESET);
    // This thread plays the part of the receive thread. It waits until the request has reached the
    // station, because before that the exchange may not be armed and could discard the reply.
    std::thread handoff([&] {
        ASSERT_TRUE(Eventually([&] { return station->CountOf(CMD_RESET) == 1; }));
        {
            std::lock_guard<std::mutex> lock(record->ReplyLock);
            // The checksum is valid, which leaves the head byte B2 as the only thing wrong.
            const Bytes wrong = sim::WithChecksum(FromHex("B2 00 02 00"));
            record->LastReply.reset(new std::uint8_t[wrong.size()]);
            std::copy(wrong.begin(), wrong.end(), record->LastReply.get());
            record->LastReplyLen = static_cast<std::uint32_t>(wrong.size());
        }
        // The reply is stored first, then the flag is cleared, then the event is set, so the woken
        // exchange finds a complete reply and no open request.
        record->AwaitingReply = 0;
        record->ReplyEvent.Set();
    });
    EXPECT_EQ(Exchange(CMD_RESET, 2000), ERR_HEADER);
    handoff.join();
}

TEST_P(ExchangeTest, SilenceTimesOutAndALateReplyIsDropped) {
    station->SetDelay(CMD_RESET, 150);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(CMD_RESET, 60), ERR_TIMEOUT);
    // The reply is due at 150 ms and the exchange gives up at 60 ms, so the time-out is certain to
    // come first. The sleep below then carries the test past the late reply.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(record->AwaitingReply.load(), 0);
    // The late reply arrives while nothing is armed and is dropped: the next
    // exchange gets its own reply, not the stale one.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    station->SetDelay(CMD_RESET, 0);
    station->SetPayload(CMD_RESET, FromHex("99"));
    Reply reply;
    EXPECT_EQ(Exchange(CMD_RESET, 500, &reply), RES_OK);
    EXPECT_EQ(reply.bytes[4], 0x99);
}

TEST_P(ExchangeTest, LateReplyCompletesTheNextRequestArmedBeforeIt) {
    station->SetPayload(CMD_RESET, FromHex("01"));
    station->SetDelay(CMD_RESET, 120);
    EXPECT_EQ(Exchange(CMD_RESET, 40), ERR_TIMEOUT);
    // The heartbeat gets no answer of its own, so the reset's reply, due about 80 ms after the
    // first time-out, is the only one that can come. Replies carry no command number, so whichever
    // arrives while a request is armed completes it.
    station->SetSilent(CMD_HEARTBEAT);
    Reply reply;
    // Armed before the reset's late reply comes: that reply completes it.
    EXPECT_EQ(Exchange(CMD_HEARTBEAT, 1000, &reply), RES_OK);
    EXPECT_EQ(reply.bytes[4], 0x01);
}

TEST_P(ExchangeTest, UploadWhileArmedDoesNotCompleteButAnUnknownKindDoes) {
    station->SetSilent(CMD_RESET);
    std::thread uploader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The answer upload goes to the answer buffer and the exchange keeps waiting. The frame of
        // kind 0x63, sent 30 ms later, has no such place and is handed over as the reply.
        station->Send(sim::AnswerUpload(1, 0, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        station->Send(sim::UploadFrame(0x63, FromHex("00")));
    });
    Reply reply;
    EXPECT_EQ(Exchange(CMD_RESET, 2000, &reply), ERR_STATUS);  // status byte 0x80
    uploader.join();
    // The reply is filled in although the exchange refuses it, which shows which of the two frames
    // ended the wait.
    EXPECT_EQ(reply.bytes[4], 0x63);
}

TEST_P(ExchangeTest, FailedWriteIsReturnedWithoutWaiting) {
    station->Vanish();
    const auto start = std::chrono::steady_clock::now();
    // The result is the failed write's own -1. With a time-out of 5000 ms, ending within 1000 ms
    // shows that no wait was begun.
    EXPECT_EQ(Exchange(CMD_RESET, 5000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_P(ExchangeTest, FirmwareVersionIsReadAndKeptOnFailure) {
    unsigned char major = 7, minor = 7;
    station->SetFirmware(3, 4);
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 4);
    // The 7s are marks: the refusals and the time-out that follow must leave both outputs as they
    // are.
    major = minor = 7;
    // One payload byte plus status and checksum gives length 3; a version needs two payload bytes.
    station->SetPayload(CMD_GET_FIRMWARE_VER, FromHex("05"));  // too short: L = 3
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), ERR_STATUS);
    station->SetStatus(CMD_GET_FIRMWARE_VER, 1);
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), ERR_STATUS);
    station->SetSilent(CMD_GET_FIRMWARE_VER);
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), ERR_TIMEOUT);
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 7);
    EXPECT_EQ(ZREDU_GetFirmwareVer(device + 1, &major, &minor), RES_NO_DEVICE);
}

TEST_P(ExchangeTest, CapabilityBlockNeedsLengthThreeEAndIsKeptPerDevice) {
    std::uint8_t out[60] = {};
    ASSERT_EQ(ZREDU_GetUsageMask(device, out, 1000), RES_OK);
    const auto mask = station->UsageMask();
    EXPECT_EQ(Bytes(out, out + 60), Bytes(mask.begin(), mask.end()));
    // The record was registered with no capabilities, so this bit can only come from the block
    // just read.
    EXPECT_TRUE(HasCapability(*record, 0, 0x40));
    EXPECT_EQ(station->RequestsWith(CMD_GET_USAGE_MASK).at(0), FromHex("A1 FF 02 E8 76"));
    // A block of 60 bytes plus status and checksum gives 62, or 0x3E. The sizes 59 and 61 miss it
    // by one on either side, so the length has to match exactly.
    for (std::size_t size : {59u, 61u}) {  // L = 0x3D and 0x3F
        // The payload is all zeros, so a refused block that was stored anyway would clear the
        // capability bit checked below.
        station->SetPayload(CMD_GET_USAGE_MASK, Bytes(size, 0x00));
        std::uint8_t again[60];
        std::fill(std::begin(again), std::end(again), 0xEE);
        EXPECT_EQ(ZREDU_GetUsageMask(device, again, 1000), ERR_STATUS) << size;
        EXPECT_EQ(again[0], 0xEE);
        EXPECT_TRUE(HasCapability(*record, 0, 0x40));  // the old block stays
    }
}

// Only this device's receive thread can hand over its reply, so a request
// made from inside its own raw-frame callback could never be answered: it is
// refused at once and nothing is written.
std::atomic<int> g_inside_result{1000};
// Negative until the callback has run. It is written after the result, so a test that sees it at 0
// or more can read the result as well.
std::atomic<long long> g_inside_ms{-1};

TEST_P(ExchangeTest, RequestFromItsOwnReceiveThreadIsRefusedAtOnce) {
    g_inside_result = 1000;
    g_inside_ms = -1;
    ZREDU_SetCallbackAddr([](int dev, int type, int, const char*) {
        // Lets the first raw frame through and ignores later ones, so the measured result is not
        // overwritten.
        if (type != EVENT_RAW_FRAME || g_inside_ms.load() >= 0) return;
        unsigned char major = 7, minor = 7;
        const auto start = std::chrono::steady_clock::now();
        g_inside_result = ZREDU_GetFirmwareVer(dev, &major, &minor);
        g_inside_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    });
    station->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01")));
    ASSERT_TRUE(Eventually([] { return g_inside_ms.load() >= 0; }));
    ZREDU_SetCallbackAddr(nullptr);
    EXPECT_EQ(g_inside_result.load(), ZREDU_ERR_IN_CALLBACK);
    // The firmware command waits up to 500 ms for its reply, so an end within 250 ms cannot be a
    // time-out.
    EXPECT_LT(g_inside_ms.load(), 250);
    EXPECT_TRUE(station->RequestsWith(CMD_GET_FIRMWARE_VER).empty());
    EXPECT_EQ(record->AwaitingReply.load(), 0);
    // The host's own threads are served as before.
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
}

INSTANTIATE_TEST_SUITE_P(Bridges, ExchangeTest,
                         ::testing::Values(Bridge::Ch9326, Bridge::SiliconLabs),
                         [](const auto& info) {
                             // Test name suffixes may hold only letters, digits and underscores,
                             // hence the plain names.
                             return info.param == Bridge::Ch9326 ? "Ch9326" : "SiliconLabs";
                         });

// An upload arrives about every millisecond while 50 commands run. Each command must find its own
// reply between the uploads, and none may be completed by an upload.
TEST_F(LibraryTest, ExchangesWhileUploadsPourIn) {
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = RegisterSimStation("busy", station, Capabilities::None);
    ASSERT_NE(device, 0);
    std::atomic<bool> done{false};
    std::thread uploads([&] {
        for (std::uint64_t card = 0; !done; ++card) {
            station->Send(sim::AnswerUpload(card, 0, 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    DeviceRecord* record = LookupDevice(device);
    for (int i = 0; i < 50; ++i) {
        unsigned char major = 0, minor = 0;
        ASSERT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        // No delivery thread runs here, so the answers would pile up in the buffer. The device
        // mutex is needed because the receive thread appends to the same buffer.
        record->AnswerLen = 0;  // drain as a delivery thread would
    }
    done = true;
    uploads.join();
}

}  // namespace
