// Whitelist read-back and sign-in over a serial port: the station on a
// pseudo-terminal, whose reads deliver whatever has arrived.
#include <string>

#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;
using sim::Piece;

namespace {

// Fixture that pairs the library with a station on a pseudo-terminal. PtyStation supplies both the
// simulated station, which scripts replies and records requests, and the device number the library
// calls take.
class SerialDirectReadTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        serial = std::make_unique<PtyStation>(true, Capabilities::Every);
        station = serial->station;
        device = serial->device;
        ASSERT_NE(device, 0);
    }
    void TearDown() override {
        // The order matters: the sign-in worker ends first, and the pseudo-terminal is released
        // last, so it outlives the library teardown.
        EndSignInWorker();
        LibraryTest::TearDown();
        serial.reset();
    }
    std::unique_ptr<PtyStation> serial;
    std::shared_ptr<sim::SimBaseStation> station;
    int device = 0;
};

TEST_F(SerialDirectReadTest, WhitelistFramesArriveInAnyPieces) {
    // Frame 1 holds 12 and 345, frame 2 holds 7; the second piece carries
    // the end of frame 1 and the start of frame 2 together.
    const Bytes frame1 = FromHex("B1 00 0D 00 02 00 00 00 00 0C 00 00 00 01 59 DA");
    const Bytes frame2 = FromHex("B1 00 08 00 01 00 00 00 00 07 3F");
    // Guards the hand-written last byte: the bytes of a frame add up to 0 modulo 256, here B1 + 08
    // + 01 + 07 + 3F = 100 hex.
    ASSERT_EQ(sim::Hex(sim::WithChecksum(Bytes(frame2.begin(), frame2.end() - 1))),
              sim::Hex(frame2));
    Bytes joined = frame1;
    joined.insert(joined.end(), frame2.begin(), frame2.end());
    station->SetHandler(CMD_WHITELIST_GET, [joined](const Bytes&) {
        // The 27 joined bytes go out as 4, 16 and 7, so the second piece holds the last 12 bytes
        // of frame 1 and the first 4 of frame 2.
        return std::vector<Piece>{{Bytes(joined.begin(), joined.begin() + 4), 0},
                                  {Bytes(joined.begin() + 4, joined.begin() + 20), 40, true},
                                  {Bytes(joined.begin() + 20, joined.end()), 80, true}};
    });
    unsigned long long out[200];
    // Guard slot: three cards are expected, so a fourth write would change it.
    out[3] = 0xA5;
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
    EXPECT_EQ(out[0], 12u);
    EXPECT_EQ(out[1], 345u);
    EXPECT_EQ(out[2], 7u);
    EXPECT_EQ(out[3], 0xA5u);
    EXPECT_EQ(station->RequestsWith(CMD_WHITELIST_GET).at(0), FromHex("A1 FF 02 78 E6"));
    EXPECT_EQ(LookupDevice(device)->RecvRunning.load(), 1);
}

TEST_F(SerialDirectReadTest, FiftyCardFramesSurviveEveryCutAroundByte255) {
    unsigned long long out[201];
    // Fifty 5-byte cards make a frame of 5 + 250 + 1 = 256 bytes, so this range of cuts spans the
    // frame's end.
    for (std::size_t at = 250; at <= 260; ++at) {
        SCOPED_TRACE("cut " + std::to_string(at) + " bytes into each frame");
        std::vector<std::uint64_t> cards;
        const std::vector<Piece> pieces = FullWhitelistCut(at, 30, &cards);
        station->SetHandler(CMD_WHITELIST_GET, [pieces](const Bytes&) { return pieces; });
        // Refilled for each cut, so cards left by the previous pass cannot satisfy the comparison.
        for (auto& entry : out) entry = 0xA5;
        ASSERT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
        for (std::size_t i = 0; i < cards.size(); ++i) ASSERT_EQ(out[i], cards[i]) << i;
        EXPECT_EQ(out[200], 0xA5u);
    }
}

TEST_F(SerialDirectReadTest, SignInListInPiecesAndTheClose) {
    bool answered = false;
    // The flag lives in the handler's own copy, hence mutable: the first poll gets the list and
    // later polls get nothing.
    station->SetHandler(CMD_SIGN_IN_POLL, [answered](const Bytes&) mutable {
        if (answered) return std::vector<Piece>{};
        answered = true;
        const Bytes list = FromHex("B1 00 0C 8B 00 00 00 00 0C 00 00 00 01 59 52");
        return std::vector<Piece>{{Bytes(list.begin(), list.begin() + 6), 0},
                                  {Bytes(list.begin() + 6, list.end()), 5, true}};
    });
    ASSERT_EQ(ZREDU_SignIn(device, 500), RES_OK);
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_SIGN_IN));
    const Event e = EventLog::Get().OfType(EVENT_SIGN_IN).at(0);
    EXPECT_EQ(e.device, device);
    // The length counts cards, not characters; the text pads each card to ten digits and ends it
    // with a semicolon.
    EXPECT_EQ(e.length, 2);
    EXPECT_EQ(e.data, "0000000012;0000000345;");
    EXPECT_EQ(ZREDU_SignInClose(device, 0), RES_OK);
    EXPECT_EQ(station->RequestsWith(CMD_SIGN_IN_CLOSE).at(0), FromHex("A1 FF 02 8A D4"));
    EXPECT_EQ(LookupDevice(device)->RecvRunning.load(), 1);
}

}  // namespace
