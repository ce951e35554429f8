// The JSON texts of answer and hand-raise batches, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/service.h"
#include "sim/sim_station.h"

using namespace vorlanic;
using sim::Bytes;

namespace {

enum class Builder { Answers, Hands };

// Result and text are checked together: where records are rendered, the cases expect result to
// equal the number of objects in text, not counting skipped records. For a count of 0 or below
// they expect 1 beside an empty text.
struct Rendered {
    int result;
    std::string text;
};

// The returned pointer is both called and passed to JsonTextRoom, which gives each builder a room
// of its own: 152 bytes for one longest answer record, 76 for one longest hand record.
JsonBuilder Function(Builder builder) {
    return builder == Builder::Answers ? QM_ToJson : QM_ToHandJson;
}

// Renders into a buffer of the room the delivery threads give, filled with a
// non-zero byte so that a missing terminator shows, and followed by guard
// bytes that must stay untouched.
Rendered Render(Builder builder, const Bytes& records, int count) {
    // A negative count is clamped before the cast, since -1 as a std::size_t would ask for an
    // enormous buffer. The builder itself still gets the signed count.
    const std::size_t room =
        JsonTextRoom(Function(builder), count > 0 ? static_cast<std::size_t>(count) : 0);
    constexpr std::size_t kGuard = 64;
    std::vector<char> buffer(room + kGuard, 'x');
    // The builder is told no buffer length, so the room worked out above is the limit it has to
    // keep by itself.
    const int result = Function(builder)(records.data(), count, buffer.data());
    // The search is bounded by the vector, which strlen would not be: without a terminator, end
    // lands on buffer.end() and the next check fails.
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    // Strictly less, because the terminator must lie inside the room too: one longest answer
    // object makes a text of 151 bytes, and the terminator takes index 151 of 152. EXPECT and not
    // ASSERT, as the fatal macros can't be used in a function that returns a value.
    EXPECT_LT(end - buffer.begin(), static_cast<std::ptrdiff_t>(room)) << "text outgrew its room";
    EXPECT_EQ(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end(), 'x'),
              static_cast<std::ptrdiff_t>(kGuard))
        << "written past the room";
    return {result, std::string(buffer.begin(), end)};
}

Rendered Render(Builder builder, const std::vector<Bytes>& records) {
    // Records are laid end to end with no separator and counted by vector, so each vector must
    // hold one whole record, 18 bytes in the worked examples. A shorter one would shift those
    // behind it.
    Bytes all;
    for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
    return Render(builder, all, static_cast<int>(records.size()));
}

// The text with its two GBK marks as UTF-8, for a real JSON parser.
std::string GbkMarksToUtf8(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The bound check keeps text[i + 1] in range; a lone 0xA1 at the very end falls through to
        // the ASCII check and fails there.
        if (c == 0xA1 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            // A failure here doesn't stop the conversion: an unknown pair is reported and replaced
            // by the square root, so the rest of the text is still looked at.
            EXPECT_TRUE(next == 0xC1 || next == 0xCC) << "unexpected GBK pair at " << i;
            out += next == 0xC1 ? "\xC3\x97"       // U+00D7 multiplication sign
                                : "\xE2\x88\x9A";  // U+221A square root
            // Together with the loop's own increment this passes both bytes of the pair; otherwise
            // the second one would fail the ASCII check.
            ++i;
            continue;
        }
        EXPECT_LT(c, 0x80) << "non-ASCII byte outside a mark at " << i;
        out += static_cast<char>(c);
    }
    return out;
}

// Every produced text is an array of `objects` objects whose values are all
// strings.
void ExpectParses(const std::string& text, int objects) {
    // The parser throws on malformed input, which fails the test. It also wants UTF-8 and would
    // reject the raw GBK bytes, hence the conversion. An empty text is no JSON, so the test for no
    // records doesn't come here.
    const nlohmann::json parsed = nlohmann::json::parse(GbkMarksToUtf8(text));
    ASSERT_TRUE(parsed.is_array());
    EXPECT_EQ(static_cast<int>(parsed.size()), objects);
    for (const auto& object : parsed) {
        ASSERT_TRUE(object.is_object());
        // An unquoted number would still be valid JSON, so the type of the value has to be checked
        // separately.
        for (const auto& [key, value] : object.items()) EXPECT_TRUE(value.is_string()) << key;
    }
}

// Answer word fields packed as the station sends them.
std::uint32_t Word(unsigned type, unsigned big, unsigned small, unsigned is_digit,
                   unsigned answer) {
    // Type takes bits 29 to 31, big 22 to 28, small 15 to 21, is_digit bit 14 and answer 0 to 13.
    // Nothing is masked, so values above 7, 127, 127, 1 or 16383 would spill out of their fields.
    // Word(1, 3, 0, 0, 5) gives 0x20C00005, the bytes 20 C0 00 05 of the first worked example.
    return (type << 29) | (big << 22) | (small << 15) | (is_digit << 14) | answer;
}

