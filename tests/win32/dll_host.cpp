// A host program as a Windows customer writes one: it loads vorlanic.dll at
// run time, finds every export by the exact name a host uses, and calls it
// through a pointer of the type the public header declares.
//
//   dll_host exports <vorlanic.dll> <exports.txt>
//       Looks up every export the library defines (the list of the Linux
//       build, whose C++ names map to the Microsoft names below) and calls
//       each harmlessly, checking the stack pointer around the call: on i386
//       a caller and callee that disagree on the calling convention leave
//       it moved.  Also: without the bridge libraries nothing is listed and
//       a HID name does not open.
//   dll_host drive <vorlanic.dll>
//       Drives one simulated base station over a COM port pair (run under
//       with_com_pair.sh): open, firmware version, work mode, start, an
//       answer and a hand-raise as JSON, stop, close, release.
//   dll_host exit-open | exit-closed | unload-open <vorlanic.dll>
//       Opens the station the same way and leaves without ZREDU_Release:
//       exits with answer collection running, exits after closing the
//       station, or calls FreeLibrary with collection running (the DLL must
//       stay mapped and keep serving the station) and then exits.  The
//       process must end with this program's own status.
//   dll_host serve <host.exe>
//       Runs the simulated station (as drive has it, with an about text)
//       on the station's COM port while <host.exe> drives it over the
//       library's port, then checks the host's status and the frames sent.
//
// Exit status 0: passed; 1: failed; 77: the library does not define yet
// what the drive needs.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/win32/win32.h"
#include "sim/sim_station.h"
#include "sim_com.h"
#include "vorlanic.h"

namespace {

constexpr int kSkipped = 77;
int Failures = 0;

void Fail(const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    ++Failures;
}

// ------------------------------------------------- calling-convention probe

struct Outcome {
    long shift;  // stack pointer after the call minus before; 0 when they agree
    int result;
};

// Built without optimisation and with outgoing arguments stored, not
// pushed (see CMakeLists.txt), so the stack pointer is the same before and
// after a call whose convention matches.  It is put back at once after the
// call, so that a wrong convention is reported, not crashed on.
template <class Fn, class... Args>
__attribute__((noinline)) Outcome CallAndMeasure(Fn fn, Args... args) {
    std::uintptr_t before, after;
    asm volatile("movl %%esp, %0" : "=r"(before)::"memory");
    const int result = fn(args...);
    asm volatile("movl %%esp, %0\n\tmovl %1, %%esp" : "=&r"(after) : "r"(before) : "memory");
    return Outcome{static_cast<long>(after) - static_cast<long>(before), result};
}

template <class Fn>
Fn As(FARPROC address) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
}

extern "C" int __cdecl CdeclOfThree(int a, int b, int c) { return a + b + c; }
extern "C" int __stdcall StdcallOfThree(int a, int b, int c) { return a + b + c; }

// The probe must see a wrong convention, or its silence proves nothing.
bool ProbeSeesWrongConventions() {
    using Std = int(__stdcall*)(int, int, int);
    using Cdecl = int(__cdecl*)(int, int, int);
    volatile std::uintptr_t cdecl_fn = reinterpret_cast<std::uintptr_t>(&CdeclOfThree);
    volatile std::uintptr_t std_fn = reinterpret_cast<std::uintptr_t>(&StdcallOfThree);
    const Outcome right_c = CallAndMeasure(reinterpret_cast<Cdecl>(cdecl_fn), 1, 2, 3);
    const Outcome right_s = CallAndMeasure(reinterpret_cast<Std>(std_fn), 1, 2, 3);
    const Outcome wrong_c = CallAndMeasure(reinterpret_cast<Std>(cdecl_fn), 1, 2, 3);
    const Outcome wrong_s = CallAndMeasure(reinterpret_cast<Cdecl>(std_fn), 1, 2, 3);
    return right_c.shift == 0 && right_s.shift == 0 && wrong_c.shift == -12 &&
           wrong_s.shift == 12 && right_c.result == 6 && right_s.result == 6;
}

// ------------------------------------------------------------- the exports

