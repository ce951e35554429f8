/*
 * Turns the library's result codes and event types into text for the example programs, and reads
 * their one optional device argument. A constant table holds the name and meaning of each known
 * code, and the lookups fall back to fixed words, so an unknown number still prints. A failed open
 * joins that text with the serial path a COMn name stands for. The functions share no changing
 * state, so they can be called in any order.
 */
#include "common/results.h"

#include <cstdio>

#include "vorlanic.h"

namespace example {

namespace {

struct ResultText {
    int code;
    const char* name;
    const char* meaning;
};

// ZREDU_ERR_IN_CALLBACK is ERR_LOCK under its other name.
constexpr ResultText kResults[] = {
    {RES_OK, "RES_OK", "success"},
    {RES_NO_DEVICE, "RES_NO_DEVICE", "no open device at that number"},
    {ERR_FAILED, "ERR_FAILED", "the port could not be opened, or a write or read failed"},
    {ERR_WHITELIST_FD, "ERR_WHITELIST_FD", "the station refused the whitelist (status 0xFD)"},
    {ERR_TIMEOUT, "ERR_TIMEOUT", "no answer within the time-out"},
    {ERR_HEADER, "ERR_HEADER", "the reply does not begin with 0xB1"},
    {ERR_STATUS, "ERR_STATUS", "the station reported failure, or a wrong model or short reply"},
    {ERR_CHECKSUM, "ERR_CHECKSUM", "wrong reply checksum"},
    {ERR_HEAP, "ERR_HEAP", "out of memory"},
    {ERR_ARGUMENT, "ERR_ARGUMENT", "an argument or configuration text out of range"},
    {ERR_WAIT, "ERR_WAIT", "waiting for the reply failed"},
    {ERR_LOCK, "ERR_LOCK",
     "a lock or thread could not be made, or a call from the callback would wait for itself"},
    {ERR_UNSUPPORTED, "ERR_UNSUPPORTED", "the station does not offer this"},
};

// Linear search; the pointer leads into the constant table, so it stays valid and nobody frees it.
// Null means an unlisted code, which both callers check.
const ResultText* Find(int result) {
    for (const ResultText& r : kResults)
        if (r.code == result) return &r;
    return nullptr;
}

}  // namespace

const char* ResultName(int result) {
    const ResultText* r = Find(result);
    return r != nullptr ? r->name : "UNKNOWN";
}

const char* ResultMeaning(int result) {
    const ResultText* r = Find(result);
    return r != nullptr ? r->meaning : "a result this program does not know";
}

std::string DescribeResult(int result) {
    return std::string(ResultName(result)) + " (" + std::to_string(result) +
           "): " + ResultMeaning(result);
}

const char* EventName(int type) {
    switch (type) {
        case EVENT_ANSWERS:
            return "answers";
        case EVENT_HANDS:
            return "hands";
        case EVENT_ERROR:
            return "error";
        case EVENT_DISCONNECTED:
            return "disconnected";
        case EVENT_SIGN_IN:
            return "sign-in";
        case EVENT_SIGN_IN_TIME:
            return "sign-in with times";
        case EVENT_RAW_FRAME:
            return "raw frame";
        case EVENT_UPGRADE_PROGRESS:
            return "upgrade progress";
        default:
            return "event";
    }
}

// The examples are POSIX programs: COMn is the n-th serial port there.
std::string ComPortPath(const std::string& name) {
    if (name.size() < 4) return {};
    // Setting bit 0x20 folds case: 'C' (0x43) becomes 'c' (0x63), so "COM3" and "com3" both match.
    for (std::size_t i = 0; i < 3; ++i)
        if ((name[i] | 0x20) != "com"[i]) return {};
    long n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        // The bound is tested before the multiplication, so n ends at 1000009 at most and cannot
        // overflow a long.
        if (name[i] < '0' || name[i] > '9' || n > 100000) return {};
        n = n * 10 + (name[i] - '0');
    }
    // COM numbers start at 1, device paths at 0: COM0 gives an empty path, COM3 gives /dev/ttyS2.
    if (n < 1) return {};
    return "/dev/ttyS" + std::to_string(n - 1);
}

std::string OpenFailure(const std::string& name, int result) {
    const std::string path = ComPortPath(name);
    return "opening " + name + (path.empty() ? "" : " (" + path + ")") +
           " failed: " + DescribeResult(result);
}

int WrongArgument(const char* program, const std::string& what, const char* usage) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    std::fputs(usage, stderr);
    return 2;
}

// True means carry on, with status untouched; false means exit with status. The first argument
// that settles the matter ends the scan. Without a DEVICE, named is false and device keeps the
// caller's value.
bool ReadDeviceArgument(const char* program, int argc, char** argv, const char* usage, bool& named,
                        std::string& device, int& status) {
    named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            status = 0;
            return false;
        }
        // A lone "-" counts as an option, while an empty argument passes as a device name.
        if (!arg.empty() && arg[0] == '-') {
            status = WrongArgument(program, "unknown option '" + arg + "'", usage);
            return false;
        }
        if (named) {
            status = WrongArgument(program, "one DEVICE only, '" + arg + "' is a second", usage);
            return false;
        }
        named = true;
        device = arg;
    }
    return true;
}

}  // namespace example
