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

// A wrong command line: "PROGRAM: WHAT", then the usage, on standard error.
// The exit status for it, 2.
int WrongArgument(const char* program, const std::string& what, const char* usage);

// The command line "[DEVICE]" (or --help): true with `named` and `device`
// set when the program goes on; false with `status`, the exit status (0 after
// the usage asked for, 2 after a wrong argument, which is named first).
bool ReadDeviceArgument(const char* program, int argc, char** argv, const char* usage, bool& named,
                        std::string& device, int& status);

}  // namespace example