Bytes WithHead(Bytes record, std::uint8_t head) {
    record[0] = head;
    return record;
}

// --------------------------------------------------------- worked examples

struct TextCase {
    // The lambda that closes each suite makes this part of the test's name, so it must be unique
    // in its suite and consist of letters, digits and underscores.
    const char* name;
    Builder builder;
    std::vector<Bytes> records;
    int result;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class JsonTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonTextTest, RendersExactText) {
    const TextCase& c = GetParam();
    const Rendered r = Render(c.builder, c.records);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.text, c.text);
    // Passing r.result and not c.result ties the builder's return value to the real size of the
    // array.
    ExpectParses(r.text, r.result);
}

// In the first record bytes 5 to 9 are the card, 0x1E240 = 123456, padded to ten digits; byte 10
// is RepeatFlag and byte 15 Version. Bytes 11 to 14 of the second, 41 40 C0 2A, split into type 2,
// big 5, small 1, is_digit 1 and answer 42. In Kind254 byte 11 is FE, so byte 12 becomes BigNum as
// it stands. In TwoHands a byte 11 of 00 adds Hand, and 01 leaves it out.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, JsonTextTest,
    ::testing::Values(
        TextCase{"TwoAnswers",
                 Builder::Answers,
                 {sim::FromHex("B1 00 0F 80 61 00 00 01 E2 40 00 20 C0 00 05 12 00 45"),
                  sim::FromHex("B1 00 0F 80 61 00 00 01 E2 40 01 41 40 C0 2A 12 00 BE")},
                 2,
                 R"([{"CardID":"0000123456","RepeatFlag":"00","Version":"1.2","Answer":"A C ",)"
                 R"("Type":"1","BigNum":"3","SmallNum":"0","IsDigit":"0"},)"
                 R"({"CardID":"0000123456","RepeatFlag":"01","Version":"1.2","Answer":"42",)"
                 R"("Type":"2","BigNum":"5","SmallNum":"1","IsDigit":"1"}])"},
        TextCase{"Kind254",
                 Builder::Answers,
                 {sim::FromHex("B1 00 0F 80 61 01 00 00 00 00 00 FE 07 00 00 21 00 38")},
                 1,
                 R"([{"CardID":"4294967296","RepeatFlag":"00","Version":"2.1","Type":"254",)"
                 R"("BigNum":"7"}])"},
        TextCase{"TwoHands",
                 Builder::Hands,
                 {sim::FromHex("B1 00 0F 80 62 02 4C B0 16 EA 00 00 00 00 00 12 00 4E"),
                  sim::FromHex("B1 00 0F 80 62 02 4C B0 16 EA 02 01 00 00 00 12 00 4B")},
                 2,
                 R"([{"CardID":"9876543210","RepeatFlag":"00","Version":"1.2","Hand":"1"},)"
                 R"({"CardID":"9876543210","RepeatFlag":"02","Version":"1.2"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- edge cases

// The common head of a one-object text for card 1, repeat 00, version 1.2.
const std::string kCard1 = R"({"CardID":"0000000001","RepeatFlag":"00","Version":"1.2")";

// All answer fields with the given Answer value, Type 1, BigNum/SmallNum 0.
std::string Type1(const std::string& answer, int is_digit) {
    // kCard1 has no closing brace, so the fields can be appended and the object and array closed
    // here. An empty answer still gives an Answer field, with an empty value.
    return "[" + kCard1 + R"(,"Answer":")" + answer +
           R"(","Type":"1","BigNum":"0","SmallNum":"0",)" + R"("IsDigit":")" +
           std::to_string(is_digit) + R"("}])";
}

