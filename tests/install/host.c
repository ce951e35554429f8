/* A host built against an installed tree: it sees only the installed header
 * and library, through pkg-config or the CMake package. */
#include <stdio.h>
#include <vorlanic.h>

int main(void) {
    unsigned char major = 0, minor = 0;
    if (ZREDU_GetMiddlewareVer(&major, &minor) != RES_OK) return 1;
    if (ZREDU_Init() != RES_OK) return 1;
    /* A path that names no port: the library is loaded and answers. */
    int opened = ZREDU_OpenDevice("/dev/vorlanic-install-check-no-such-port");
    ZREDU_Release();
    if (opened != ERR_FAILED) return 1;
    printf("vorlanic %d.%d from the installed tree\n", major, minor);
    return 0;
}
