// Frames, the checksum and the three writers.
#include <thread>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;

namespace {

// `bytes` is hex text that FromHex decodes, and the cases show that spaces between the digits are
// accepted.
struct ChecksumCase {
    const char* bytes;
    std::uint8_t checksum;
};

class ChecksumTest : public ::testing::TestWithParam<ChecksumCase> {};

// The checksum is the value that brings the byte sum to 0 modulo 256. For "abc", 0x61 + 0x62 +
// 0x63 = 0x126, which keeps 0x26 and gives 0xDA. Appending a frame's own checksum therefore yields
// 0x00, as the fourth case shows, and 0x80 + 0x80 wraps to the same result.
TEST_P(ChecksumTest, TwosComplementOfTheSum) {
    const Bytes bytes = FromHex(GetParam().bytes);
    EXPECT_EQ(FrameChecksum(bytes.data(), static_cast<int>(bytes.size())), GetParam().checksum);
}

INSTANTIATE_TEST_SUITE_P(Frames, ChecksumTest,
                         ::testing::Values(ChecksumCase{"", 0x00},          // no bytes
                                           ChecksumCase{"616263", 0xDA},    // "abc"
                                           ChecksumCase{"A1FF0222", 0x3C},  // version request
                                           ChecksumCase{"A1FF0222 3C", 0x00},
                                           ChecksumCase{"80 80", 0x00}));

TEST(Checksum, NegativeCountIsZero) {
    const std::uint8_t b[] = {1, 2, 3};
    EXPECT_EQ(FrameChecksum(b, -4), 0);
}

// Adds modulo 256, so a frame that ends in its correct checksum gives 0.
std::uint8_t SumOf(const Bytes& b) {
    std::uint8_t s = 0;
    for (auto x : b) s = static_cast<std::uint8_t>(s + x);
    return s;
}

class WriterTest : public LibraryTest {
protected:
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
};

// The caller's last byte is only a placeholder: the checksum covers the first four bytes (sum 0xC4
// after wrapping) and 0x3C replaces the 0x77 on the wire.
TEST_F(WriterTest, WrongLastByteGoesOutWithTheRightChecksum) {
    const platform::Handle h = OpenSimCh9326("\\\\?\\hid#vid_1a86&pid_e010#1", station);
    TransportRecord record;
    record.TransportKind = TransportHid;
    record.HidHandle = h;
    record.HidOpener = HidLibrary::Ch9326;
    Bytes frame = FromHex("A1 FF 02 22 77");
    EXPECT_EQ(WriteFrame(record, frame.data(), 5), 1);
    EXPECT_EQ(station->Written(), FromHex("A1 FF 02 22 3C"));
}

struct PieceCase {
    int length;
    std::vector<std::uint32_t> pieces;
};

// WriterTest already brings in the gtest Test base, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class Ch9326PieceTest : public WriterTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(Ch9326PieceTest, FrameGoesInPiecesOfAtMostThirty) {
    const platform::Handle h = OpenSimCh9326("ch9326-a", station);
    Bytes frame(static_cast<std::size_t>(GetParam().length), 0x11);
    frame[0] = 0xA1;
    // Clears what opening the device recorded, so the checks below see only the write.
    sim::SimHidBus::Get().ClearRecord();
    EXPECT_EQ(HidWrite(h, HidLibrary::Ch9326, frame.data(), GetParam().length), 1);
    EXPECT_EQ(sim::SimHidBus::Get().Ch9326Pieces(), GetParam().pieces);
    EXPECT_EQ(sim::SimHidBus::Get().CountCalls("HidUart_Write"), 0u);
    // A zero sum over everything received shows one checksum for the whole frame, not one per
    // piece. For length 5, A1 11 11 11 sums to 0xD4 and the last byte becomes 0x2C.
    EXPECT_EQ(SumOf(station->Written()), 0);
}

// Lengths 30 and 60 pin the boundary where no empty piece may follow a full one; 31 leaves a
// single byte over.
INSTANTIATE_TEST_SUITE_P(Frames, Ch9326PieceTest,
                         ::testing::Values(PieceCase{5, {5}}, PieceCase{30, {30}},
                                           PieceCase{31, {30, 1}}, PieceCase{60, {30, 30}},
                                           PieceCase{135, {30, 30, 30, 30, 15}}));

// 100 bytes would need pieces of 30, 30, 30 and 10. The first succeeds and the second fails, so
// two calls are counted but only one piece is recorded, and the remaining two are never tried.
TEST_F(WriterTest, FailedPieceReturnsMinusOneAndSendsNoFurtherPiece) {
    const platform::Handle h = OpenSimCh9326("ch9326-a", station);
    Bytes frame(100, 0x00);
    sim::SimHidBus::Get().ClearRecord();
    sim::SimHidBus::Get().FailCh9326WritesAfter(1);
    EXPECT_EQ(HidWrite(h, HidLibrary::Ch9326, frame.data(), 100), -1);
    EXPECT_EQ(sim::SimHidBus::Get().Ch9326Pieces(), std::vector<std::uint32_t>{30});
    EXPECT_EQ(sim::SimHidBus::Get().CountCalls("CH9326WriteData"), 2u);
}