// Room for whatever an export may write through a pointer argument.
struct Scratch {
    char list[66560];
    char text[256];
    unsigned char major, minor;
    DeviceStatus status;
    int id;
    unsigned long long cards[200];
    unsigned char image[16];
    int types[10] = {1};
};

constexpr int kAnyResult = 0x7FFFFFFF;

struct Export {
    const char* windows_name;  // the name in the DLL
    const char* linux_name;    // the name in exports.txt
    int expect;                // the result of the harmless call
    std::function<Outcome(FARPROC, Scratch&)> probe;
};

// Device 0 is never open: every device function returns RES_NO_DEVICE
// without touching a station.  The names of the C++ seven are those a
// Microsoft compiler gives the header's declarations.
#define PLAIN(name, expect, ...)                                \
    Export {                                                    \
#name, #name, expect, [](FARPROC p, Scratch& s) {             \
            (void)s;                                                  \
            return CallAndMeasure(As<decltype(&::name)>(p) __VA_OPT__(, ) __VA_ARGS__); \
        } \
    }
#define DECORATED(name, windows, linux, expect, ...)                                    \
    Export {                                                                            \
        windows, linux, expect, [](FARPROC p, Scratch& s) {                             \
            (void)s;                                                                    \
            return CallAndMeasure(As<decltype(&::name)>(p) __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                               \
    }

// In call order: Init first, Release last.
std::vector<Export> AllExports() {
    return {
        PLAIN(ZREDU_Init, RES_OK),
        PLAIN(ZREDU_SetCallbackAddr, RES_OK, static_cast<EventCallback>(nullptr)),
        PLAIN(ZREDU_GetMiddlewareVer, RES_OK, &s.major, &s.minor),
        PLAIN(ZREDU_EnumDevices, 0, s.list),
        PLAIN(ZREDU_OpenDevice, ERR_FAILED, "\\\\?\\hid#vid_1a86&pid_e010#not-attached"),
        PLAIN(ZREDU_CloseDevice, RES_NO_DEVICE, 0),
        PLAIN(ZREDU_GetFirmwareVer, RES_NO_DEVICE, 0, &s.major, &s.minor),
        PLAIN(ZREDU_GetDeviceStatus, kAnyResult, 0, &s.status, 0u),
        PLAIN(ZREDU_About, RES_NO_DEVICE, 0, s.text, 16, 0u),
        PLAIN(ZREDU_SetWorkMode, RES_NO_DEVICE, 0, 1, "2", 0u),
        PLAIN(ZREDU_Start, RES_NO_DEVICE, 0),
        PLAIN(ZREDU_Stop, RES_NO_DEVICE, 0),
        PLAIN(ZREDU_UpdateTime, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_Reset, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_SetReaderID, RES_NO_DEVICE, 0, 1, 0u),
        PLAIN(ZREDU_QueryReaderID, RES_NO_DEVICE, 0, &s.id, 0u),
        PLAIN(ZREDU_Encrypt, RES_NO_DEVICE, 0, static_cast<char>(0), 0u),
        PLAIN(ZREDU_UnlockRegister, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_AutoTest, RES_NO_DEVICE, 0, 1, 1, 0u),
        PLAIN(ZREDU_ConcurrentTest, RES_NO_DEVICE, 0, 1, 0u),
        PLAIN(ZREDU_CarrierTest, RES_NO_DEVICE, 0, 1, 0u),
        PLAIN(ZREDU_Att_All_Start, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_Att_All_Close, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_Att_All_Init, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_SignIn, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_SignInWithTimeStamp, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_SignInClose, RES_NO_DEVICE, 0, 0),
        PLAIN(ZREDU_EnableWhitelist, RES_NO_DEVICE, 0, 1, 0u),
        PLAIN(ZREDU_AddtoWhitelist, RES_NO_DEVICE, 0, std::strcpy(s.text, "1234567"), 0u),
        PLAIN(ZREDU_RemovefromWhitelist, RES_NO_DEVICE, 0, "1234567", 0u),
        PLAIN(ZREDU_GetWhitelist, RES_NO_DEVICE, 0, s.cards, 1),
        PLAIN(ZREDU_UpgradeStart, RES_NO_DEVICE, 0, 1, 1, s.image, 16, 0, 0u),
        PLAIN(ZREDU_UpgradeStop, RES_NO_DEVICE, 0, 0u),
        PLAIN(ZREDU_Program_HandShark, RES_NO_DEVICE, 0),
        PLAIN(ZREDU_Program_FileSize, RES_NO_DEVICE, 0, 16),
        PLAIN(ZREDU_Program_File, RES_NO_DEVICE, 0, s.image, 16, 0u),
        PLAIN(ZREDU_Program_Over, RES_NO_DEVICE, 0),
        DECORATED(ZREDU_AnswerStart, "?ZREDU_AnswerStart@@YGHHHPBHHH@Z",
                  "_Z17ZREDU_AnswerStartiiPKiii", RES_NO_DEVICE, 0, 1, s.types, 1, 0),
        DECORATED(ZREDU_AnswerStop, "?ZREDU_AnswerStop@@YGHHH@Z", "_Z16ZREDU_AnswerStopii",
                  RES_NO_DEVICE, 0, 0),
        DECORATED(ZREDU_AttStart, "?ZREDU_AttStart@@YGHHPBDH@Z", "_Z14ZREDU_AttStartiPKci",
                  RES_NO_DEVICE, 0, "1234567", 0),
        DECORATED(ZREDU_AttClose, "?ZREDU_AttClose@@YGHHPBDH@Z", "_Z14ZREDU_AttCloseiPKci",
                  RES_NO_DEVICE, 0, "1234567", 0),
        DECORATED(ZREDU_HeartBeat, "?ZREDU_HeartBeat@@YGHHH@Z", "_Z15ZREDU_HeartBeatii",
                  RES_NO_DEVICE, 0, 0),
        DECORATED(ZREDU_StartRecvData, "?ZREDU_StartRecvData@@YGHH@Z", "_Z19ZREDU_StartRecvDatai",
                  RES_NO_DEVICE, 0),
        DECORATED(ZREDU_StopRecvData, "?ZREDU_StopRecvData@@YGHH@Z", "_Z18ZREDU_StopRecvDatai",
                  RES_NO_DEVICE, 0),
        PLAIN(ZREDU_Release, RES_OK),
    };
}

std::set<std::string> ReadExportList(const char* file) {
    std::set<std::string> names;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line[0] != '#') names.insert(line);
    }
    return names;
}

