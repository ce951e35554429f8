// Text conversions: the 8-bit code page is the system's ANSI code page.
#include "platform/text.h"

#include "platform/win32/win32.h"

namespace platform {

bool Utf16ToNarrow(const char16_t* text, std::size_t units, char* out, std::size_t room) {
    if (room == 0) return false;
    out[0] = '\0';
    std::size_t length = 0;
    while (length < units && text[length] != 0) ++length;
    if (length == 0) return true;
    // One byte stays free for the NUL; a text that does not fit gives 0.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text),
                                        static_cast<int>(length), out, static_cast<int>(room - 1),
                                        nullptr, nullptr);
    if (n <= 0) {
        out[0] = '\0';
        return false;
    }
    out[n] = '\0';
    return true;
}

}  // namespace platform