TEST_F(WriterTest, SiliconLabsBridgeNeverReachesTheCh9326Library) {
    const platform::Handle h = OpenSimSlab("SN-1", station);
    sim::SimHidBus::Get().ClearRecord();
    Bytes frame = FromHex("A1 FF 02 22 00");
    EXPECT_EQ(HidWrite(h, HidLibrary::SiliconLabs, frame.data(), 5), 1);
    const auto calls = sim::SimHidBus::Get().Calls();
    // Comparing the whole call list proves both that the frame went out in one call and that no
    // other library function was used.
    EXPECT_EQ(calls, std::vector<std::string>{"HidUart_Write"});
    EXPECT_EQ(station->Written(), FromHex("A1 FF 02 22 3C"));
}

TEST_F(WriterTest, HandleOfOneLibraryIsNeverHandedToTheOther) {
    const platform::Handle ch = OpenSimCh9326("ch9326-a", station);
    Bytes frame = FromHex("A1 FF 02 22 00");
    sim::SimHidBus::Get().ClearRecord();
    EXPECT_EQ(HidWrite(ch, HidLibrary::Ch9326, frame.data(), 5), 1);
    EXPECT_EQ(sim::SimHidBus::Get().CountCalls("HidUart_Write"), 0u);
    EXPECT_EQ(HidWrite(ch, HidLibrary::None, frame.data(), 5), -1);
}

// Each frame is filled with its own command byte, so a piece from the other thread landing inside
// it would show up as a foreign byte or a wrong sum.
TEST_F(WriterTest, TwoThreadsWritingToOneDeviceNeverInterleave) {
    const platform::Handle h = OpenSimCh9326("ch9326-a", station);
    const int device = RegisterDevice(TransportHid, h, HidLibrary::Ch9326);
    DeviceRecord* record = LookupDevice(device);
    constexpr int kFrames = 200;
    auto writer = [&](std::uint8_t cmd, std::size_t length) {
        for (int i = 0; i < kFrames; ++i) {
            Bytes frame(length, cmd);
            frame[0] = 0xA1;
            frame[1] = 0xFF;
            // Counts the bytes after this one, command and checksum included: 97 for the long
            // frame, 2 for the short one.
            frame[2] = static_cast<std::uint8_t>(length - 3);
            frame[3] = cmd;
            // A failed ASSERT leaves only this lambda, ending one thread's loop early; the request
            // count below then falls short as well.
            ASSERT_EQ(WriteFrame(*record, frame.data(), static_cast<std::uint32_t>(length)), 1);
        }
    };
    std::thread a(writer, 0x75, 100);  // four pieces each
    std::thread b(writer, 0xF0, 5);    // the keep-alive
    // Both joins must come before the results are read, and before the locals that the lambda
    // captures by reference go out of scope.
    a.join();
    b.join();
    const auto requests = station->Requests();
    ASSERT_EQ(requests.size(), 2u * kFrames);
    for (const Bytes& r : requests) {
        EXPECT_EQ(SumOf(r), 0) << sim::Hex(r);
        // Stops before the last byte, which is the checksum; for a five-byte frame the loop body
        // never runs.
        for (std::size_t i = 4; i + 1 < r.size(); ++i) ASSERT_EQ(r[i], r[3]) << sim::Hex(r);
    }
}

// The result 0 means nothing was attempted, distinct from 1 for success and -1 for a failed HID
// write. The buffer keeps its 0x55, so the kind is rejected before any checksum is stored.
TEST(WriteFrameKinds, UnknownKindWritesNothing) {
    TransportRecord record;
    record.TransportKind = 0;
    Bytes frame = FromHex("A1 FF 02 22 55");
    EXPECT_EQ(WriteFrame(record, frame.data(), 5), 0);
    EXPECT_EQ(frame.back(), 0x55);  // not touched
}

// The kind is valid here, but the handle is ruled out before the checksum replaces the last byte.
TEST(WriteFrameKinds, InvalidSocketWritesNothing) {
    TransportRecord record;
    record.TransportKind = TransportTcp;
    record.TcpSocket = kInvalidHandle;
    Bytes frame = FromHex("A1 FF 02 22 55");
    EXPECT_EQ(WriteFrame(record, frame.data(), 5), 0);
    EXPECT_EQ(frame.back(), 0x55);
}

}  // namespace
