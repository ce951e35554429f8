// The examples' texts for results and port names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/results.h"
#include "vorlanic.h"

namespace {

// Compares the example helpers with tables of expected texts: names and meanings of result codes,
// device paths for COM names, and the sentence for a failed open, which joins the other two. The
// helpers are called directly, without a station or an open library.
struct NameCase {
    int code;
    const char* name;
};

TEST(ExampleResults, EveryResultOfTheHeaderHasItsOwnName) {
    const NameCase cases[] = {
        {RES_OK, "RES_OK"},
        {RES_NO_DEVICE, "RES_NO_DEVICE"},
        {ERR_FAILED, "ERR_FAILED"},
        {ERR_WHITELIST_FD, "ERR_WHITELIST_FD"},
        {ERR_TIMEOUT, "ERR_TIMEOUT"},
        {ERR_HEADER, "ERR_HEADER"},
        {ERR_STATUS, "ERR_STATUS"},
        {ERR_CHECKSUM, "ERR_CHECKSUM"},
        {ERR_HEAP, "ERR_HEAP"},
        {ERR_ARGUMENT, "ERR_ARGUMENT"},
        {ERR_WAIT, "ERR_WAIT"},
        {ZREDU_ERR_IN_CALLBACK, "ERR_LOCK"},
        {ERR_UNSUPPORTED, "ERR_UNSUPPORTED"},
    };
    // Equal texts collapse in a set, so its size matches the 13 cases only if no two codes share a
    // meaning.
    std::set<std::string> meanings;
    for (const NameCase& c : cases) {
        EXPECT_STREQ(example::ResultName(c.code), c.name) << c.code;
        meanings.insert(example::ResultMeaning(c.code));
    }
    EXPECT_EQ(meanings.size(), std::size(cases));
    for (int outside : {2, -12, 0xF3}) {
        EXPECT_STREQ(example::ResultName(outside), "UNKNOWN");
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        // The code is printed in decimal: 0xF3 gives "UNKNOWN (243): ".
        EXPECT_EQ(example::DescribeResult(outside).rfind(
                      "UNKNOWN (" + std::to_string(outside) + "): ", 0),
                  0u);
    }
    EXPECT_EQ(example::DescribeResult(ERR_TIMEOUT),
              "ERR_TIMEOUT (-3): no answer within the time-out");
}

struct PortCase {
    const char* name;
    const char* path;  // "" when the name is no COM port here
};

TEST(ExampleResults, ComNamesStandForTheLibrarysPorts) {
    // COM numbers start at 1 and ttyS numbers at 0, so CoM12 becomes /dev/ttyS11 and COM0 has no
    // port. Letter case is ignored, but after COM there must be digits and nothing else.
    const PortCase cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"com3", "/dev/ttyS2"},
        {"CoM12", "/dev/ttyS11"},
        {"COM0", ""},
        {"COM", ""},
        {"COM3x", ""},
        {"COM-1", ""},
        {"/dev/ttyUSB0", ""},
        {"HID#1A86", ""},
    };
    for (const PortCase& c : cases) EXPECT_EQ(example::ComPortPath(c.name), c.path) << c.name;
}

TEST(ExampleResults, AFailedOpenNamesThePathAComNameStoodFor) {
    // The path in brackets appears only when the name was translated; a name that is already a
    // path is printed once.
    EXPECT_EQ(example::OpenFailure("COM3", ERR_FAILED),
              "opening COM3 (/dev/ttyS2) failed: ERR_FAILED (-1): the port could not be opened, "
              "or a write or read failed");
    EXPECT_EQ(example::OpenFailure("/dev/ttyUSB0", ERR_TIMEOUT),
              "opening /dev/ttyUSB0 failed: ERR_TIMEOUT (-3): no answer within the time-out");
}

}  // namespace