int CheckExports(HMODULE dll, const char* export_list) {
    const std::set<std::string> defined = ReadExportList(export_list);
    if (defined.empty()) {
        Fail(std::string("no export names in ") + export_list);
        return 1;
    }
    std::set<std::string> known;
    auto scratch = std::make_unique<Scratch>();
    int called = 0;
    for (const Export& e : AllExports()) {
        known.insert(e.linux_name);
        FARPROC address = ::GetProcAddress(dll, e.windows_name);
        const bool expected = defined.count(e.linux_name) != 0;
        if (!expected) {
            if (address != nullptr)
                Fail(std::string(e.windows_name) + " is exported but not in the export list");
            continue;
        }
        if (address == nullptr) {
            Fail(std::string(e.windows_name) + " is not exported under that name");
            continue;
        }
        const Outcome outcome = e.probe(address, *scratch);
        ++called;
        if (outcome.shift != 0)
            Fail(std::string(e.windows_name) + " moved the stack by " +
                 std::to_string(outcome.shift) + " bytes: wrong calling convention");
        if (e.expect != kAnyResult && outcome.result != e.expect)
            Fail(std::string(e.windows_name) + " returned " + std::to_string(outcome.result) +
                 ", expected " + std::to_string(e.expect));
        // Without the bridge libraries the list is the empty text.
        if (std::strcmp(e.linux_name, "ZREDU_EnumDevices") == 0 && scratch->list[0] != '\0')
            Fail("ZREDU_EnumDevices wrote \"" + std::string(scratch->list) + "\"");
        if (std::strcmp(e.linux_name, "ZREDU_GetMiddlewareVer") == 0 &&
            (scratch->major != 1 || scratch->minor != 2))
            Fail("ZREDU_GetMiddlewareVer gave " + std::to_string(scratch->major) + "." +
                 std::to_string(scratch->minor));
    }
    for (const std::string& name : defined)
        if (!known.count(name)) Fail(name + " is defined but this program does not know it");
    std::printf("%d exports found by name and called with their declared conventions\n", called);
    return Failures == 0 ? 0 : 1;
}

