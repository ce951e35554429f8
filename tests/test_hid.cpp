// The HID bridges: the device list, the open by listed name, the close, and
// the CH9326 handle opened last.
#include <algorithm>

#include "platform/slab_hid_uart.h"
#include "support.h"
#include "vorlanic_settings.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;
using sim::SimCh9326Interface;
using sim::SimHidBus;
using sim::SimSlabBridge;

namespace {

// A CH9326 station's interface path as the library reports it, and as listed.
const std::string kStationPath =
    R"(\\?\hid#vid_1a86&pid_e010#7&2a9c41&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
const std::string kStationListed =
    R"(\\?\HID#VID_1A86&PID_E010#7&2A9C41&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030})";

// The path of CH9326 interface `tag`, `length` characters long.
std::string PathOfLength(const std::string& tag, std::size_t length) {
    std::string path = R"(\\?\hid#vid_1a86&pid_e010#)" + tag + "#";
    // The fixed part is 26 characters long, so a length below 27 plus the tag's would cut into the
    // tag. Shorter paths are filled up with x, and the tags keep paths of equal length apart.
    path.resize(length, 'x');
    return path;
}

// The same path as listed; `tag` is given upper-cased.
std::string ListedPathOfLength(const std::string& tag, std::size_t length) {
    std::string path = R"(\\?\HID#VID_1A86&PID_E010#)" + tag + "#";
    // The filler is the upper case of the one in PathOfLength, so the same length and an
    // upper-cased tag give exactly the upper-cased path, character for character.
    path.resize(length, 'X');
    return path;
}

std::u16string Maker() { return sim::ExpectedMakerUtf16(); }

// Changes just the letters A to Z, which is enough to make a maker string that differs from the
// expected one in case alone.
std::u16string LowerCase(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

// Room for the longest list and a guard behind it that must stay untouched.
constexpr std::size_t kListRoom = 66560;
constexpr std::size_t kGuard = 16;

struct ListResult {
    int count;
    std::string text;
    bool guard_intact;
};

// Runs the library's listing on a buffer prepared to show overruns. The text is read up to the
// terminator the library writes, so an empty list must write one too; otherwise the filler would
// be read as text.
ListResult EnumDevices() {
    std::vector<char> list(kListRoom + kGuard, 'Z');
    const int count = ZREDU_EnumDevices(list.data());
    // Looks at the 16 bytes behind the room for the list. They still hold the filler Z unless the
    // listing wrote past its 66560 bytes.
    const bool guard =
        std::all_of(list.begin() + kListRoom, list.end(), [](char c) { return c == 'Z'; });
    return {count, std::string(list.data()), guard};
}

// Base of the tests here. The bus is one shared simulator reached by reference, while the station
// is new for each test because GoogleTest builds a new fixture object every time.
class HidTest : public LibraryTest {
protected:
    SimHidBus& bus = SimHidBus::Get();
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();

    // Ties the interface to the fixture's station, so that frames written through an opened handle
    // can be read back from station->Written().
    void AddStationCh9326(const std::string& path) {
        bus.AddCh9326({.path = path, .station = station});
    }
};

// ------------------------------------------------------------- the list

struct ListCase {
    // Becomes the last part of the test's name, so it must be unique within the list and hold just
    // letters, digits and underscores.
    const char* name;
    std::vector<SimSlabBridge> bridges;
    std::vector<SimCh9326Interface> interfaces;
    bool bridge_enumeration_fails;
    std::string text;
    // Counts empty items too: serials "" and "X9" give the text ";X9" and a count of 2.
    int count;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages, where
// it would otherwise dump the struct's bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Fields left out of a row keep the simulator's defaults, so a row names just what departs from a
// working device. Serial strings are expected with their case kept, station paths upper-cased.
std::vector<ListCase> ListCases() {
    // Differs from the expected maker in case alone. The listing compares case-sensitively, so
    // devices with this string must stay out of the list.
    const std::u16string lower = LowerCase(Maker());
    return {
        {"NothingAttached", {}, {}, false, "", 0},
        {"BridgesFirstThenTheStationUpperCased",
         {{.serial = "AB12"}, {.serial = "cd34"}},
         {{.path = kStationPath}},
         false,
         "AB12;cd34;" + kStationListed,
         3},
        {"OneStationAmongTenOtherInterfaces",
         {},
         {
             {.path = R"(\\?\hid#vid_046d&pid_c52b&mi_00#8&1&0&0000#{x})"},
             {.path = R"(\\?\hid#vid_1a86&pid_7523#8&2&0&0000#{x})"},
             {.path = R"(\\?\hid#vid_10c4&pid_e010#8&3&0&0000#{x})"},
             {.path = PathOfLength("noprobe", 90), .probe_opens = false},
             {.path = PathOfLength("noopen", 90), .ch9326_opens = false},
             {.path = kStationPath},
             {.path = PathOfLength("norate", 90), .rate_ok = false},
             {.path = PathOfLength("other", 90), .maker = u"Other"},
             {.path = PathOfLength("lower", 90), .maker = lower},
             {.path = PathOfLength("longer", 90), .maker = Maker() + u"X"},
             {.path = PathOfLength("unread", 90), .maker_readable = false},
         },
         false,
         kStationListed,
         1},
        {"MakerDifferingOnlyInCaseIsNotListed",
         {},
         {{.path = kStationPath, .maker = lower}},
         false,
         "",
         0},
        {"MakerIsNotMatchedByItsPrefix",
         {},
         {{.path = kStationPath, .maker = Maker().substr(0, 4)}},
         false,
         "",
         0},
        {"EmptySerialStringIsAnEmptyItem", {{.serial = ""}, {.serial = "X9"}}, {}, false, ";X9", 2},
        {"EmptySerialStringLastKeepsItsSeparator",
         {{.serial = "X9"}, {.serial = ""}},
         {},
         false,
         "X9;",
         2},
        {"UnreadableSerialStringIsNotListed",
         {{.serial = "A1", .string_ok = false}, {.serial = "B2"}},
         {},
         false,
         "B2",
         1},
        {"FailedBridgeEnumerationStillListsStations",
         {{.serial = "A1"}},
         {{.path = kStationPath}},
         true,
         kStationListed,
         1},
        {"PathOfTwoHundredFiftyNineFitsItsRow",
         {},
         {{.path = PathOfLength("fits", 259)}},
         false,
         ListedPathOfLength("FITS", 259),
         1},
        {"LongerPathIsSkipped", {}, {{.path = PathOfLength("long", 260)}}, false, "", 0},
    };
}

class DeviceListTest : public HidTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DeviceListTest, ListsTheNamesAndClosesEverythingItOpened) {
    // The order of adding matters: the expected text names the bridges in this order, with the
    // stations after them.
    for (const auto& b : GetParam().bridges) bus.AddSlab(b);
    for (const auto& i : GetParam().interfaces) bus.AddCh9326(i);
    bus.SetSlabEnumerationFails(GetParam().bridge_enumeration_fails);
    const ListResult r = EnumDevices();
    // The count is compared on its own because the text cannot tell an empty list from a list
    // holding one empty serial string.
    EXPECT_EQ(r.count, GetParam().count);
    EXPECT_EQ(r.text, GetParam().text);
    EXPECT_TRUE(r.guard_intact);
    // Listing has to open devices to question them. This also covers the rows where a device opens
    // and then fails a later step, such as refusing its rate.
    EXPECT_EQ(bus.OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hid, DeviceListTest, ::testing::ValuesIn(ListCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Offers 300 devices to a list that holds 256. The 200 bridges come first and leave 56 rows, which
// interfaces 0 to 55 take.
TEST_F(HidTest, ListStopsAtTwoHundredFiftySixNames) {
    // Appended, not "S" + ...: GCC 12 at -O3 reports a false overlap there.
    for (int i = 0; i < 200; ++i)
        bus.AddSlab({.serial = std::string("S").append(std::to_string(1000 + i))});
    for (int i = 0; i < 100; ++i) bus.AddCh9326({.path = PathOfLength(std::to_string(i), 60)});
    const ListResult r = EnumDevices();
    // An assertion that ends the test, since the fixed indexes below rely on a full list.
    ASSERT_EQ(r.count, MaxListedDevices);
    std::vector<std::string> items;
    std::size_t start = 0;
    // Cuts at each semicolon and keeps empty pieces. The last name has no separator behind it, so
    // it is added after the loop.
    for (std::size_t semi; (semi = r.text.find(';', start)) != std::string::npos; start = semi + 1)
        items.push_back(r.text.substr(start, semi - start));
    items.push_back(r.text.substr(start));
    ASSERT_EQ(items.size(), 256u);
    EXPECT_EQ(items[0], "S1000");
    EXPECT_EQ(items[199], "S1199");
    EXPECT_EQ(items[200], ListedPathOfLength("0", 60));
    // Interface i lands at index 200 + i, so the last row, 255, holds interface 55.
    EXPECT_EQ(items[255], ListedPathOfLength("55", 60));
    // The walk ends with the last row: interface 56 is never probed.
    EXPECT_EQ(bus.CountCalls("HidProbeOpen"), 56u);
}

TEST_F(HidTest, LongestListFillsTheHostBufferExactly) {
    for (int i = 0; i < 256; ++i) {
        std::string serial = std::to_string(100 + i);
        // The numbers 100 to 355 all have three digits, so the serials stay distinct after being
        // padded to 259 characters, the same length as the longest path that is listed.
        serial.resize(259, 'q');
        bus.AddSlab({.serial = serial});
    }
    // A valid station that would be listed if there were room. With the bridges filling the list,
    // it must not even be probed.
    AddStationCh9326(kStationPath);
    const ListResult r = EnumDevices();
    EXPECT_EQ(r.count, 256);
    // 256 names of 259 characters make 66304, and 255 separators bring that to 66559. The
    // terminator takes the last of the 66560 bytes, right before the guard.
    EXPECT_EQ(r.text.size(), 66559u);
    EXPECT_TRUE(r.guard_intact);
    EXPECT_EQ(bus.CountCalls("HidProbeOpen"), 0u);
}

TEST_F(HidTest, ListWithoutABufferIsRefused) {
    EXPECT_EQ(ZREDU_EnumDevices(nullptr), ERR_ARGUMENT);
}

// The listing must close just the handles it opened itself. The host's handle has to survive and
// still carry a frame to the station.
TEST_F(HidTest, ListingWhileTheStationIsOpenLeavesItOpen) {
    AddStationCh9326(kStationPath);
    HidLibrary opener{};
    const Handle h = OpenHidDevice(kStationListed.c_str(), &opener);
    ASSERT_NE(h, kInvalidHandle);
    EXPECT_EQ(EnumDevices().text, kStationListed);
    EXPECT_EQ(bus.OpenHandles(), 1);
    Bytes frame = FromHex("A1 FF 02 22 00");
    EXPECT_EQ(HidWrite(h, opener, frame.data(), 5), 1);
    // The last byte goes in as 00 and arrives as 3C. A1 + FF + 02 + 22 is 1C4 in hex, and adding
    // 3C gives 200, so the low byte of the sum is zero.
    EXPECT_EQ(station->Written(), FromHex("A1 FF 02 22 3C"));
    CloseHidDevice(h, opener);
}

// ----------------------------------------------------- the maker string

struct MakerCase {
    const char* name;
    SimCh9326Interface device;
    int result;
    // The exact library calls in order, so a skipped step or a missing close fails the test as
    // well as a wrong result.
    std::vector<std::string> calls;
};
void PrintTo(const MakerCase& c, std::ostream* os) { *os << c.name; }

// The sequence once the device has opened and taken its rate. A maker that does not match, or
// cannot be read, still runs through to the close.
const std::vector<std::string> kFullCheck = {
    "CH9326OpenDevicePath", "CH9326GetBufferLen",          "CH9326SetRate",
    "CH9326SetTimeOut",     "CH9326GetManufacturerString", "CH9326CloseDevice"};

// The results tell the stages apart: -1 when the device does not open, -2 when it refuses the
// rate, -5 when the maker is unreadable or different. Where nothing was opened, no close is
// expected.
std::vector<MakerCase> MakerCases() {
    return {
        {"ExpectedMaker", {.path = kStationPath}, 0, kFullCheck},
        {"DoesNotOpen",
         {.path = kStationPath, .ch9326_opens = false},
         -1,
         {"CH9326OpenDevicePath"}},
        {"RefusesTheRate",
         {.path = kStationPath, .rate_ok = false},
         -2,
         {"CH9326OpenDevicePath", "CH9326GetBufferLen", "CH9326SetRate", "CH9326CloseDevice"}},
        {"OtherMaker", {.path = kStationPath, .maker = u"Other"}, -5, kFullCheck},
        {"MakerInOtherCase", {.path = kStationPath, .maker = LowerCase(Maker())}, -5, kFullCheck},
        {"MakerWithTrailingBlank", {.path = kStationPath, .maker = Maker() + u" "}, -5, kFullCheck},
        {"MakerNotReadable", {.path = kStationPath, .maker_readable = false}, -5, kFullCheck},
        // 63 characters of three bytes each do not fit the 128-byte text.
        {"MakerTooLongToConvert",
         {.path = kStationPath, .maker = std::u16string(63, u'\u4e00')},
         -5,
         kFullCheck},
    };
}

class MakerStringTest : public HidTest, public ::testing::WithParamInterface<MakerCase> {};

TEST_P(MakerStringTest, ResultAndTheHandleClosedAgain) {
    bus.AddCh9326(GetParam().device);
    // Drops whatever was recorded before, so that the comparison below sees the calls of the check
    // alone.
    bus.ClearRecord();
    EXPECT_EQ(CheckMakerString(kStationListed.c_str()), GetParam().result);
    EXPECT_EQ(bus.Calls(), GetParam().calls);
    EXPECT_EQ(bus.OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hid, MakerStringTest, ::testing::ValuesIn(MakerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- the open

TEST_F(HidTest, StationOpensByItsListedPathAndBecomesTheLastCh9326Handle) {
    AddStationCh9326(kStationPath);
    HidLibrary opener{};
    // The temporary result lives until the end of this full expression, so its text stays valid
    // for the whole open call.
    const Handle h = OpenHidDevice(EnumDevices().text.c_str(), &opener);
    // A failed open has two forms, 0 and kInvalidHandle, so both are ruled out before the handle
    // is used.
    ASSERT_NE(h, 0u);
    ASSERT_NE(h, kInvalidHandle);
    EXPECT_EQ(opener, HidLibrary::Ch9326);
    EXPECT_EQ(LastCh9326Handle.load(), h);
    EXPECT_EQ(bus.OpenHandles(), 1);
    // The simulated chip accepts only 13, 4, 1, 4, 0x30 as its rate.
    EXPECT_EQ(bus.CountCalls("CH9326SetRate"), 2u);  // the listing's, then the open's
    EXPECT_EQ(CloseHidDevice(h, opener), 1);
    EXPECT_EQ(bus.OpenHandles(), 0);
}

// The maker string decides what is listed, not what may be opened: a host that knows the path gets
// a handle, and the open never asks for the maker.
TEST_F(HidTest, MakerInOtherCaseIsNotListedButOpensByItsPath) {
    bus.AddCh9326({.path = kStationPath, .maker = LowerCase(Maker()), .station = station});
    EXPECT_EQ(EnumDevices().count, 0);
    HidLibrary opener{};
    const Handle h = OpenHidDevice(kStationListed.c_str(), &opener);
    ASSERT_NE(h, kInvalidHandle);
    EXPECT_EQ(opener, HidLibrary::Ch9326);
    EXPECT_EQ(bus.CountCalls("CH9326GetManufacturerString"), 1u);  // the listing's only
    CloseHidDevice(h, opener);
}

TEST_F(HidTest, BridgeListedAsAB12OpensAsab12WithItsUartSet) {
    bus.AddSlab({.serial = "AB12", .station = station});
    ASSERT_EQ(EnumDevices().text, "AB12");
    // A made-up handle put there beforehand, so the test can see that opening a bridge clears the
    // value.
    LastCh9326Handle.store(0x4242);
    HidLibrary opener{};
    const Handle h = OpenHidDevice("ab12", &opener);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(opener, HidLibrary::SiliconLabs);
    EXPECT_EQ(LastCh9326Handle.load(), kInvalidHandle);
    std::uint32_t baud = 0;
    // Starts from 9, which none of the expected values equals, so a setting that is not filled in
    // would show.
    std::uint8_t data = 9, parity = 9, stop = 9, flow = 9;
    ASSERT_EQ(platform::HidUart_GetUartConfig(h, &baud, &data, &parity, &stop, &flow), 0);
    EXPECT_EQ(baud, 115200u);
    EXPECT_EQ((std::vector<int>{data, parity, stop, flow}), (std::vector<int>{3, 0, 0, 0}));
    Bytes frame = FromHex("A1 FF 02 22 00");
    EXPECT_EQ(HidWrite(h, opener, frame.data(), 5), 1);
    EXPECT_EQ(station->Written(), FromHex("A1 FF 02 22 3C"));
    CloseHidDevice(h, opener);
    EXPECT_EQ(bus.OpenHandles(), 0);
}

// Three bridges match but for case. The first has an unreadable serial, so the second is taken;
// the third matches the spelling exactly but gets no preference.
TEST_F(HidTest, OpenSkipsAnUnreadableBridgeAndTriesOnlyTheFirstMatch) {
    auto second = std::make_shared<sim::SimBaseStation>();
    auto third = std::make_shared<sim::SimBaseStation>();
    bus.AddSlab({.serial = "AB12", .string_ok = false, .station = station});
    bus.AddSlab({.serial = "ab12", .station = second});
    bus.AddSlab({.serial = "AB12", .station = third});
    HidLibrary opener{};
    const Handle h = OpenHidDevice("AB12", &opener);
    ASSERT_NE(h, 0u);
    Bytes frame = FromHex("A1 FF 02 22 00");
    EXPECT_EQ(HidWrite(h, opener, frame.data(), 5), 1);
    EXPECT_EQ(second->Written(), FromHex("A1 FF 02 22 3C"));
    EXPECT_TRUE(station->Written().empty());
    EXPECT_TRUE(third->Written().empty());
    EXPECT_EQ(bus.CountCalls("HidUart_Open"), 1u);
    CloseHidDevice(h, opener);
}

// The second bridge would open, so a result of 0 after a single open call shows that the search
// does not go on to it.
TEST_F(HidTest, FirstMatchThatFailsToOpenEndsTheSearch) {
    bus.AddSlab({.serial = "AB12", .open_ok = false});
    bus.AddSlab({.serial = "AB12"});
    HidLibrary opener{};
    EXPECT_EQ(OpenHidDevice("AB12", &opener), 0u);
    EXPECT_EQ(bus.CountCalls("HidUart_Open"), 1u);
    EXPECT_EQ(bus.OpenHandles(), 0);
}

struct OpenFailCase {
    const char* name;
    std::vector<SimCh9326Interface> interfaces;
    std::vector<SimSlabBridge> bridges;
    bool bridge_enumeration_fails;
    // 0 when no device matches or a bridge fails; kInvalidHandle when a CH9326 interface matched
    // but could not be set up.
    Handle result;
};
void PrintTo(const OpenFailCase& c, std::ostream* os) { *os << c.name; }

// Each row breaks one step of the open. The CH9326 rows use AB12 as their path so that the same
// name reaches either kind of device.
std::vector<OpenFailCase> OpenFailCases() {
    return {
        {"NoSuchName", {{.path = kStationPath}}, {{.serial = "CD34"}}, false, 0},
        {"BridgesCannotBeCounted", {}, {{.serial = "AB12"}}, true, 0},
        {"Ch9326RefusesItsAttributes",
         {{.path = "AB12", .attributes_ok = false}},
         {},
         false,
         kInvalidHandle},
        {"Ch9326RefusesItsRate", {{.path = "AB12", .rate_ok = false}}, {}, false, kInvalidHandle},
        {"BridgeDoesNotOpen", {}, {{.serial = "AB12", .open_ok = false}}, false, 0},
        {"BridgeHasNoPartNumber", {}, {{.serial = "AB12", .part_number_ok = false}}, false, 0},
        {"BridgeRefusesItsUart", {}, {{.serial = "AB12", .set_config_ok = false}}, false, 0},
        {"BridgeUartCannotBeRead", {}, {{.serial = "AB12", .get_config_ok = false}}, false, 0},
        {"BridgeUartReadsBackOtherwise",
         {},
         {{.serial = "AB12", .config_reads_back = false}},
         false,
         0},
        {"BridgeRefusesItsTimeouts", {}, {{.serial = "AB12", .timeouts_ok = false}}, false, 0},
    };
}

class OpenFailureTest : public HidTest, public ::testing::WithParamInterface<OpenFailCase> {};

TEST_P(OpenFailureTest, NothingStaysOpen) {
    for (const auto& i : GetParam().interfaces) bus.AddCh9326(i);
    for (const auto& b : GetParam().bridges) bus.AddSlab(b);
    bus.SetSlabEnumerationFails(GetParam().bridge_enumeration_fails);
    // Both values start out as if an earlier open had worked, so the checks below prove that a
    // failed open resets them, even when no device matched.
    LastCh9326Handle.store(0x4242);
    HidLibrary opener = HidLibrary::Ch9326;
    EXPECT_EQ(OpenHidDevice("AB12", &opener), GetParam().result);
    EXPECT_EQ(opener, HidLibrary::None);
    EXPECT_EQ(bus.OpenHandles(), 0);
    EXPECT_EQ(LastCh9326Handle.load(), kInvalidHandle);
}

INSTANTIATE_TEST_SUITE_P(Hid, OpenFailureTest, ::testing::ValuesIn(OpenFailCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the close

TEST_F(HidTest, EachHandleIsClosedByTheLibraryThatOpenedItOnly) {
    AddStationCh9326(kStationPath);
    bus.AddSlab({.serial = "AB12"});
    HidLibrary ch_opener{}, slab_opener{};
    const Handle ch = OpenHidDevice(kStationPath.c_str(), &ch_opener);
    const Handle slab = OpenHidDevice("AB12", &slab_opener);
    ASSERT_EQ(bus.OpenHandles(), 2);

    // The record is cleared before each close, so each comparison holds the calls of that close
    // alone, and a call into the other library would show.
    bus.ClearRecord();
    EXPECT_EQ(CloseHidDevice(ch, ch_opener), 1);
    EXPECT_EQ(bus.Calls(), std::vector<std::string>{"CH9326CloseDevice"});
    bus.ClearRecord();
    EXPECT_EQ(CloseHidDevice(slab, slab_opener), 1);
    EXPECT_EQ(bus.Calls(), std::vector<std::string>{"HidUart_Close"});
    EXPECT_EQ(bus.OpenHandles(), 0);
}

// The value names the CH9326 handle from the latest HID open. Closing an older handle leaves it
// alone, while closing that one clears it.
TEST_F(HidTest, LastCh9326HandleFollowsTheOpensAndCloses) {
    AddStationCh9326(kStationPath);
    bus.AddCh9326({.path = PathOfLength("second", 80)});
    bus.AddSlab({.serial = "AB12"});
    HidLibrary opener_a{}, opener_b{}, opener_s{};

    const Handle a = OpenHidDevice(kStationPath.c_str(), &opener_a);
    EXPECT_EQ(LastCh9326Handle.load(), a);
    const Handle b = OpenHidDevice(PathOfLength("second", 80).c_str(), &opener_b);
    EXPECT_EQ(LastCh9326Handle.load(), b);
    CloseHidDevice(a, opener_a);  // not the one opened last
    EXPECT_EQ(LastCh9326Handle.load(), b);
    CloseHidDevice(b, opener_b);
    EXPECT_EQ(LastCh9326Handle.load(), kInvalidHandle);

    const Handle a2 = OpenHidDevice(kStationPath.c_str(), &opener_a);
    // The bridge's open clears the value although a2 is still open, and closing the bridge
    // afterwards does not bring a2 back.
    const Handle s = OpenHidDevice("AB12", &opener_s);  // a later HID open of any kind
    EXPECT_EQ(LastCh9326Handle.load(), kInvalidHandle);
    CloseHidDevice(s, opener_s);
    CloseHidDevice(a2, opener_a);
    EXPECT_EQ(LastCh9326Handle.load(), kInvalidHandle);
    EXPECT_EQ(bus.OpenHandles(), 0);
}

}  // namespace
