// Text conversions between the host's 8-bit code page and UTF-16.
#pragma once

#include <cstddef>

namespace platform {

// Converts a UTF-16 text into the 8-bit code page the host's texts use (the
// ANSI code page on Windows, UTF-8 elsewhere) and NUL-terminates it.
//
// `text` holds at most `units` UTF-16 units and ends at its first NUL, or
// after `units` units when it has none.  `out` has room for `room` bytes,
// the NUL included.  Characters the code page cannot show become its
// default character.  false when the converted text and its NUL do not fit
// or `room` is 0; `out` then holds the empty text if it has any room.
bool Utf16ToNarrow(const char16_t* text, std::size_t units, char* out, std::size_t room);

}  // namespace platform
