// The serial-port transport: the path a COM name is opened under, and the
// port's open and close.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/link.h"

namespace vorlanic {

namespace {

// The room of com_name, the NUL included.
constexpr std::size_t kComNameRoom = 256;
// A POSIX device path is taken as given up to this many characters.
constexpr std::size_t kDevicePathMax = 259;

bool IsComPrefix(const char* name) {
    return std::tolower(static_cast<unsigned char>(name[0])) == 'c' &&
           std::tolower(static_cast<unsigned char>(name[1])) == 'o' &&
           std::tolower(static_cast<unsigned char>(name[2])) == 'm';
}

// The number that begins after the first three characters, read as strtol
// does (leading blanks and a sign allowed; no digits give 0).
long PortNumber(const char* name) {
    if (std::strlen(name) < 3) return 0;
    return std::strtol(name + 3, nullptr, 10);
}

std::string WindowsPath(const char* name) {
    std::string path = PortNumber(name) >= 10 ? std::string("\\\\.\\") + name : std::string(name);
    return path.size() < kComNameRoom ? path : std::string();
}

std::string PosixPath(const char* name) {
    if (std::strncmp(name, "/dev/", 5) == 0)
        return std::strlen(name) <= kDevicePathMax ? std::string(name) : std::string();
    // COMn is the n-th serial port, /dev/ttyS{n-1}.  Anything else after
    // "com" names no port here: it is not looked up as a file.
    if (std::strlen(name) < 4 || !IsComPrefix(name)) return {};
    long n = 0;
    for (const char* p = name + 3; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 100000) return {};
        n = n * 10 + (*p - '0');
    }
    if (n < 1) return {};
    char path[32];
    std::snprintf(path, sizeof path, "/dev/ttyS%ld", n - 1);
    return path;
}

}  // namespace

std::string ComPortPath(const char* name, platform::SerialNaming naming) {
    if (name == nullptr) return {};
    return naming == platform::SerialNaming::Windows ? WindowsPath(name) : PosixPath(name);
}

Handle OpenComPort(const char* name) {
    const std::string com_name = ComPortPath(name, platform::NativeSerialNaming());
    if (com_name.empty()) return 0;
    return platform::SerialOpen(com_name);
}

int CloseComPort(Handle port) {
    platform::SerialClose(port);
    return 1;
}

}  // namespace vorlanic
