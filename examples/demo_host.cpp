// A small host program: initialise the library and print its version.
#include <cstdio>

#include "vorlanic.h"

int main() {
    if (ZREDU_Init() != RES_OK) {
        std::puts("initialisation failed");
        return 1;
    }
    unsigned char major = 0, minor = 0;
    ZREDU_GetMiddlewareVer(&major, &minor);
    std::printf("library version %d.%d\n", major, minor);
    return 0;
}
