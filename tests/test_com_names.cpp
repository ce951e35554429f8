// The path a COM name is opened under, for both namings.
#include <gtest/gtest.h>

#include <string>

#include "link/link.h"

using platform::SerialNaming;

namespace {

// One row of the table: ComPortPath gets name and naming, and its result must equal path. A
// refused name gives an empty string, so an empty path is a real expectation and not an unfilled
// field.
struct NameCase {
    SerialNaming naming;
    const char* name;
    std::string path;  // empty: the name opens nothing
};

// GoogleTest finds this by argument-dependent lookup for its failure messages. The null rows need
// the substitute text, since streaming a null char pointer is undefined.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << (c.naming == SerialNaming::Windows ? "windows " : "posix ")
        << (c.name ? c.name : "null");
}

class ComPortPathTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ComPortPathTest, NameBecomesItsPath) {
    EXPECT_EQ(vorlanic::ComPortPath(GetParam().name, GetParam().naming), GetParam().path);
}

// 5 characters of "/dev/" plus 254 or 255 more make 259 and 260, the two sides of the limit. The
// rows keep only c_str() pointers into these strings, so the strings must outlive the test
// parameters.
const std::string kDevPath259 = "/dev/" + std::string(254, 'p');
const std::string kDevPath260 = "/dev/" + std::string(255, 'p');

// The number after COM decides: 10 and above get the prefix with the spelling kept, 9 and below
// pass unchanged. So do a negative number and a name with no number.
INSTANTIATE_TEST_SUITE_P(
    Windows, ComPortPathTest,
    ::testing::Values(NameCase{SerialNaming::Windows, "COM3", "COM3"},
                      NameCase{SerialNaming::Windows, "COM9", "COM9"},
                      NameCase{SerialNaming::Windows, "COM10", R"(\\.\COM10)"},
                      NameCase{SerialNaming::Windows, "com10", R"(\\.\com10)"},
                      NameCase{SerialNaming::Windows, "COM12", R"(\\.\COM12)"},
                      NameCase{SerialNaming::Windows, "COM 12", R"(\\.\COM 12)"},  // blanks skipped
                      NameCase{SerialNaming::Windows, "COM+10", R"(\\.\COM+10)"},
                      NameCase{SerialNaming::Windows, "COM-12", "COM-12"},
                      NameCase{SerialNaming::Windows, "COMX", "COMX"},
                      NameCase{SerialNaming::Windows, "COM", "COM"},
                      NameCase{SerialNaming::Windows, nullptr, ""}));

// COMn counts from 1 and ttyS from 0, so COM256 becomes ttyS255 and COM0 has no counterpart. Here
// a bad number is refused, not passed through as it is under Windows naming.
INSTANTIATE_TEST_SUITE_P(
    Posix, ComPortPathTest,
    ::testing::Values(NameCase{SerialNaming::Posix, "COM1", "/dev/ttyS0"},
                      NameCase{SerialNaming::Posix, "com3", "/dev/ttyS2"},
                      NameCase{SerialNaming::Posix, "COM10", "/dev/ttyS9"},
                      NameCase{SerialNaming::Posix, "COM256", "/dev/ttyS255"},
                      NameCase{SerialNaming::Posix, "COM0", ""},
                      NameCase{SerialNaming::Posix, "COMX", ""},
                      NameCase{SerialNaming::Posix, "COM", ""},
                      NameCase{SerialNaming::Posix, "COM3a", ""},
                      NameCase{SerialNaming::Posix, "COM-3", ""},
                      NameCase{SerialNaming::Posix, "/dev/ttyUSB0", "/dev/ttyUSB0"},
                      NameCase{SerialNaming::Posix, "/dev/pts/7", "/dev/pts/7"},
                      NameCase{SerialNaming::Posix, kDevPath259.c_str(), kDevPath259},
                      NameCase{SerialNaming::Posix, kDevPath260.c_str(), ""},
                      NameCase{SerialNaming::Posix, "dev/ttyS0", ""},
                      NameCase{SerialNaming::Posix, nullptr, ""}));

}  // namespace
