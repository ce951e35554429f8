// A host that leaves without ZREDU_Release: it opens the station on the
// serial port it is given, sets the library to work, and then exits or
// unloads the library the way the mode names.  The test that runs it checks
// that the process ends normally.
//
//   exit_host open-exit       <port>            open, start answers, exit
//   exit_host open-close-exit <port>            open, close, exit
//   exit_host signin-exit     <port>            open, start a sign-in, exit
//   exit_host dlclose-exit    <port> <library>  dlopen, open, dlclose, exit
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorlanic.h"

namespace {

void ZREDU_CDECL OnEvent(int, int, int, const char*) {}

int Fail(const char* what, int result) {
    std::fprintf(stderr, "%s: %d\n", what, result);
    return 2;
}

int Unload(const char* port, const char* library) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Fail(dlerror(), 0);
    using Init = int(ZREDU_STDCALL*)();
    using Open = int(ZREDU_STDCALL*)(const char*);
    using SetCallback = int(ZREDU_STDCALL*)(EventCallback);
    auto init = reinterpret_cast<Init>(dlsym(handle, "ZREDU_Init"));
    auto open = reinterpret_cast<Open>(dlsym(handle, "ZREDU_OpenDevice"));
    auto set_callback = reinterpret_cast<SetCallback>(dlsym(handle, "ZREDU_SetCallbackAddr"));
    if (init == nullptr || open == nullptr || set_callback == nullptr)
        return Fail("missing export", 0);
    set_callback(OnEvent);
    init();
    const int opened = open(port);
    if (opened != RES_OK) return Fail("open", opened);
    if (dlclose(handle) != 0) return Fail(dlerror(), 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Fail("usage: exit_host <mode> <port> [library]", 0);
    const char* mode = argv[1];
    const char* port = argv[2];
    if (std::strcmp(mode, "dlclose-exit") == 0) return argc > 3 ? Unload(port, argv[3]) : 2;

    ZREDU_SetCallbackAddr(OnEvent);
    ZREDU_Init();
    const int opened = ZREDU_OpenDevice(port);
    if (opened != RES_OK) return Fail("open", opened);
    if (std::strcmp(mode, "open-exit") == 0) {
        const int set = ZREDU_SetWorkMode(1, 1, "2", 1000);
        if (set != RES_OK) return Fail("work mode", set);
        const int started = ZREDU_Start(1);
        if (started != RES_OK) return Fail("start", started);
    } else if (std::strcmp(mode, "open-close-exit") == 0) {
        const int closed = ZREDU_CloseDevice(1);
        if (closed != RES_OK) return Fail("close", closed);
    } else if (std::strcmp(mode, "signin-exit") == 0) {
        const int signing = ZREDU_SignInWithTimeStamp(1, 1000);
        if (signing != RES_OK) return Fail("sign-in", signing);
    } else {
        return Fail("unknown mode", 0);
    }
    // Leave with every library thread still running (or just told to end).
    std::exit(0);
}
