// The whitelist: switching, adding in groups, removing, reading back.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;
using sim::Piece;

namespace {

// The pattern lies above 2^40, so no card number of five bytes can equal it. An entry that still
// holds it after a read-back was not written.
constexpr unsigned long long Untouched = 0xA5A5A5A5A5A5A5A5ull;

// An add frame built independently of the library: ADD_ONE for one card,
// ADD_MANY with its count for more.
Bytes AddFrame(std::uint64_t first, int n) {
    // The length byte counts everything after itself, checksum included. One card gives 1 + 5 + 1
    // = 7; n cards add a count byte, giving 5n + 3. Two cards give 0x0D and fifty give 253, while
    // fifty-one would give 258 and no longer fit the byte.
    Bytes frame = n == 1 ? Bytes{0xA1, 0xFF, 0x07, 0x70}
                         : Bytes{0xA1, 0xFF, static_cast<std::uint8_t>(5 * n + 3), 0x75,
                                 static_cast<std::uint8_t>(n)};
    // Cards are consecutive and go out as five bytes, highest first: 12345 becomes 00 00 00 30 39.
    for (std::uint64_t card = first; card < first + static_cast<std::uint64_t>(n); ++card)
        for (int i = 4; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(card >> (8 * i)));
    return sim::WithChecksum(frame);
}

// Builds "1;2;3;" and so on, with a separator after the last number too. Because the cards run
// upwards from 1, a group is fully described by its first card and its size, which is all AddFrame
// needs.
std::string CardList(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += std::to_string(i) + ";";
    return text;
}

// Whole milliseconds since `start`.  Windows are measured in whole
// milliseconds too, so a lower bound allows a few of them.
long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Gives each test one simulated station, already opened as a device. Tests script replies and read
// requests through the station, call the library through the device number, and look at the
// library's own state through the record.
class WhitelistTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        device = Open(station, "wl-1");
        record = LookupDevice(device);
        // Drops whatever was recorded during opening, so that tests can count requests from zero.
        station->ClearRecord();
    }
    int Open(std::shared_ptr<sim::SimBaseStation> st, const std::string& name,
             Bridge bridge = Bridge::Ch9326) {
        return RegisterSimStation(name, std::move(st), Capabilities::Every, bridge);
    }
    // The library cuts the text it is given, so it gets a private copy. This lets tests pass
    // literals and use the same text twice.
    int Add(const std::string& text) {
        std::string copy = text;
        return ZREDU_AddtoWhitelist(device, copy.data(), 500);
    }
    // The fixture keeps its own reference while Open hands over a copy, so the station can still
    // be scripted and inspected after registration.
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    int device = 0;
    DeviceRecord* record = nullptr;
};

struct FrameCase {
    const char* name;
    std::function<int(int)> call;
    const char* frame;
};

// Expected frames are written out by hand, not built with AddFrame. The last byte brings the sum
// of the frame to zero modulo 256: A1 + FF + 02 + 73 is 0x215, so EB follows. For removal, a null
// pointer means every card, but empty text means card 0 and uses the one-card command.
TEST_F(WhitelistTest, EachRequestGoesOutByteForByte) {
    const std::vector<FrameCase> cases = {
        {"add two",
         [](int d) {
             char t[] = "12;34";
             return ZREDU_AddtoWhitelist(d, t, 500);
         },
         "A1 FF 0D 75 02 00 00 00 00 0C 00 00 00 00 22 AE"},
        {"add one",
         [](int d) {
             char t[] = "12345";
             return ZREDU_AddtoWhitelist(d, t, 500);
         },
         "A1 FF 07 70 00 00 00 30 39 80"},
        {"zeros and empty pieces skipped",
         [](int d) {
             char t[] = "0;;5;";
             return ZREDU_AddtoWhitelist(d, t, 500);
         },
         "A1 FF 07 70 00 00 00 00 05 E4"},
        {"2^40 is a card of five zero bytes",
         [](int d) {
             // The low five bytes of 2^40 are all zero, yet the card is sent. Skipping zeros must
             // therefore test the whole number, not the five bytes that go into the frame.
             char t[] = "1099511627776";
             return ZREDU_AddtoWhitelist(d, t, 500);
         },
         "A1 FF 07 70 00 00 00 00 00 E9"},
        {"enable 2", [](int d) { return ZREDU_EnableWhitelist(d, 2, 500); }, "A1 FF 02 73 EB"},
        {"enable 0", [](int d) { return ZREDU_EnableWhitelist(d, 0, 500); }, "A1 FF 02 74 EA"},
        {"remove all", [](int d) { return ZREDU_RemovefromWhitelist(d, nullptr, 500); },
         "A1 FF 02 72 EC"},
        {"remove 123", [](int d) { return ZREDU_RemovefromWhitelist(d, "123", 500); },
         "A1 FF 07 71 00 00 00 00 7B 6D"},
        {"remove 0", [](int d) { return ZREDU_RemovefromWhitelist(d, "0", 500); },
         "A1 FF 07 71 00 00 00 00 00 E8"},
        {"remove empty text", [](int d) { return ZREDU_RemovefromWhitelist(d, "", 500); },
         "A1 FF 07 71 00 00 00 00 00 E8"},
    };
    for (const FrameCase& c : cases) {
        station->ClearRecord();
        EXPECT_EQ(c.call(device), RES_OK) << c.name;
        // This has to be an ASSERT, because the next check indexes the first request.
        ASSERT_EQ(station->Requests().size(), 1u) << c.name;
        EXPECT_EQ(sim::Hex(station->Requests()[0]), c.frame) << c.name;
    }
}

