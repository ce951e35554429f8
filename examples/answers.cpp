// answers: open one base station, collect a round of answers and
// hand-raises, print every event as it arrives, then shut down.
//
//   vorlanic-demo            a simulated station on a pseudo-terminal
//   vorlanic-demo COM3       a real station (also /dev/ttyUSB0 or a listed HID name)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/results.h"
#include "common/station.h"
#include "vorlanic.h"

namespace {

const char kUsage[] =
    "usage: vorlanic-demo [DEVICE]\n"
    "Collects one round of answers: answer mode 1 (question type 2), start, the\n"
    "answers and hand-raises as they arrive, stop.\n"
    "  DEVICE  COMn, a serial port path (/dev/ttyUSB0) or a name that\n"
    "          ZREDU_EnumDevices lists; without one, a simulated station on a\n"
    "          pseudo-terminal answers and collection lasts 1 s instead of 30 s.\n";

void ZREDU_CDECL OnEvent(int device, int type, int length, const char* data) {
    if (type == EVENT_RAW_FRAME || data == nullptr)
        std::printf("station %d: %s (%d)\n", device, example::EventName(type), length);
    else
        std::printf("station %d: %s (%d) %s\n", device, example::EventName(type), length, data);
    std::fflush(stdout);
}

// Prints what a step gave; true when it succeeded.
bool Step(const char* what, int result) {
    std::printf("%s: %s\n", what, example::DescribeResult(result).c_str());
    return result == RES_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const bool simulated = argc == 1;
    const std::string name =
        simulated ? example::StartSimulatedStation(example::Scenario::Answers) : argv[1];

    ZREDU_SetCallbackAddr(OnEvent);
    if (!Step("initialised", ZREDU_Init())) return 1;
    unsigned char major = 0, minor = 0;
    ZREDU_GetMiddlewareVer(&major, &minor);
    std::printf("library version %d.%d\n", major, minor);
    std::vector<char> list(66560);
    std::printf("HID base stations: %d \"%s\"\n", ZREDU_EnumDevices(list.data()), list.data());

    const int opened = ZREDU_OpenDevice(name.c_str());
    if (opened != RES_OK) {
        std::printf("%s\n", example::OpenFailure(name, opened).c_str());
        ZREDU_Release();
        example::StopSimulatedStation();
        return 1;
    }
    const int device = 1;
    ZREDU_GetFirmwareVer(device, &major, &minor);
    std::printf("opened %s as station %d, firmware %d.%d\n", name.c_str(), device, major, minor);

    bool ok = Step("answer mode 1, question type 2", ZREDU_SetWorkMode(device, 1, "2", 1000));
    if (ok) ok = Step("collection started", ZREDU_Start(device));
    if (ok) {
        std::this_thread::sleep_for(std::chrono::seconds(simulated ? 1 : 30));
        ok = Step("collection stopped", ZREDU_Stop(device));
    }
    ok = Step("closed", ZREDU_CloseDevice(device)) && ok;
    ok = Step("released", ZREDU_Release()) && ok;
    example::StopSimulatedStation();
    return ok ? 0 : 1;
}
