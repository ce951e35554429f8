// The DLL's entry function.  It runs under the loader lock, so it does
// nothing: ZREDU_Init sets the library up and ZREDU_Release ends its threads.
#include "platform/win32/win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