TEST_F(WhitelistTest, AdditionCutsTheHostsTextInPlace) {
    char text[] = "12;34";
    EXPECT_EQ(ZREDU_AddtoWhitelist(device, text, 500), RES_OK);
    // The expected text is two literals because "\034" in one piece would be read as a single
    // octal escape. The six bytes compared include the final terminator.
    EXPECT_EQ(std::memcmp(text,
                          "12\0"
                          "34",
                          6),
              0);
    // Only the first separator after a piece is cut; a refused list is cut too.
    char refused[] = "abc;;0";
    EXPECT_EQ(ZREDU_AddtoWhitelist(device, refused, 500), ERR_FAILED);
    EXPECT_EQ(std::memcmp(refused, "abc\0;0", 7), 0);
}

TEST_F(WhitelistTest, AListWithoutCardNumbersSendsNothing) {
    // Covers empty text, separators alone, zero, a word that is no number, and zeros with a sign
    // or a blank beside them. None leaves a card to send.
    for (const char* text : {"", ";;", "0", "abc;0", " ;-0;+0"}) {
        EXPECT_EQ(Add(text), ERR_FAILED) << '"' << text << '"';
    }
    EXPECT_EQ(ZREDU_AddtoWhitelist(device, nullptr, 500), ERR_FAILED);
    // One check is enough for all the calls above, since the record is not cleared between them.
    EXPECT_TRUE(station->Requests().empty());
}

// A list length and the group sizes it must be split into, in sending order; the sizes add up to
// the length.
struct GroupCase {
    int cards;
    std::vector<int> groups;
};

// The lengths sit on and around multiples of fifty. 50 and 100 must not produce an empty trailing
// group, and 51 and 151 leave a single card, which goes out as ADD_ONE.
TEST_F(WhitelistTest, LongListsGoInGroupsOfFifty) {
    const std::vector<GroupCase> cases = {
        {50, {50}}, {51, {50, 1}}, {100, {50, 50}}, {120, {50, 50, 20}}, {151, {50, 50, 50, 1}}};
    for (const GroupCase& c : cases) {
        station->ClearRecord();
        EXPECT_EQ(Add(CardList(c.cards)), RES_OK) << c.cards;
        const std::vector<Bytes> sent = station->Requests();
        ASSERT_EQ(sent.size(), c.groups.size()) << c.cards;
        std::uint64_t first = 1;
        for (std::size_t g = 0; g < sent.size(); ++g) {
            EXPECT_EQ(sim::Hex(sent[g]), sim::Hex(AddFrame(first, c.groups[g])))
                << c.cards << " cards, group " << g;
            // Moves on to the first card of the next group: for 120 cards the groups start at 1,
            // 51 and 101.
            first += static_cast<std::uint64_t>(c.groups[g]);
        }
    }
}

TEST_F(WhitelistTest, AddStatusesHaveTheirOwnResults) {
    const std::vector<std::pair<std::uint8_t, int>> table = {
        {0x00, RES_OK},      {0xFE, ERR_FAILED}, {0xFD, ERR_WHITELIST_FD},
        {0xFC, ERR_TIMEOUT}, {0x01, ERR_STATUS}, {0x80, ERR_STATUS}};
    for (const auto& [status, result] : table) {
        // One card and two cards use different commands, so both get the status and both paths
        // must translate it alike.
        station->SetStatus(CMD_WHITELIST_ADD_ONE, status);
        station->SetStatus(CMD_WHITELIST_ADD_MANY, status);
        EXPECT_EQ(Add("77"), result) << int(status);
        EXPECT_EQ(Add("77;78"), result) << int(status);
    }
    // Enable and remove keep the standard test: any status but 0 is a failure.
    station->SetStatus(CMD_WHITELIST_ENABLE, 0xFD);
    EXPECT_EQ(ZREDU_EnableWhitelist(device, 1, 500), ERR_STATUS);
}

