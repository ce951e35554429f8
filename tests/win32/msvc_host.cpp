// A host program built as a Microsoft compiler builds one: compiled for the
// Microsoft ABI (clang --target=i686-pc-windows-msvc) against the public
// header and linked with lld-link against the import library vorlanic.lib,
// so every call below goes through an import the .lib resolved: the plain
// exports under their stdcall (_ZREDU_Init@0) and cdecl (_ZREDU_About)
// names, the seven C++ ones under their decorated names.  It takes the
// address of every export, so none can be missing from the .lib.
//
// No C runtime: the few KERNEL32 functions it needs are declared here, and
// it starts at HostMain.  It drives station 1 on the COM port named by
// VORLANIC_LIBRARY_COM, with the simulated station of `dll_host serve` on
// the other port, and checks what every call returns; the station checks
// the frames the calls sent.  Exit status 0: passed; 1: failed.
#include "vorlanic.h"

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long count,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* value,
                                                                      unsigned long size);
}

namespace {

constexpr unsigned long kStdOutput = static_cast<unsigned long>(-11);

int Failures = 0;

unsigned long Length(const char* text) {
    unsigned long n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

void Print(const char* text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(kStdOutput), text, Length(text), &written, nullptr);
}

void PrintNumber(int value) {
    char digits[12];
    int n = 0;
    unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : value;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char text[14];
    int at = 0;
    if (value < 0) text[at++] = '-';
    while (n > 0) text[at++] = digits[--n];
    text[at] = '\0';
    Print(text);
}

void Expect(const char* call, int got, int want) {
    if (got == want) return;
    ++Failures;
    Print("FAILED: ");
    Print(call);
    Print(" returned ");
    PrintNumber(got);
    Print(", expected ");
    PrintNumber(want);
    Print("\n");
}

void Check(bool ok, const char* what) {
    if (ok) return;
    ++Failures;
    Print("FAILED: ");
    Print(what);
    Print("\n");
}

bool Contains(const char* text, const char* part) {
    for (; *text != '\0'; ++text) {
        unsigned long i = 0;
        while (part[i] != '\0' && text[i] == part[i]) ++i;
        if (part[i] == '\0') return true;
    }
    return false;
}

bool SameBytes(const char* a, const char* b, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The address of every export the library defines, each resolved through
// vorlanic.lib and bound by the loader.
const void* const EveryExport[] = {
#include "every_export.inc"
};

// Answer type 2 first, as mode 1 reads it; room for the nine of mode 3.
const int types[9] = {2, 0, 0, 0, 0, 0, 0, 0, 0};

// Set by the callback, on a library thread.
int AnswerSeen = 0;

void ZREDU_CDECL OnEvent(int device, int type, int length, const char* data) {
    (void)length;
    if (device == 1 && type == EVENT_ANSWERS && data != nullptr && Contains(data, "0001234567"))
        __atomic_store_n(&AnswerSeen, 1, __ATOMIC_RELEASE);
}

bool WaitForAnswer(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (__atomic_load_n(&AnswerSeen, __ATOMIC_ACQUIRE) != 0) return true;
        Sleep(10);
    }
    return false;
}

int Run() {
    char port[32];
    const unsigned long got = GetEnvironmentVariableA("VORLANIC_LIBRARY_COM", port, sizeof port);
    if (got == 0 || got >= sizeof port) {
        Print("FAILED: VORLANIC_LIBRARY_COM is not set\n");
        return 1;
    }

    int bound = 0;
    for (const void* address : EveryExport) bound += address != nullptr ? 1 : 0;
    Expect("exports bound through vorlanic.lib", bound,
           static_cast<int>(sizeof EveryExport / sizeof EveryExport[0]));

    unsigned char major = 0, minor = 0;
    Expect("ZREDU_GetMiddlewareVer", ZREDU_GetMiddlewareVer(&major, &minor), RES_OK);
    Check(major == 1 && minor == 2, "the middleware version is not 1.2");
    Expect("ZREDU_Init", ZREDU_Init(), RES_OK);
    Expect("ZREDU_SetCallbackAddr", ZREDU_SetCallbackAddr(&OnEvent), RES_OK);
    Expect("ZREDU_OpenDevice", ZREDU_OpenDevice(port), RES_OK);
    if (Failures != 0) return 1;
    Expect("ZREDU_GetFirmwareVer", ZREDU_GetFirmwareVer(1, &major, &minor), RES_OK);
    Check(major == 3 && minor == 7, "the firmware version is not 3.7");
    // cdecl: the text comes back without a terminator.
    char about[16];
    for (char& c : about) c = '#';
    Expect("ZREDU_About", ZREDU_About(1, about, 11, 1000), RES_OK);
    Check(SameBytes(about, "CLASSROOM-7#", 12), "the about text is not CLASSROOM-7");

    // The seven with C++ linkage, each with arguments the result or the
    // station's record depends on.
    Expect("ZREDU_HeartBeat", ZREDU_HeartBeat(1, 1000), RES_OK);
    Expect("ZREDU_HeartBeat(2)", ZREDU_HeartBeat(2, 1000), RES_NO_DEVICE);
    Expect("ZREDU_AttStart", ZREDU_AttStart(1, "1234567", 1000), RES_OK);
    Expect("ZREDU_AttClose", ZREDU_AttClose(1, "7654321", 1000), RES_OK);
    Expect("ZREDU_AnswerStart(mode 4)", ZREDU_AnswerStart(1, 4, types, 1, 1000), ERR_ARGUMENT);
    Expect("ZREDU_AnswerStart(null types)", ZREDU_AnswerStart(1, 1, nullptr, 1, 1000),
           ERR_ARGUMENT);
    Expect("ZREDU_AnswerStart", ZREDU_AnswerStart(1, 1, types, 1, 1000), RES_OK);
    Check(WaitForAnswer(5000), "no answer event with card 0001234567");
    Expect("ZREDU_AnswerStop", ZREDU_AnswerStop(1, 1000), RES_OK);
    // With the receive thread stopped no reply is read; started again, it is.
    Expect("ZREDU_StopRecvData", ZREDU_StopRecvData(1), RES_OK);
    Expect("ZREDU_HeartBeat(no receive thread)", ZREDU_HeartBeat(1, 300), ERR_TIMEOUT);
    Expect("ZREDU_StartRecvData", ZREDU_StartRecvData(1), RES_OK);
    Expect("ZREDU_HeartBeat(receive thread again)", ZREDU_HeartBeat(1, 1000), RES_OK);
    Expect("ZREDU_StartRecvData(2)", ZREDU_StartRecvData(2), RES_NO_DEVICE);
    Expect("ZREDU_StopRecvData(2)", ZREDU_StopRecvData(2), RES_NO_DEVICE);

    Expect("ZREDU_CloseDevice", ZREDU_CloseDevice(1), RES_OK);
    Expect("ZREDU_CloseDevice(again)", ZREDU_CloseDevice(1), RES_NO_DEVICE);
    Expect("ZREDU_Release", ZREDU_Release(), RES_OK);
    if (Failures == 0) Print("a Microsoft-ABI host called every export through vorlanic.lib\n");
    return Failures == 0 ? 0 : 1;
}

}  // namespace

extern "C" void HostMain() { ExitProcess(static_cast<unsigned int>(Run())); }
