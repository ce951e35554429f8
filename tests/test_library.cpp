// Library state: lookup, version, callback, initialisation.
#include "support.h"

using namespace vorlanic;
using namespace testsupport;

namespace {

TEST(MiddlewareVersion, IsOnePointTwoWithoutInit) {
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetMiddlewareVer(&major, &minor), RES_OK);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
}

// Every export that writes through an out-pointer refuses a null one with
// ERR_ARGUMENT, sends nothing and writes nothing through the other pointers.
struct NullOutCase {
    const char* name;
    std::function<int(int device)> call;
};

void PrintTo(const NullOutCase& c, std::ostream* os) { *os << c.name; }

class NullOutPointerTest : public LibraryTest, public ::testing::WithParamInterface<NullOutCase> {};

TEST_P(NullOutPointerTest, IsRefusedWithNothingSentOrWritten) {
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = RegisterSimStation("nullout", station, Capabilities::Every);
    ASSERT_NE(device, 0);
    // A good exchange first: the reply that a null pointer would receive is there.
    unsigned char major = 0, minor = 0;
    ASSERT_EQ(ZREDU_GetFirmwareVer(device, &major, &minor), RES_OK);
    station->ClearRecord();
    EXPECT_EQ(GetParam().call(device), ERR_ARGUMENT);
    EXPECT_TRUE(station->Requests().empty());
}

// A call that wrote through its non-null pointer reports 99 instead of its result.
int Untouched(int result, unsigned char kept) { return kept == 0x5A ? result : 99; }

INSTANTIATE_TEST_SUITE_P(
    Exports, NullOutPointerTest,
    ::testing::Values(
        NullOutCase{"FirmwareBoth",
                    [](int d) { return ZREDU_GetFirmwareVer(d, nullptr, nullptr); }},
        NullOutCase{"FirmwareMajor",
                    [](int d) {
                        unsigned char minor = 0x5A;
                        return Untouched(ZREDU_GetFirmwareVer(d, nullptr, &minor), minor);
                    }},
        NullOutCase{"FirmwareMinor",
                    [](int d) {
                        unsigned char major = 0x5A;
                        return Untouched(ZREDU_GetFirmwareVer(d, &major, nullptr), major);
                    }},
        NullOutCase{"MiddlewareBoth", [](int) { return ZREDU_GetMiddlewareVer(nullptr, nullptr); }},
        NullOutCase{"MiddlewareMajor",
                    [](int) {
                        unsigned char minor = 0x5A;
                        return Untouched(ZREDU_GetMiddlewareVer(nullptr, &minor), minor);
                    }},
        NullOutCase{"MiddlewareMinor",
                    [](int) {
                        unsigned char major = 0x5A;
                        return Untouched(ZREDU_GetMiddlewareVer(&major, nullptr), major);
                    }},
        NullOutCase{"EnumDevices", [](int) { return ZREDU_EnumDevices(nullptr); }},
        NullOutCase{"DeviceStatus", [](int d) { return ZREDU_GetDeviceStatus(d, nullptr, 200); }},
        NullOutCase{"About", [](int d) { return ZREDU_About(d, nullptr, 16, 200); }},
        NullOutCase{"QueryReaderID", [](int d) { return ZREDU_QueryReaderID(d, nullptr, 200); }},
        NullOutCase{"Whitelist", [](int d) { return ZREDU_GetWhitelist(d, nullptr, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

class LookupTest : public LibraryTest {};

TEST_F(LookupTest, NumbersOutsideTheTableOrEmptyEntriesFindNothing) {
    const int device = RegisterDevice(TransportCom, 0);
    ASSERT_EQ(device, 1);
    EXPECT_NE(LookupDevice(1), nullptr);
    for (int n : {0, 101, -1, 2, 100, 1000}) EXPECT_EQ(LookupDevice(n), nullptr) << n;
    UnregisterDevice(1);
    EXPECT_EQ(LookupDevice(1), nullptr);
}

TEST_F(LookupTest, SecondInitKeepsWhatIsOpen) {
    const int device = RegisterDevice(TransportCom, 0);
    EXPECT_EQ(ZREDU_Init(), RES_OK);
    EXPECT_NE(LookupDevice(device), nullptr);
    std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
    EXPECT_EQ(DeviceCount, 1);
}

TEST_F(LookupTest, NullCallbackIsAcceptedAndStopsEvents) {
    EXPECT_EQ(ZREDU_SetCallbackAddr(nullptr), RES_OK);
    SendEvent(1, EVENT_DISCONNECTED, 0, nullptr);
    EXPECT_TRUE(EventLog::Get().All().empty());
    EventLog::Get().Install();
    SendEvent(1, EVENT_DISCONNECTED, 0, nullptr);
    ASSERT_EQ(EventLog::Get().All().size(), 1u);
    EXPECT_TRUE(EventLog::Get().All()[0].null_data);
}

TEST(TraceLine, IsFormattedAndWrittenNowhere) {
    EXPECT_EQ(WriteLog("ZREDU_Init function, in Brisquard file, 1 line"), 1);
    TraceLine("a_function_name_that_is_rather_long", 123456);
}

struct CardCase {
    const char* text;
    std::int64_t value;
    const char* wire;
};

class CardNumberTest : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardNumberTest, TextToValueAndWire) {
    const std::int64_t v = CardNumberFromText(GetParam().text);
    EXPECT_EQ(v, GetParam().value);
    std::uint8_t wire[5];
    PutCardNumber(static_cast<std::uint64_t>(v), wire);
    EXPECT_EQ(sim::Hex(sim::Bytes(wire, wire + 5)), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardNumberTest,
    ::testing::Values(CardCase{"255", 255, "00 00 00 00 FF"}, CardCase{"", 0, "00 00 00 00 00"},
                      CardCase{"abc", 0, "00 00 00 00 00"},
                      CardCase{"  \t+12x", 12, "00 00 00 00 0C"},
                      CardCase{"1099511627776", 1099511627776LL, "00 00 00 00 00"},
                      CardCase{"9876543210", 9876543210LL, "02 4C B0 16 EA"},
                      CardCase{"-1", -1, "FF FF FF FF FF"},
                      CardCase{"99999999999999999999", INT64_MAX, "FF FF FF FF FF"},
                      CardCase{"-99999999999999999999", INT64_MIN, "00 00 00 00 00"},
                      CardCase{"9223372036854775807", INT64_MAX, "FF FF FF FF FF"},
                      CardCase{"-9223372036854775808", INT64_MIN, "00 00 00 00 00"}));

TEST(CardNumber, NullTextIsZeroAndWireRoundTrips) {
    EXPECT_EQ(CardNumberFromText(nullptr), 0);
    std::uint8_t wire[5];
    PutCardNumber(0xFFFFFFFFFFull, wire);
    EXPECT_EQ(GetCardNumber(wire), 0xFFFFFFFFFFull);
}

}  // namespace