TEST_F(WhitelistTest, ALongListReportsItsFirstFailedGroup) {
    struct Case {
        std::uint8_t first, last;
        int result;
    };
    // 51 cards: a group of 50 (ADD_MANY), then one (ADD_ONE).
    for (const Case& c : {Case{0xFD, 0x00, ERR_WHITELIST_FD}, Case{0x00, 0xFC, ERR_TIMEOUT},
                          Case{0xFE, 0xFC, ERR_FAILED}, Case{0x00, 0x00, RES_OK}}) {
        station->ClearRecord();
        station->SetStatus(CMD_WHITELIST_ADD_MANY, c.first);
        station->SetStatus(CMD_WHITELIST_ADD_ONE, c.last);
        EXPECT_EQ(Add(CardList(51)), c.result) << int(c.first) << "/" << int(c.last);
        // Every group is still sent.
        EXPECT_EQ(station->CountOf(CMD_WHITELIST_ADD_MANY), 1u);
        EXPECT_EQ(station->CountOf(CMD_WHITELIST_ADD_ONE), 1u);
    }
}

TEST_F(WhitelistTest, ExchangeFailuresPassThrough) {
    // The station gives no reply to this command, so the call below runs into its timeout; 50 ms
    // keeps the wait short.
    station->SetSilent(CMD_WHITELIST_ADD_ONE);
    std::string text = "9";
    EXPECT_EQ(ZREDU_AddtoWhitelist(device, text.data(), 50), ERR_TIMEOUT);
    station->SetWrongChecksum(CMD_WHITELIST_REMOVE_ALL);
    EXPECT_EQ(ZREDU_RemovefromWhitelist(device, nullptr, 500), ERR_CHECKSUM);
    EXPECT_EQ(ZREDU_EnableWhitelist(99, 1, 500), RES_NO_DEVICE);
    // The null buffer does no harm here: an unknown device is reported before the buffer matters.
    EXPECT_EQ(ZREDU_GetWhitelist(99, nullptr, 1), RES_NO_DEVICE);
}

TEST_F(WhitelistTest, WithoutTheCapabilityNothingIsSentAndTheReceiveThreadRuns) {
    // Clears one bit, leaving 0xBF, so the other capabilities in this byte stay on. The complement
    // is computed as an int, hence the cast.
    record->UsageMask[0] = static_cast<std::uint8_t>(~0x40);
    unsigned long long out[200];
    std::string text = "12;34";
    EXPECT_EQ(ZREDU_EnableWhitelist(device, 1, 500), ERR_UNSUPPORTED);
    EXPECT_EQ(ZREDU_AddtoWhitelist(device, text.data(), 500), ERR_UNSUPPORTED);
    EXPECT_EQ(ZREDU_RemovefromWhitelist(device, nullptr, 500), ERR_UNSUPPORTED);
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), ERR_UNSUPPORTED);
    EXPECT_TRUE(station->Requests().empty());
    // The text is still whole, so the capability is tested before the list is cut.
    EXPECT_EQ(text, "12;34");
    EXPECT_EQ(record->RecvRunning.load(), 1);
    EXPECT_EQ(sim::SimHidBus::Get().CountCalls("CH9326StopThread"), 0u);
}

// The read-back over both bridge libraries.
class ReadBackTest : public WhitelistTest, public ::testing::WithParamInterface<Bridge> {
protected:
    // Calls the base set-up directly, skipping WhitelistTest's, which would open the same station
    // as "wl-1" over the Ch9326 bridge whatever the parameter says.
    void SetUp() override {
        LibraryTest::SetUp();
        device = Open(station, GetParam() == Bridge::Ch9326 ? "wl-rb" : "WLRB01", GetParam());
        record = LookupDevice(device);
        station->ClearRecord();
        for (auto& entry : out) entry = Untouched;
    }
    // The handler runs later, when a request arrives, so it holds its own copy of the pieces.
    void Answer(std::vector<Piece> pieces) {
        station->SetHandler(CMD_WHITELIST_GET, [pieces](const Bytes&) { return pieces; });
    }
    // One entry more than the 200 a read-back can fill; the last shows a write past the end.
    unsigned long long out[201];
};

