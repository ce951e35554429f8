// What the examples print about results and names: a host's own helpers,
// written against the public header alone.
#pragma once

#include <string>

namespace example {

// The constant's name in vorlanic.h ("ERR_TIMEOUT"), or "UNKNOWN".
const char* ResultName(int result);
// What it means, in a few words.
const char* ResultMeaning(int result);
// "ERR_TIMEOUT (-3): no answer within the time-out"
std::string DescribeResult(int result);

// A short name for an event type of vorlanic.h ("answers", "hands", ...).
const char* EventName(int type);

// The serial port a COMn name stands for on this system (COM3 is
// /dev/ttyS2), or an empty text when the name is not of that form.
std::string ComPortPath(const std::string& name);
// "opening COM3 (/dev/ttyS2) failed: ERR_FAILED (-1): ..."
std::string OpenFailure(const std::string& name, int result);

}  // namespace example