// ------------------------------------------------------------------- drive

struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> seen;  // type, data

    bool WaitFor(const std::function<bool()>& pred, int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    bool HasText(int type, const std::string& text) {
        for (const auto& [t, data] : seen)
            if (t == type && data.find(text) != std::string::npos) return true;
        return false;
    }
};
Events* TheEvents = nullptr;

void __cdecl OnEvent(int device, int type, int length, const char* data) {
    (void)device;
    std::lock_guard<std::mutex> lock(TheEvents->mutex);
    std::string text;
    if (data != nullptr && (type == EVENT_ANSWERS || type == EVENT_HANDS)) text = data;
    (void)length;
    TheEvents->seen.emplace_back(type, text);
    TheEvents->cv.notify_all();
}

// The exports a host needs to drive a station, found by name.
struct Api {
    decltype(&::ZREDU_Init) Init;
    decltype(&::ZREDU_SetCallbackAddr) SetCallback;
    decltype(&::ZREDU_OpenDevice) Open;
    decltype(&::ZREDU_GetFirmwareVer) FirmwareVer;
    decltype(&::ZREDU_SetWorkMode) SetWorkMode;
    decltype(&::ZREDU_Start) Start;
    decltype(&::ZREDU_Stop) Stop;
    decltype(&::ZREDU_CloseDevice) Close;
    decltype(&::ZREDU_Release) Release;
};

// Fills `api`; the names of the exports that are missing, or "".
std::string FindApi(HMODULE dll, Api& api) {
    std::string missing;
    auto find = [&](const char* name, auto& slot) {
        FARPROC address = ::GetProcAddress(dll, name);
        if (address == nullptr) missing += std::string(" ") + name;
        slot = As<std::remove_reference_t<decltype(slot)>>(address);
    };
    find("ZREDU_Init", api.Init);
    find("ZREDU_SetCallbackAddr", api.SetCallback);
    find("ZREDU_OpenDevice", api.Open);
    find("ZREDU_GetFirmwareVer", api.FirmwareVer);
    find("ZREDU_SetWorkMode", api.SetWorkMode);
    find("ZREDU_Start", api.Start);
    find("ZREDU_Stop", api.Stop);
    find("ZREDU_CloseDevice", api.Close);
    find("ZREDU_Release", api.Release);
    return missing;
}

bool Expect(const char* what, int got, int want) {
    if (got != want)
        Fail(std::string(what) + " returned " + std::to_string(got) + ", expected " +
             std::to_string(want));
    return got == want;
}

constexpr std::uint64_t kAnswerCard = 1234567, kHandCard = 7654321, kLateCard = 2222222;

// A station of firmware 3.7 that, accepting a start, uploads one answer
// (card 1234567) and one hand-raise (card 7654321).
std::shared_ptr<sim::SimBaseStation> AnsweringStation() {
    auto station = std::make_shared<sim::SimBaseStation>();
    station->SetFirmware(3, 7);
    station->SetHandler(0x80, [](const sim::Bytes&) {
        return std::vector<sim::Piece>{{sim::ReplyFrame(0), 0, false},
                                       {sim::AnswerUpload(kAnswerCard, 0, 0x01000000), 100, false},
                                       {sim::HandUpload(kHandCard), 200, false}};
    });
    return station;
}

// Init, the callback, and station 1 opened over the library's COM port with
// its firmware read.  false (and a failure) when any step fails.
bool OpenStation(const Api& api) {
    Expect("ZREDU_Init", api.Init(), RES_OK);
    Expect("ZREDU_SetCallbackAddr", api.SetCallback(&OnEvent), RES_OK);
    if (!Expect("ZREDU_OpenDevice", api.Open(sim::LibraryComName().c_str()), RES_OK)) return false;
    unsigned char major = 0, minor = 0;
    Expect("ZREDU_GetFirmwareVer", api.FirmwareVer(1, &major, &minor), RES_OK);
    if (major != 3 || minor != 7)
        Fail("firmware " + std::to_string(major) + "." + std::to_string(minor));
    return Failures == 0;
}

