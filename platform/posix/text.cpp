// Text conversions: the 8-bit code page is UTF-8 here.
#include "platform/text.h"

#include <cstdint>

namespace platform {

// Converts up to `units` units or the first NUL, whichever comes first, and gives either the whole
// text or an empty string with false.
bool Utf16ToNarrow(const char16_t* text, std::size_t units, char* out, std::size_t room) {
    // Without room for even the NUL, `out` is left untouched.
    if (room == 0) return false;
    std::size_t used = 0;
    auto put = [&](std::uint32_t byte) {
        // With room 4, three bytes are accepted and the fourth is refused.
        if (used + 1 >= room) return false;  // keep one byte for the NUL
        out[used++] = static_cast<char>(byte);
        return true;
    };
    bool fits = true;
    for (std::size_t i = 0; fits && i < units && text[i] != 0; ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; ++i consumes the low
            // half so that it is not read again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';  // a lone surrogate has no character to show
        }
        if (c < 0x80) {
            fits = put(c);
        } else if (c < 0x800) {
            fits = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            fits = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
        } else {
            fits = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
                   put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
        }
    }
    if (!fits) {
        // Some bytes, perhaps part of a character, are already in `out`; emptying it hides the cut
        // text.
        out[0] = '\0';
        return false;
    }
    out[used] = '\0';
    return true;
}

}  // namespace platform
