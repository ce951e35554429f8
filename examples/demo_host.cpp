// A small host program: initialise the library, print its version and the
// HID base stations it finds.
#include <cstdio>
#include <vector>

#include "vorlanic.h"

int main() {
    if (ZREDU_Init() != RES_OK) {
        std::puts("initialisation failed");
        return 1;
    }
    unsigned char major = 0, minor = 0;
    ZREDU_GetMiddlewareVer(&major, &minor);
    std::printf("library version %d.%d\n", major, minor);

    // The list can hold 256 names of 259 characters: the host gives room for all.
    std::vector<char> list(66560);
    const int found = ZREDU_EnumDevices(list.data());
    std::printf("HID base stations: %d%s%s\n", found, found > 0 ? ": " : "", list.data());
    return 0;
}
