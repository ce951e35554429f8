// The Win32 bridge backend with neither client library installed, and the
// Win32 helpers beside it.  This binary links the real loader, not the
// simulator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/link.h"
#include "platform/ch9326.h"
#include "platform/slab_hid_uart.h"
#include "platform/text.h"
#include "platform/win32/win32.h"
#include "vorlanic.h"

namespace {

using platform::Handle;
using platform::kInvalidHandle;

// In this family of calls 0 means failure or nothing found, and a failed open gives
// kInvalidHandle.
TEST(MissingCh9326Library, FindsAndOpensNothing) {
    EXPECT_EQ(platform::CH9326DllInt(), 0);
    char path[1024] = "untouched";
    EXPECT_EQ(platform::CH9326GetDevicePath(0, path, sizeof path), 0);
    EXPECT_EQ(platform::CH9326OpenDevicePath("\\\\?\\hid#vid_1a86&pid_e010#1"), kInvalidHandle);
    std::uint8_t data[5] = {0xA1, 0xFF, 0x02, 0x22, 0x3C};
    // The count goes in as the buffer size, 5, so the 0 checked after the read has to be written
    // by the call itself.
    std::uint32_t count = sizeof data;
    EXPECT_EQ(platform::CH9326WriteData(1, data, sizeof data, 0), 0);
    EXPECT_EQ(platform::CH9326ReadThreadData(1, data, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(MissingSlabLibrary, CountsAndOpensNothing) {
    // Starting at 7 makes the later 0 proof that the failing call sets the count. The status reads
    // the other way round from the CH9326 calls: non-zero is failure.
    std::uint32_t count = 7;
    EXPECT_NE(
        platform::HidUart_GetNumDevices(&count, platform::kSlabVendorId, platform::kSlabProductId),
        0);
    EXPECT_EQ(count, 0u);
    Handle device = 0;
    EXPECT_NE(platform::HidUart_Open(&device, 0, platform::kSlabVendorId, platform::kSlabProductId),
              0);
    EXPECT_EQ(device, 0u);
}

// Handles the library did not open never reach it: a failure status, and
// the outputs say nothing was moved.
TEST(MissingSlabLibrary, ForeignHandlesGetAFailureStatus) {
    for (Handle foreign : {Handle{0}, Handle{0x1234}, kInvalidHandle}) {
        std::uint8_t data[5] = {0xA1, 0xFF, 0x02, 0x22, 0x3C};
        std::uint32_t moved = 99;
        EXPECT_NE(platform::HidUart_Write(foreign, data, sizeof data, &moved), 0);
        EXPECT_EQ(moved, 0u);
        // The write has just zeroed this, so it is set again; otherwise the read's check would
        // pass on the leftover value.
        moved = 99;
        EXPECT_NE(platform::HidUart_Read(foreign, data, sizeof data, &moved), 0);
        EXPECT_EQ(moved, 0u);
        EXPECT_NE(platform::HidUart_FlushBuffers(foreign, 1, 1), 0);
        EXPECT_NE(platform::HidUart_Close(foreign), 0);
    }
}

TEST(MissingLibraries, InitStillSucceedsAndNothingIsListedOrOpened) {
    EXPECT_EQ(ZREDU_Init(), RES_OK);
    static char list[66560];
    // With no NUL in the buffer beforehand, the empty string below can only come from
    // ZREDU_EnumDevices writing a terminator at the start.
    std::memset(list, 'x', sizeof list);
    EXPECT_EQ(ZREDU_EnumDevices(list), 0);
    EXPECT_STREQ(list, "");
    vorlanic::HidLibrary opener = vorlanic::HidLibrary::Ch9326;
    const Handle opened = vorlanic::OpenHidDevice("\\\\?\\hid#vid_1a86&pid_e010#1", &opener);
    // Either "not open" value is accepted, because the two libraries differ: a failed CH9326 open
    // gives kInvalidHandle, a failed HidUart_Open leaves 0.
    EXPECT_TRUE(opened == 0 || opened == kInvalidHandle) << opened;
    EXPECT_EQ(vorlanic::LastCh9326Handle.load(), kInvalidHandle);
}

TEST(IoEvent, IsManualResetAndSignalled) {
    const Handle event = platform::MakeIoEvent();
    ASSERT_NE(event, 0u);
    HANDLE h = reinterpret_cast<HANDLE>(event);
    // Signalled, and a wait does not reset it.
    EXPECT_EQ(::WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    // An auto-reset event would have been cleared by the first wait, and this one would return
    // WAIT_TIMEOUT.
    EXPECT_EQ(::WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    platform::CloseIoEvent(event);
    platform::CloseIoEvent(0);  // what a failed MakeIoEvent gives
}

// An ordinary temporary file takes the place of a device path, since the sharing rules of
// CreateFile apply to it as well.
TEST(HidProbe, OpensForReadingAndWritingSharedAndClosesAgain) {
    char dir[MAX_PATH];
    ASSERT_GT(::GetTempPathA(sizeof dir, dir), 0u);
    const std::string path = std::string(dir) + "vorlanic-probe.bin";
    // Another handle reads and writes the file and shares both: a probe
    // that shares reading and writing opens beside it, again and again.
    HANDLE shared =
        ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(platform::HidProbeOpen(path.c_str()));
    EXPECT_TRUE(platform::HidProbeOpen(path.c_str()));
    ::CloseHandle(shared);
    // A holder that shares only reading keeps a read/write probe out.
    HANDLE reader = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    // This open also shows that the probes closed their handles: it does not share writing, so a
    // read/write handle still open on the file would make it fail with a sharing violation.
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::HidProbeOpen(path.c_str()));
    ::CloseHandle(reader);
    ::DeleteFileA(path.c_str());
    // With the file deleted the probe has to fail, so it must open only what exists and never
    // create it.
    EXPECT_FALSE(platform::HidProbeOpen(path.c_str()));
}

// One conversion: at most units UTF-16 units are read from text, and room is the output size in
// bytes, terminator included. When fits is false, out is still compared, so a failed conversion
// must leave an empty string.
struct NarrowCase {
    const char* name;
    std::u16string text;
    std::size_t units;
    std::size_t room;
    bool fits;
    std::string out;
};

class Utf16ToNarrowTest : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(Utf16ToNarrowTest, ConvertsIntoTheAnsiCodePage) {
    const NarrowCase& c = GetParam();
    char out[64];
    // The filler makes a missing terminator show up as trailing x characters in the comparison.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(platform::Utf16ToNarrow(c.text.c_str(), c.units, out, c.room), c.fits);
    EXPECT_EQ(std::string(out), c.out);
}

// VRLNC needs five bytes and a NUL, so room 6 fits and room 5 fails. A limit of 3 units ends the
// text without a NUL in the input. The explicit length 5 keeps the embedded NUL and the CD after
// it in the string, so stopping at AB is the converter's doing.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf16ToNarrowTest,
    ::testing::Values(NarrowCase{"Ascii", u"VRLNC", 64, 64, true, "VRLNC"},
                      NarrowCase{"ExactRoom", u"VRLNC", 64, 6, true, "VRLNC"},
                      NarrowCase{"NoRoomForTheNul", u"VRLNC", 64, 5, false, ""},
                      NarrowCase{"UnitsEndTheText", u"VRLNC", 3, 64, true, "VRL"},
                      NarrowCase{"Empty", u"", 64, 1, true, ""},
                      NarrowCase{"StopsAtTheNul", std::u16string(u"AB\0CD", 5), 5, 64, true, "AB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf16ToNarrow, UnmappableCharactersBecomeTheDefaultCharacter) {
    // The expected bytes hold for code page 1252 only: it has U+00E9 as 0xE9 and nothing for
    // U+4E2D, which turns into a question mark. The substitution still counts as success.
    if (::GetACP() != 1252) GTEST_SKIP() << "the ANSI code page here is " << ::GetACP();
    char out[16];
    EXPECT_TRUE(platform::Utf16ToNarrow(u"A\u4E2D\u00E9", 16, out, sizeof out));
    EXPECT_EQ(std::string(out), "A?\xE9");
}

// With room 0 not even a terminator may be written, unlike the too-small buffer above, which is
// left as an empty string.
TEST(Utf16ToNarrow, NoRoomAtAll) {
    char out[1] = {'x'};
    EXPECT_FALSE(platform::Utf16ToNarrow(u"A", 1, out, 0));
    EXPECT_EQ(out[0], 'x');
}

}  // namespace
