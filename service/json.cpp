// The JSON texts of answer and hand-raise batches.
//
// A batch of 18-byte records becomes one array text, one object per record,
// every value a string.  No value can hold a quote or a backslash, so nothing
// is escaped; the only non-ASCII bytes are the two GBK marks of mark answers.
// The builders are pure: they read their records and write the caller's
// buffer at its running end, never testing room.  The room a batch needs is
// known beforehand: each builder's longest object is worked out below from
// the very keys it writes and the longest value of each member, and
// JsonTextRoom gives the bytes of a whole batch from it.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "service/service.h"

namespace vorlanic {
namespace {

// Offsets inside a record.
constexpr int kHead = 0;
constexpr int kCard = 5;
constexpr int kRepeat = 10;
constexpr int kWord = 11;
constexpr int kVersion = 15;

// The version byte of a record the station marks invalid.
constexpr std::uint8_t kInvalidVersion = 0xFF;

// The marks of answer bits 0 to 7; bits 6 and 7 are the GBK wrong and right
// marks.  Each ends with its space.
constexpr const char* kMarks[8] = {"A ", "B ", "C ", "D ", "E ", "F ", "\xA1\xC1 ", "\xA1\xCC "};

// The keys, in the order the objects carry them.
constexpr char kCardIdKey[] = "CardID";
constexpr char kRepeatKey[] = "RepeatFlag";
constexpr char kVersionKey[] = "Version";
constexpr char kAnswerKey[] = "Answer";
constexpr char kTypeKey[] = "Type";
constexpr char kBigNumKey[] = "BigNum";
constexpr char kSmallNumKey[] = "SmallNum";
constexpr char kIsDigitKey[] = "IsDigit";
constexpr char kHandKey[] = "Hand";
// The fixed values.
constexpr char kType254[] = "254";
constexpr char kHandValue[] = "1";

// The largest number each field can hold.
constexpr unsigned long long kCardMax = (1ull << 40) - 1;  // five bytes
constexpr unsigned kNibbleMax = 0x0F;                      // each half of the version
constexpr unsigned kTypeMax = 0x07;                        // 3 bits
constexpr unsigned kSevenBitMax = 0x7F;                    // BigNum, SmallNum
constexpr unsigned kAnswerMax = 0x3FFF;                    // 14 bits
constexpr unsigned kByteMax = 0xFF;                        // BigNum of the kind 254
constexpr int kCardMinDigits = 10;

// The running end of the text.
class Text {
public:
    explicit Text(char* start) : end_(start) {}

    void Put(const char* s) {
        while (*s != '\0') *end_++ = *s++;
    }
    void Put(char c) { *end_++ = c; }
    // Decimal, at least `min_digits` digits with leading zeros.
    void PutNumber(unsigned long long value, int min_digits = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n < min_digits) digits[n++] = '0';
        while (n > 0) *end_++ = digits[--n];
    }
    void PutHex2(std::uint8_t value) {
        constexpr char kHex[] = "0123456789ABCDEF";
        *end_++ = kHex[value >> 4];
        *end_++ = kHex[value & 0x0F];
    }
    // "key":" -- the value follows, then Close().
    void Open(const char* key) {
        Put('"');
        Put(key);
        Put("\":\"");
    }
    void Close() { Put('"'); }
    void Member(const char* key, unsigned long long value) {
        Open(key);
        PutNumber(value);
        Close();
    }
    void Member(const char* key, const char* value) {
        Open(key);
        Put(value);
        Close();
    }
    // Replaces the byte written last (the "," behind the last object).
    void Replace(char c) { end_[-1] = c; }
    void Terminate() { *end_ = '\0'; }

private:
    char* end_;
};

// The members every object begins with: CardID, RepeatFlag, Version.
void PutCommonMembers(Text& text, const std::uint8_t* record) {
    text.Open(kCardIdKey);
    text.PutNumber(GetCardNumber(record + kCard), kCardMinDigits);
    text.Close();
    text.Put(',');
    text.Open(kRepeatKey);
    text.PutHex2(record[kRepeat]);
    text.Close();
    text.Put(',');
    text.Open(kVersionKey);
    text.PutNumber(record[kVersion] >> 4);
    text.Put('.');
    text.PutNumber(record[kVersion] & 0x0F);
    text.Close();
}

// The answer members, by byte 11: the kind 254, none, or all five fields of
// the answer word.
void PutAnswerMembers(Text& text, const std::uint8_t* record) {
    const std::uint8_t first = record[kWord];
    if (first == 0xFE) {
        text.Put(',');
        text.Member(kTypeKey, kType254);
        text.Put(',');
        text.Member(kBigNumKey, record[kWord + 1]);
        return;
    }
    if (first < 0x20) return;  // no question type: no answer fields

    const std::uint32_t word = (std::uint32_t{record[kWord]} << 24) |
                               (std::uint32_t{record[kWord + 1]} << 16) |
                               (std::uint32_t{record[kWord + 2]} << 8) | record[kWord + 3];
    const unsigned type = (word >> 29) & 0x07;
    const unsigned big = (word >> 22) & 0x7F;
    const unsigned small = (word >> 15) & 0x7F;
    const unsigned is_digit = (word >> 14) & 0x01;
    const unsigned answer = word & 0x3FFF;

    text.Put(',');
    text.Open(kAnswerKey);
    if (is_digit != 0) {
        text.PutNumber(answer);
    } else {
        for (unsigned bit = 0; bit < 8; ++bit)  // bits 8 to 13 carry no mark
            if ((answer & (1u << bit)) != 0) text.Put(kMarks[bit]);
    }
    text.Close();
    text.Put(',');
    text.Member(kTypeKey, type);
    text.Put(',');
    text.Member(kBigNumKey, big);
    text.Put(',');
    text.Member(kSmallNumKey, small);
    text.Put(',');
    text.Member(kIsDigitKey, is_digit);
}

void PutHandMembers(Text& text, const std::uint8_t* record) {
    if (record[kWord] != 0) return;  // a marked raise carries no Hand member
    text.Put(',');
    text.Member(kHandKey, kHandValue);
}

// A record that yields no object leaves this line for the log.
void TraceLostRecord(const char* builder, int line) {
    char text[1024];
    // The semicolon is the GBK full-width one.
    std::snprintf(text, sizeof text, "%s function, in %s file, %d line\xA3\xBB++++ lost dataPakge",
                  builder, "Brisquard", line);
    WriteLog(text);
}

// ----------------------------------------------------- the longest objects

constexpr std::size_t DecimalDigits(unsigned long long value, std::size_t at_least = 1) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return std::max(digits, at_least);
}

