// UTF-16 texts become UTF-8 on POSIX.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace {

struct TextCase {
    const char* name;
    std::u16string text;
    // Upper limit on the UTF-16 units read; a NUL ends the text sooner, so 64 is fine for a short
    // literal.
    std::size_t units;
    // Output bytes including the terminating NUL: "ABC" fills a room of 4, "ABCD" fails and leaves
    // an empty string.
    std::size_t room;
    bool ok;
    std::string narrow;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Utf16ToNarrowTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(Utf16ToNarrowTest, Converts) {
    // The four '#' past the room are a guard that shows any write beyond it.
    std::string out(GetParam().room + 4, '#');
    EXPECT_EQ(platform::Utf16ToNarrow(GetParam().text.data(), GetParam().units, out.data(),
                                      GetParam().room),
              GetParam().ok);
    // With no room there is no place even for a NUL, so the buffer holds only the guard.
    if (GetParam().room > 0) {
        EXPECT_EQ(std::string(out.c_str()), GetParam().narrow);
    }
    // Nothing beyond the room is written.
    EXPECT_EQ(out.substr(GetParam().room), "####");
}

INSTANTIATE_TEST_SUITE_P(
    Text, Utf16ToNarrowTest,
    ::testing::Values(TextCase{"Ascii", u"VRLNC", 64, 128, true, "VRLNC"},
                      TextCase{"EndsAtItsNul", std::u16string(u"AB\0CD", 5), 5, 128, true, "AB"},
                      TextCase{"EndsAfterItsUnitsWithoutNul", u"ABCDEF", 3, 128, true, "ABC"},
                      TextCase{"TwoAndThreeByteCharacters", u"\u00e9\u4e2d", 64, 128, true,
                               "\xC3\xA9\xE4\xB8\xAD"},
                      TextCase{"SurrogatePair", u"\U0001F600", 64, 128, true, "\xF0\x9F\x98\x80"},
                      TextCase{"LoneSurrogateIsTheDefaultCharacter",
                               std::u16string(1, u'\xDC00') + u"A", 64, 128, true, "?A"},
                      TextCase{"PairCutByTheUnitCount", std::u16string(u"\U0001F600"), 1, 128, true,
                               "?"},
                      TextCase{"FillsTheRoomExactly", u"ABC", 64, 4, true, "ABC"},
                      TextCase{"OneByteTooMany", u"ABCD", 64, 4, false, ""},
                      TextCase{"MultiByteCharacterDoesNotFit", u"AB\u00e9", 64, 4, false, ""},
                      TextCase{"NoRoom", u"A", 64, 0, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