// Byte 11 decides what follows the version. 0xFEFF0000 starts with FE and gives Type 254 with byte
// 12 whole, 255, where the bit fields would have given big 123. 0xFFFFFFFF does use the bit
// fields, and 0x1FFFFFFF has type 0 and so gets none. With is_digit 0 the low eight bits are
// marks, each followed by a space, and bits 8 to 13 add nothing. A version byte of FF drops the
// record.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, JsonTextTest,
    ::testing::Values(
        TextCase{"AllHeadsWrong",
                 Builder::Answers,
                 {WithHead(sim::AnswerUpload(1, 0, Word(1, 0, 0, 0, 1)), 0xA1),
                  WithHead(sim::AnswerUpload(2, 0, Word(1, 0, 0, 0, 1)), 0x00)},
                 0,
                 "[]"},
        TextCase{"AllEightMarks",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, Word(1, 0, 0, 0, 0xFF))},
                 1,
                 Type1("A B C D E F \xA1\xC1 \xA1\xCC ", 0)},
        TextCase{"NoMarkBits",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, Word(1, 0, 0, 0, 0))},
                 1,
                 Type1("", 0)},
        TextCase{"OnlyBits8To13",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, Word(1, 0, 0, 0, 0x3F00))},
                 1,
                 Type1("", 0)},
        TextCase{"DigitMax",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, Word(1, 0, 0, 1, 16383))},
                 1,
                 Type1("16383", 1)},
        TextCase{"DigitZero",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, Word(1, 0, 0, 1, 0))},
                 1,
                 Type1("0", 1)},
        TextCase{"CardZero",
                 Builder::Answers,
                 {sim::AnswerUpload(0, 0, 0)},
                 1,
                 R"([{"CardID":"0000000000","RepeatFlag":"00","Version":"1.2"}])"},
        TextCase{"CardMax",
                 Builder::Answers,
                 {sim::AnswerUpload(0xFFFFFFFFFFull, 0, 0)},
                 1,
                 R"([{"CardID":"1099511627775","RepeatFlag":"00","Version":"1.2"}])"},
        TextCase{"RepeatFlagHex",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0x0A, 0)},
                 1,
                 R"([{"CardID":"0000000001","RepeatFlag":"0A","Version":"1.2"}])"},
        TextCase{"VersionTwoDigits",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, 0, 0xAB)},
                 1,
                 R"([{"CardID":"0000000001","RepeatFlag":"00","Version":"10.11"}])"},
        TextCase{"VersionFE",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, 0, 0xFE)},
                 1,
                 R"([{"CardID":"0000000001","RepeatFlag":"00","Version":"15.14"}])"},
        TextCase{"Kind254TakesWholeByte12",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, 0xFEFF0000)},
                 1,
                 "[" + kCard1 + R"(,"Type":"254","BigNum":"255"}])"},
        TextCase{"Byte11FFIsType7",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, 0xFFFFFFFF)},
                 1,
                 "[" + kCard1 +
                     R"(,"Answer":"16383","Type":"7","BigNum":"127","SmallNum":"127",)"
                     R"("IsDigit":"1"}])"},
        TextCase{"Byte111FHasNoAnswerFields",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, 0x1FFFFFFF)},
                 1,
                 "[" + kCard1 + "}]"},
        TextCase{"HandRenderedAsAnswer",
                 Builder::Answers,
                 {sim::HandUpload(1, 0, 0x00), sim::HandUpload(1, 0, 0x41)},
                 2,
                 "[" + kCard1 + "}," + kCard1 +
                     R"(,"Answer":"","Type":"2","BigNum":"4","SmallNum":"0","IsDigit":"0"}])"},
        TextCase{
            "AnswerRenderedAsHand",
            Builder::Hands,
            {sim::AnswerUpload(1, 0, Word(1, 3, 0, 0, 5)), sim::AnswerUpload(1, 0, 0x00000005)},
            2,
            "[" + kCard1 + "}," + kCard1 + R"(,"Hand":"1"}])"},
        // One invalid record is skipped like a wrong head; the others stay.
        TextCase{"InvalidRecordInTheMiddle",
                 Builder::Answers,
                 {sim::AnswerUpload(1, 0, 0), sim::AnswerUpload(2, 0, 0, 0xFF),
                  sim::AnswerUpload(3, 0, 0)},
                 2,
                 R"([{"CardID":"0000000001","RepeatFlag":"00","Version":"1.2"},)"
                 R"({"CardID":"0000000003","RepeatFlag":"00","Version":"1.2"}])"},
        TextCase{"InvalidHandRecordFirst",
                 Builder::Hands,
                 {sim::HandUpload(1, 0, 0, 0xFF), sim::HandUpload(2)},
                 1,
                 R"([{"CardID":"0000000002","RepeatFlag":"00","Version":"1.2","Hand":"1"}])"},
        TextCase{"WrongHeadInTheMiddle",
                 Builder::Hands,
                 {sim::HandUpload(1), WithHead(sim::HandUpload(2), 0xB0), sim::HandUpload(3, 0, 1)},
                 2,
                 R"([{"CardID":"0000000001","RepeatFlag":"00","Version":"1.2","Hand":"1"},)"
                 R"({"CardID":"0000000003","RepeatFlag":"00","Version":"1.2"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// The longest object: 13-digit card, two-digit version halves, all marks,
// three-digit BigNum and SmallNum -- 149 bytes plus the "]".
TEST(JsonText, LongestObjectIs149Bytes) {
    // With is_digit 0 the eight marks and their spaces take 18 bytes, while the largest digit
    // answer, 16383, takes five. The version is FE because FF would make the record invalid. The
    // word comes to 0xFFFF80FF, whose first byte isn't FE, so the bit fields apply.
    const Rendered r =
        Render(Builder::Answers,
               {sim::AnswerUpload(0xFFFFFFFFFFull, 0xFF, Word(7, 127, 127, 0, 0xFF), 0xFE)});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.text.size(), 1u + 149u + 1u);
    ExpectParses(r.text, 1);
}

