// The two JSON builders over arbitrary records.  With the GBK wrong and
// right marks mapped to UTF-8, every text must parse as JSON and be exactly
// the compact text of the objects an independent decoding of the records
// gives, with nothing written outside the caller's buffer, which is exactly
// the room JsonTextRoom gives (AddressSanitizer stops a write past it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "service/service.h"

namespace {

using Json = nlohmann::ordered_json;
using Builder = int (*)(const std::uint8_t*, int, char*);

[[noreturn]] void Fail(const char* builder, const char* what, const std::string& text) {
    std::fprintf(stderr, "fuzz_json: %s: %s\n  text: %s\n", builder, what, text.c_str());
    std::abort();
}

std::string Format(const char* format, unsigned long long value) {
    char out[32];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// The object of one record, decoded from its bytes; `hand` picks the hand
// raise members.  The marks are written in UTF-8 here.
Json Decode(const std::uint8_t* r, bool hand) {
    Json o;
    unsigned long long card = 0;
    for (int i = 5; i < 10; ++i) card = (card << 8) | r[i];
    o["CardID"] = Format("%.10llu", card);
    o["RepeatFlag"] = Format("%02X", r[10]);
    o["Version"] = Format("%llu", r[15] >> 4) + "." + Format("%llu", r[15] & 0x0F);
    if (hand) {
        if (r[11] == 0) o["Hand"] = "1";
        return o;
    }
    if (r[11] == 0xFE) {
        o["Type"] = "254";
        o["BigNum"] = Format("%llu", r[12]);
        return o;
    }
    if (r[11] < 0x20) return o;
    const unsigned type = r[11] >> 5;
    const unsigned big = ((r[11] & 0x1F) << 2) | (r[12] >> 6);
    const unsigned small = ((r[12] & 0x3F) << 1) | (r[13] >> 7);
    const unsigned digit = (r[13] >> 6) & 1;
    const unsigned answer = ((r[13] & 0x3F) << 8) | r[14];
    std::string value;
    if (digit) {
        value = Format("%llu", answer);
    } else {
        static const char* const marks[8] = {"A ", "B ", "C ",      "D ",
                                             "E ", "F ", "\u00D7 ", "\u221A "};
        for (int bit = 0; bit < 8; ++bit)
            if (answer & (1u << bit)) value += marks[bit];
    }
    o["Answer"] = value;
    o["Type"] = Format("%llu", type);
    o["BigNum"] = Format("%llu", big);
    o["SmallNum"] = Format("%llu", small);
    o["IsDigit"] = Format("%llu", digit);
    return o;
}

// GBK A1 C1 (wrong) and A1 CC (right) to UTF-8; any other non-ASCII byte is
// a fault.
std::string ToUtf8(const char* builder, const std::string& gbk) {
    std::string out;
    for (std::size_t i = 0; i < gbk.size(); ++i) {
        const auto c = static_cast<unsigned char>(gbk[i]);
        if (c < 0x80) {
            if (c < 0x20) Fail(builder, "control byte in the text", gbk);
            out += gbk[i];
        } else if (c == 0xA1 && i + 1 < gbk.size() &&
                   static_cast<unsigned char>(gbk[i + 1]) == 0xC1) {
            out += "\u00D7";
            ++i;
        } else if (c == 0xA1 && i + 1 < gbk.size() &&
                   static_cast<unsigned char>(gbk[i + 1]) == 0xCC) {
            out += "\u221A";
            ++i;
        } else {
            Fail(builder, "a non-ASCII byte that is no mark", gbk);
        }
    }
    return out;
}

void Check(const char* name, Builder build, bool hand, const std::uint8_t* records, int count) {
    const std::size_t room =
        vorlanic::JsonTextRoom(build, count > 0 ? static_cast<std::size_t>(count) : 0);
    // Not zero-filled, as the delivery threads give it: the builder must
    // write its own NUL.
    std::unique_ptr<char[]> buffer(new char[room]);
    std::memset(buffer.get(), 'x', room);
    const int result = build(records, count, buffer.get());
    const char* end = static_cast<const char*>(std::memchr(buffer.get(), '\0', room));
    if (end == nullptr) Fail(name, "text not terminated inside the buffer", "");
    const std::string text(buffer.get(), static_cast<std::size_t>(end - buffer.get()));
    if (count <= 0) {
        if (result != 1 || !text.empty())
            Fail(name, "an empty batch must give 1 and no text", text);
        return;
    }
    Json expected = Json::array();
    for (int k = 0; k < count; ++k) {
        const std::uint8_t* r = records + static_cast<std::size_t>(k) * 18;
        // A wrong head or the invalid version yields no object.
        if (r[0] == 0xB1 && r[15] != 0xFF) expected.push_back(Decode(r, hand));
    }
    if (result != static_cast<int>(expected.size()))
        Fail(name, "result is not the number of objects", text);
    const std::string utf8 = ToUtf8(name, text);
    Json parsed;
    try {
        parsed = Json::parse(utf8);
    } catch (const Json::exception& e) {
        Fail(name, e.what(), text);
    }
    if (parsed != expected) Fail(name, "objects differ from the records", text);
    if (utf8 != expected.dump()) Fail(name, "text is not the compact text of its objects", text);
    // No value holds a brace, so each object runs from a "{" to the next "}".
    const std::size_t longest =
        hand ? vorlanic::QM_ToHandJsonLongestObject : vorlanic::QM_ToJsonLongestObject;
    for (std::size_t open = text.find('{'); open != std::string::npos;
         open = text.find('{', open + 1)) {
        const std::size_t close = text.find('}', open);
        if (close - open + 1 > longest)
            Fail(name, "an object is longer than its builder's longest", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int count = static_cast<int>(std::min<std::size_t>(size / 18, 64));
    // The records in a copy of exactly their size.
    std::unique_ptr<std::uint8_t[]> records(
        new std::uint8_t[static_cast<std::size_t>(count) * 18 + 1]);
    std::memcpy(records.get(), data, static_cast<std::size_t>(count) * 18);
    Check("QM_ToJson", vorlanic::QM_ToJson, false, records.get(), count);
    Check("QM_ToHandJson", vorlanic::QM_ToHandJson, true, records.get(), count);
    if (size % 18 == 17) {
        Check("QM_ToJson", vorlanic::QM_ToJson, false, records.get(), -count - 1);
        Check("QM_ToHandJson", vorlanic::QM_ToHandJson, true, records.get(), -count - 1);
    }
    return 0;
}