// Starts answer collection on station 1 and waits for the uploaded answer
// to arrive through the callback: every library thread is then running.
bool StartAndSeeAnswer(const Api& api, Events& events) {
    Expect("ZREDU_SetWorkMode", api.SetWorkMode(1, 1, "2", 1000), RES_OK);
    Expect("ZREDU_Start", api.Start(1), RES_OK);
    if (!events.WaitFor([&] { return events.HasText(EVENT_ANSWERS, "0001234567"); }, 5000))
        Fail("no answer event with card 0001234567");
    return Failures == 0;
}

int Drive(HMODULE dll) {
    Api api{};
    const std::string missing = FindApi(dll, api);
    if (!missing.empty()) {
        std::printf("not exported yet:%s\n", missing.c_str());
        return kSkipped;
    }
    auto station = AnsweringStation();
    sim::SimComPort port(station, sim::StationComName());
    if (!port.Opened()) {
        Fail("the station's port " + sim::StationComName() + " does not open");
        return 1;
    }
    Events events;
    TheEvents = &events;
    if (!OpenStation(api)) return 1;
    StartAndSeeAnswer(api, events);
    const auto starts = station->RequestsWith(0x80);
    if (starts.size() != 1 || starts[0] != sim::FromHex("A1 FF 06 80 00 01 01 02 D6"))
        Fail("the start frame was not A1 FF 06 80 00 01 01 02 D6");
    if (!events.WaitFor(
            [&] {
                return events.HasText(EVENT_HANDS, "0007654321") ||
                       events.HasText(EVENT_ANSWERS, "0007654321");
            },
            5000))
        Fail("no hand-raise event with card 0007654321");
    Expect("ZREDU_Stop", api.Stop(1), RES_OK);
    if (station->CountOf(0x81) != 1) Fail("no stop frame reached the station");
    Expect("ZREDU_CloseDevice", api.Close(1), RES_OK);
    Expect("ZREDU_Release", api.Release(), RES_OK);
    std::printf("drove one station over %s\n", sim::LibraryComName().c_str());
    return Failures == 0 ? 0 : 1;
}

// ------------------------------------------------- leaving without release

// How a host leaves the library without calling ZREDU_Release.
enum class Leave {
    ExitOpen,    // answer collection running, then the process exits
    ExitClosed,  // the station closed again, then the process exits
    UnloadOpen   // answer collection running, FreeLibrary, then the process exits
};

// The host ends normally whatever it leaves open: main returns, so the
// process exits through the runtime's exit, which runs the DLL's detach.
// Its status is what the test sees; an abort at exit would replace it.
int LeaveWithoutRelease(HMODULE dll, const char* dll_path, Leave how) {
    Api api{};
    const std::string missing = FindApi(dll, api);
    if (!missing.empty()) {
        std::printf("not exported yet:%s\n", missing.c_str());
        return kSkipped;
    }
    auto station = AnsweringStation();
    sim::SimComPort port(station, sim::StationComName());
    if (!port.Opened()) {
        Fail("the station's port " + sim::StationComName() + " does not open");
        return 1;
    }
    // The library's threads may call back until the process ends, after
    // this frame and main's have gone: the events live as long.
    auto* events = new Events;
    TheEvents = events;
    if (!OpenStation(api)) return 1;
    switch (how) {
        case Leave::ExitOpen:
            StartAndSeeAnswer(api, *events);
            break;
        case Leave::ExitClosed:
            Expect("ZREDU_CloseDevice", api.Close(1), RES_OK);
            break;
        case Leave::UnloadOpen: {
            StartAndSeeAnswer(api, *events);
            ::FreeLibrary(dll);
            // The library's threads are running: the DLL stays mapped under
            // them, and they go on serving the station.
            if (::GetModuleHandleA(dll_path) == nullptr)
                Fail("FreeLibrary unloaded the DLL under its running threads");
            station->Send(sim::AnswerUpload(kLateCard, 0, 0x02000000));
            if (!events->WaitFor([&] { return events->HasText(EVENT_ANSWERS, "0002222222"); },
                                 5000))
                Fail("no answer event after FreeLibrary");
            break;
        }
    }
    std::printf("left the library without release (%s)\n",
                how == Leave::ExitOpen     ? "exit, station open"
                : how == Leave::ExitClosed ? "exit, station closed"
                                           : "FreeLibrary, station open");
    std::fflush(stdout);
    return Failures == 0 ? 0 : 1;
}