// The room of a batch is what its longest records need, to the byte: a
// batch of nothing but longest objects fills it exactly.
struct LongestCase {
    const char* name;
    Builder builder;
    Bytes record;
    std::size_t object;  // its length, without the "," or "]" behind it
};

void PrintTo(const LongestCase& c, std::ostream* os) { *os << c.name; }

class LongestObjectTest : public ::testing::TestWithParam<LongestCase> {};

TEST_P(LongestObjectTest, BatchesOfItFillTheirRoomExactly) {
    const LongestCase& c = GetParam();
    EXPECT_EQ(c.builder == Builder::Answers ? QM_ToJsonLongestObject : QM_ToHandJsonLongestObject,
              c.object);
    // Several counts tell the fixed part of the room from the part per record: one longest answer
    // needs 152 bytes, two need 302 and seven 1052, which is 2 plus 150 per record.
    for (int count : {1, 2, 7}) {
        const Rendered r =
            Render(c.builder, std::vector<Bytes>(static_cast<std::size_t>(count), c.record));
        EXPECT_EQ(r.result, count);
        EXPECT_EQ(r.text.size() + 1,
                  JsonTextRoom(Function(c.builder), static_cast<std::size_t>(count)))
            << count;
        // One opening bracket, then each object with one byte behind it, a comma or the closing
        // bracket: 1 + 2 * 150 = 301 for two answers.
        EXPECT_EQ(r.text.size(), 1 + static_cast<std::size_t>(count) * (c.object + 1)) << count;
        ExpectParses(r.text, count);
    }
}

INSTANTIATE_TEST_SUITE_P(Room, LongestObjectTest,
                         ::testing::Values(
                             // 13-digit card, two-digit version halves, all eight marks, BigNum
                             // and SmallNum of three digits.
                             LongestCase{"AllMarks", Builder::Answers,
                                         sim::AnswerUpload(0xFFFFFFFFFFull, 0xFF,
                                                           Word(7, 127, 127, 0, 0xFF), 0xFE),
                                         149},
                             LongestCase{"PlainHandRaise", Builder::Hands,
                                         sim::HandUpload(0xFFFFFFFFFFull, 0xFF, 0, 0xEF), 73}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every other kind of record is shorter than the builder's longest.
TEST(JsonText, OtherRecordsStayWithinTheRoom) {
    // In this order the objects take 90, 136, 62 and 62 bytes, against 149 for the longest answer
    // and 73 for the longest hand raise.
    const std::vector<std::pair<Builder, Bytes>> records = {
        {Builder::Answers, sim::AnswerUpload(0xFFFFFFFFFFull, 0xFF, 0xFEFF0000, 0xFE)},
        {Builder::Answers,
         sim::AnswerUpload(0xFFFFFFFFFFull, 0xFF, Word(7, 127, 127, 1, 16383), 0xFE)},
        {Builder::Answers, sim::AnswerUpload(0xFFFFFFFFFFull, 0xFF, 0x1FFFFFFF, 0xFE)},
        {Builder::Hands, sim::HandUpload(0xFFFFFFFFFFull, 0xFF, 0xFF, 0xFE)},
    };
    for (const auto& [builder, record] : records) {
        const Rendered r = Render(builder, {record});
        EXPECT_EQ(r.result, 1);
        EXPECT_LT(r.text.size() + 1, JsonTextRoom(Function(builder), 1)) << r.text;
    }
}

TEST(JsonText, NoRecordsGiveTheEmptyTextAndOne) {
    for (Builder builder : {Builder::Answers, Builder::Hands}) {
        for (int count : {0, -1}) {
            // The block starts with a valid head byte, so the empty text comes from the count and
            // not from a skipped record. A batch whose records are all skipped gives [] and 0
            // instead, as in AllHeadsWrong.
            const Rendered r = Render(builder, Bytes(18, 0xB1), count);
            EXPECT_EQ(r.result, 1) << count;
            EXPECT_EQ(r.text, "") << count;
        }
    }
}

}  // namespace