// "key":"value" with the longest value the member can have.
constexpr std::size_t MemberBytes(std::string_view key, std::size_t longest_value) {
    return key.size() + longest_value + 5;
}

// "{", the members with a "," between each two, "}".
template <std::size_t N>
constexpr std::size_t ObjectBytes(const std::size_t (&members)[N]) {
    std::size_t bytes = 2 + (N - 1);
    for (std::size_t member : members) bytes += member;
    return bytes;
}

constexpr std::size_t kCardIdBytes =
    MemberBytes(kCardIdKey, DecimalDigits(kCardMax, kCardMinDigits));
constexpr std::size_t kRepeatBytes = MemberBytes(kRepeatKey, 2);
constexpr std::size_t kVersionBytes = MemberBytes(kVersionKey, 2 * DecimalDigits(kNibbleMax) + 1);

constexpr std::size_t LongestAnswerValue() {
    std::size_t marks = 0;
    for (const char* mark : kMarks) marks += std::string_view(mark).size();
    return std::max(marks, DecimalDigits(kAnswerMax));
}

constexpr std::size_t kAllFieldsObject = ObjectBytes(
    {kCardIdBytes, kRepeatBytes, kVersionBytes, MemberBytes(kAnswerKey, LongestAnswerValue()),
     MemberBytes(kTypeKey, DecimalDigits(kTypeMax)),
     MemberBytes(kBigNumKey, DecimalDigits(kSevenBitMax)),
     MemberBytes(kSmallNumKey, DecimalDigits(kSevenBitMax)), MemberBytes(kIsDigitKey, 1)});
constexpr std::size_t kKind254Object =
    ObjectBytes({kCardIdBytes, kRepeatBytes, kVersionBytes,
                 MemberBytes(kTypeKey, std::string_view(kType254).size()),
                 MemberBytes(kBigNumKey, DecimalDigits(kByteMax))});
constexpr std::size_t kHandObject =
    ObjectBytes({kCardIdBytes, kRepeatBytes, kVersionBytes,
                 MemberBytes(kHandKey, std::string_view(kHandValue).size())});

using MemberWriter = void (*)(Text&, const std::uint8_t*);

int BuildArray(const char* builder, MemberWriter members, const std::uint8_t* records, int count,
               char* out) {
    if (count <= 0) {
        out[0] = '\0';
        return 1;
    }
    Text text(out);
    text.Put('[');
    int written = 0;
    for (int k = 0; k < count; ++k) {
        const std::uint8_t* record = records + static_cast<std::size_t>(k) * AnswerRecordSize;
        // A record with a wrong head or the invalid version yields no object;
        // the rest of the batch is still rendered.
        if (record[kHead] != ReplyHeader || record[kVersion] == kInvalidVersion) {
            TraceLostRecord(builder, __LINE__);
            continue;
        }
        text.Put('{');
        PutCommonMembers(text, record);
        members(text, record);
        text.Put("},");
        ++written;
    }
    if (written == 0)
        text.Put(']');
    else
        text.Replace(']');
    text.Terminate();
    return written;
}

}  // namespace

const std::size_t QM_ToJsonLongestObject = std::max(kAllFieldsObject, kKind254Object);
const std::size_t QM_ToHandJsonLongestObject = kHandObject;

std::size_t JsonTextRoom(JsonBuilder builder, std::size_t count) {
    if (count == 0) return 1;  // the empty text
    const std::size_t longest =
        builder == QM_ToHandJson ? QM_ToHandJsonLongestObject : QM_ToJsonLongestObject;
    // "[", every object with the "," or "]" behind it, the NUL.
    return 1 + count * (longest + 1) + 1;
}

int QM_ToJson(const std::uint8_t* records, int count, char* text) {
    return BuildArray(__func__, PutAnswerMembers, records, count, text);
}

int QM_ToHandJson(const std::uint8_t* records, int count, char* text) {
    return BuildArray(__func__, PutHandMembers, records, count, text);
}

}  // namespace vorlanic