// ------------------------------------------------ a station for another host

// The frames `dll_host serve` expects from the Microsoft-ABI host, command
// by command, in the order sent.
struct ExpectedFrames {
    std::uint8_t cmd;
    std::vector<sim::Bytes> frames;
};

// Runs the answering station on the station's COM port while `host` runs
// (it opens the library's port), then checks the host's status and the
// frames it sent.
int Serve(const char* host) {
    auto station = AnsweringStation();
    // The about text, after the 0xEA the reply test looks for.
    const std::string about = "CLASSROOM-7";
    station->SetStatus(0xEA, 0xEA);
    station->SetPayload(0xEA, sim::Bytes(about.begin(), about.end()));
    sim::SimComPort port(station, sim::StationComName());
    if (!port.Opened()) {
        Fail("the station's port " + sim::StationComName() + " does not open");
        return 1;
    }
    std::string command = std::string("\"") + host + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
        Fail(std::string("the host ") + host + " does not start");
        return 1;
    }
    DWORD status = 1;
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        Fail("the host did not end within 60 s");
        ::TerminateProcess(process.hProcess, 1);
    } else if (!::GetExitCodeProcess(process.hProcess, &status) || status != 0) {
        Fail("the host ended with status " + std::to_string(status));
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);

    using sim::FromHex;
    using sim::WithChecksum;
    const std::vector<ExpectedFrames> expected = {
        // Three heart-beats to station 1 (one while no receive thread ran);
        // the one to station 2 sends nothing.
        {0x82, std::vector<sim::Bytes>(3, WithChecksum(FromHex("A1 FF 06 82 00 00 00 00")))},
        // Cards 1234567 (0x12D687) in, 7654321 (0x74CBB1) out.
        {0x90,
         {WithChecksum(FromHex("A1 FF 08 90 00 00 12 D6 87 01")),
          WithChecksum(FromHex("A1 FF 08 90 00 00 74 CB B1 00"))}},
        // Only the start with good arguments: mode 1, count 1, type 2.
        {0x80, {FromHex("A1 FF 06 80 00 01 01 02 D6")}},
        {0x81, {WithChecksum(FromHex("A1 FF 03 81 00"))}},
        {0xEA, {WithChecksum(FromHex("A1 FF 02 EA"))}},
    };
    for (const ExpectedFrames& e : expected) {
        const auto sent = station->RequestsWith(e.cmd);
        if (sent == e.frames) continue;
        std::string got;
        for (const auto& frame : sent) got += " [" + sim::Hex(frame) + "]";
        Fail("frames with command " + sim::Hex({e.cmd}) + ":" + (got.empty() ? " none" : got));
    }
    return Failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: dll_host exports <dll> <exports.txt> | "
                     "drive|exit-open|exit-closed|unload-open <dll> | serve <host.exe>\n");
        return 2;
    }
    if (std::string(argv[1]) == "serve") return Serve(argv[2]);
    if (!ProbeSeesWrongConventions()) {
        Fail("the stack probe does not see a wrong calling convention");
        return 1;
    }
    HMODULE dll = ::LoadLibraryA(argv[2]);
    if (dll == nullptr) {
        Fail(std::string("LoadLibraryA(") + argv[2] + ") failed");
        return 1;
    }
    const std::string mode = argv[1];
    if (mode == "exit-open") return LeaveWithoutRelease(dll, argv[2], Leave::ExitOpen);
    if (mode == "exit-closed") return LeaveWithoutRelease(dll, argv[2], Leave::ExitClosed);
    if (mode == "unload-open") return LeaveWithoutRelease(dll, argv[2], Leave::UnloadOpen);
    int status = 2;
    if (mode == "exports" && argc >= 4)
        status = CheckExports(dll, argv[3]);
    else if (mode == "drive")
        status = Drive(dll);
    // Release ended the library's threads; unloading is now safe.
    ::FreeLibrary(dll);
    return status;
}
