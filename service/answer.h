// Answer collection: the fields of the configuration texts, the number
// reading rules, the checks of question types against a capability block,
// and the frames of the answer and radio-test commands.  Pure functions, so
// they can be tested without a station.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlanic {

// The non-empty fields of `text` between occurrences of `delimiter`, in
// order: "10,,1" -> {"10", "1"}; ",7," -> {"7"}; "" and ",," -> {}.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter);

// The number at the front of `field`: leading white space, an optional sign,
// decimal digits up to the first other character.  No digits read as 0; a
// value beyond the int range reads as the nearest limit.
int ReadNumber(std::string_view field);

// A mode-3 entry: as ReadNumber, but a field that does not begin with a
// number, or whose number lies outside the int range, gives no value (its
// table entry stays 0).
std::optional<int> ReadEntry(std::string_view field);

// Question type `type` (0..4) allowed by capability byte `mode_byte` of mode
// 1 or 2: bits 0x40, 0x20, 0x10, 0x08, 0x01.  Any other type fails.
bool QuestionTypeAllowed(std::uint8_t mode_byte, int type);

// A mode-3 entry (type * 64 + count, 0..255) allowed by capability byte 10:
// its type 0..3 needs bit 0x40, 0x20, 0x10, 0x08.  Entries below 0 or above
// 255 fail.
bool EntryAllowed(std::uint8_t mode3_byte, int entry);

// The capability byte of answer mode 1, 2 or 3 (2, 6, 10); -1 for others.
int ModeByte(int mode);

// ------------------------------------------------------------------ frames
// Request frames with the last byte left free for the writer's checksum.
// Numbers go out as the low byte of the int that holds them.

// Modes 1 and 2: A1 FF 06 80 00 mode count type ck.
std::array<std::uint8_t, 9> AnswerStartFrame(int mode, int count, int type);
// Mode 3, stored configuration: A1 FF 0F 80 00 03 count entries[0..9] ck.
std::array<std::uint8_t, 18> AnswerStartFrame3(int count, const int (&entries)[10]);
// Mode 3, caller's configuration: A1 FF 09 80 00 03, then five bytes of two
// 4-bit values each (count, types[0]), (types[1], types[2]) ... (types[7],
// types[8]), the first in the high half; then ck.
std::array<std::uint8_t, 12> PackedAnswerStartFrame3(int count, const int* types);
// A1 FF 03 81 00 ck.
std::array<std::uint8_t, 6> AnswerStopFrame();
// A1 FF 05 83 00 start value ck.
std::array<std::uint8_t, 8> AutoTestFrame(int start, int value);
// A1 FF 04 84 00 start ck.
std::array<std::uint8_t, 7> ConcurrentTestFrame(int start);

}  // namespace vorlanic