TEST_P(ReadBackTest, TwoFramesInOneBurstAreBothRead) {
    // Both frames are due at once, so one read brings the second frame's bytes
    // with the first: they must be kept for the next frame.
    Answer({{WhitelistFrame({12, 345}), 0}, {WhitelistFrame({0xFFFFFFFFFFull, 7, 8}), 0}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
    const long long took = MsSince(start);
    // Two frames with their pauses, then one empty window of 1 s.
    EXPECT_GE(took, 1390);
    EXPECT_LT(took, 2300);
    EXPECT_EQ(station->Requests(), std::vector<Bytes>{FromHex("A1 FF 02 78 E6")});
    const unsigned long long expected[] = {12, 345, 0xFFFFFFFFFFull, 7, 8};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << i;
    // The call returns only a status, not a number of cards, so the untouched entry is what shows
    // that exactly five were stored.
    EXPECT_EQ(out[5], Untouched);
    // The receive thread runs again: an exchange gets its reply.
    EXPECT_EQ(record->RecvRunning.load(), 1);
    EXPECT_EQ(ZREDU_EnableWhitelist(device, 1, 500), RES_OK);
}

TEST_P(ReadBackTest, BytesBetweenFramesBelongToNoFrame) {
    // Stray bytes after a frame, in the same read: the next frame starts at
    // its head byte, not at them.
    Bytes burst = WhitelistFrame({12, 345});
    // None of these is the head byte 0xB1, so all three must be passed over.
    const Bytes stray = FromHex("00 7F 02");
    // Each byte of this card equals the head byte. Inside a frame such bytes are data and must not
    // start a new one.
    const Bytes second = WhitelistFrame({0xB1B1B1B1B1ull});
    burst.insert(burst.end(), stray.begin(), stray.end());
    burst.insert(burst.end(), second.begin(), second.end());
    Answer({{burst, 0}});
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
    EXPECT_EQ(out[0], 12u);
    EXPECT_EQ(out[1], 345u);
    EXPECT_EQ(out[2], 0xB1B1B1B1B1ull);
    EXPECT_EQ(out[3], Untouched);
}

TEST_P(ReadBackTest, AFrameSplitAcrossReadsIsJoined) {
    // The 16 bytes are cut 7, 7 and 2, so both cards are split: the first after two of its bytes,
    // the second after four.
    Answer({{FromHex("B1 00 0D 00 02 00 00"), 0},
            {FromHex("00 00 0C 00 00 00 01"), 30, true},
            {FromHex("59 DA"), 60, true}});
    // Ties the handwritten pieces to the helper: joined together they are the frame it builds for
    // these two cards.
    ASSERT_EQ(sim::Hex(WhitelistFrame({12, 345})),
              "B1 00 0D 00 02 00 00 00 00 0C 00 00 00 01 59 DA");
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
    EXPECT_EQ(out[0], 12u);
    EXPECT_EQ(out[1], 345u);
    EXPECT_EQ(out[2], Untouched);
}

TEST_P(ReadBackTest, CountIsBoundedByTheCardsTheFrameHolds) {
    // Count 3, the bytes of only 2 cards; then a count of 1 in a frame of 3.
    Answer({{WhitelistFrame({21, 22}, 3), 0}, {WhitelistFrame({31, 32, 33}, 1), 0}});
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
    EXPECT_EQ(out[0], 21u);
    EXPECT_EQ(out[1], 22u);
    // The first frame yields two cards, not three, and the second yields one, not three: the
    // smaller of count and contents wins. Card 31 follows directly, with no gap for the missing
    // third card.
    EXPECT_EQ(out[2], 31u);
    EXPECT_EQ(out[3], Untouched);
}

TEST_P(ReadBackTest, FourFramesAtMostFillTwoHundredEntries) {
    std::vector<Piece> pieces;
    std::vector<std::uint64_t> all;
    for (int f = 0; f < 5; ++f) {
        std::vector<std::uint64_t> cards;
        for (int i = 0; i < 50; ++i) cards.push_back(static_cast<std::uint64_t>(1000 * f + i + 1));
        // The station sends 250 cards, but only those of the first four frames are expected back.
        if (f < 4) all.insert(all.end(), cards.begin(), cards.end());
        pieces.push_back({WhitelistFrame(cards), 0});
    }
    Answer(pieces);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
    // The fourth frame ends the read-back: no empty window follows.
    EXPECT_LT(MsSince(start), 1200);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(out[i], all[i]) << i;
    EXPECT_EQ(out[200], Untouched);
}

TEST_P(ReadBackTest, FiftyCardFramesSurviveEveryCutAroundByte255) {
    // A 50-card frame is 256 bytes: it ends at its own length, however its
    // reads fall, and what a read brings beyond it starts the next frame.
    for (std::size_t at = 250; at <= 260; ++at) {
        SCOPED_TRACE("cut " + std::to_string(at) + " bytes into each frame");
        std::vector<std::uint64_t> cards;
        Answer(FullWhitelistCut(at, 0, &cards));
        // Wipes the previous round's cards, which could otherwise hide a read-back that stored
        // nothing.
        for (auto& entry : out) entry = Untouched;
        ASSERT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
        for (std::size_t i = 0; i < cards.size(); ++i) ASSERT_EQ(out[i], cards[i]) << i;
        EXPECT_EQ(out[200], Untouched);
    }
}

TEST_P(ReadBackTest, NoWindowReadsNothing) {
    Answer({{WhitelistFrame({12}), 0}});
    // Zero and negative windows behave alike: the request still goes out, but the station's answer
    // is not read into the buffer.
    for (int seconds : {0, -3}) {
        station->ClearRecord();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZREDU_GetWhitelist(device, out, seconds), RES_OK);
        EXPECT_LT(MsSince(start), 150);
        EXPECT_EQ(station->CountOf(CMD_WHITELIST_GET), 1u);
        EXPECT_EQ(out[0], Untouched);
        EXPECT_EQ(record->RecvRunning.load(), 1);
    }
}

// A window of 45 is replaced by two seconds, not capped at thirty. The station has no cards to
// send here, so the time measured is one empty window.
TEST_P(ReadBackTest, AWindowAboveThirtySecondsLastsTwo) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 45), RES_OK);
    const long long took = MsSince(start);
    EXPECT_GE(took, 1990);
    EXPECT_LT(took, 2700);
    EXPECT_EQ(out[0], Untouched);
}

TEST_P(ReadBackTest, AFailedReadEndsTheReadBack) {
    station->SetSilent(CMD_WHITELIST_GET);
    // The read-back blocks this thread, so another one removes the station. It waits for the
    // request first, which makes the failure fall on the reading and not on the sending.
    std::thread vanish([&] {
        ASSERT_TRUE(station->WaitForRequests(CMD_WHITELIST_GET, 1, 2000));
        station->Vanish();
    });
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), ERR_FAILED);
    vanish.join();
    EXPECT_EQ(out[0], Untouched);
    // The receive thread must be running again after a failed read-back too.
    EXPECT_EQ(record->RecvRunning.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Bridges, ReadBackTest,
                         ::testing::Values(Bridge::Ch9326, Bridge::SiliconLabs),
                         [](const auto& info) {
                             // These become part of the test names, where GoogleTest accepts only
                             // letters, digits and underscores.
                             return info.param == Bridge::Ch9326 ? "Ch9326" : "SiliconLabs";
                         });

TEST_F(WhitelistTest, ReadBackTalksToTheNamedStationOnly) {
    auto second = std::make_shared<sim::SimBaseStation>();
    // Opening this one last means that a read-back using the most recently opened device would
    // return 222 instead of 111.
    const int other = Open(second, "wl-2");  // opened last
    station->SetHandler(CMD_WHITELIST_GET, [](const Bytes&) {
        return std::vector<Piece>{{WhitelistFrame({111}), 0}};
    });
    second->SetHandler(CMD_WHITELIST_GET, [](const Bytes&) {
        return std::vector<Piece>{{WhitelistFrame({222}), 0}};
    });
    second->ClearRecord();
    unsigned long long out[200];
    out[1] = Untouched;
    EXPECT_EQ(ZREDU_GetWhitelist(device, out, 1), RES_OK);
    EXPECT_EQ(out[0], 111u);
    EXPECT_EQ(out[1], Untouched);
    EXPECT_EQ(station->CountOf(CMD_WHITELIST_GET), 1u);
    EXPECT_TRUE(second->Requests().empty());
    // The other station was never stopped: it still answers its exchanges.
    EXPECT_EQ(LookupDevice(other)->RecvRunning.load(), 1);
    EXPECT_EQ(ZREDU_EnableWhitelist(other, 1, 500), RES_OK);
}

}  // namespace
