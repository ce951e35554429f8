// The demo host: open one base station, collect a round of answers and
// hand-raises, print every event as it arrives, then shut down.
//
//   vorlanic-demo            a simulated station on a pseudo-terminal
//   vorlanic-demo COM3       a real station (also /dev/ttyUSB0 or a listed HID name)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_pty.h"
#include "sim/sim_station.h"
#include "vorlanic.h"

namespace {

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
            return "sign-in";
        case EVENT_RAW_FRAME:
            return "raw frame";
        default:
            return "event";
    }
}

void ZREDU_CDECL OnEvent(int device, int type, int length, const char* data) {
    if (type == EVENT_RAW_FRAME || data == nullptr)
        std::printf("station %d: %s (%d)\n", device, EventName(type), length);
    else
        std::printf("station %d: %s (%d) %s\n", device, EventName(type), length, data);
    std::fflush(stdout);
}

// The simulated classroom: once collection starts, a few keypads answer
// and two students raise their hands.
void Keypads(sim::SimBaseStation& station) {
    if (!station.WaitForRequests(0x80, 1, 10000)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Answer word: type 1, big 3, small 0, marks A and C.
    station.Send(sim::AnswerUpload(123456, 0, 0x20C00005));
    station.Send(sim::AnswerUpload(123457, 0, 0x20C00002));
    // Type 2, big 5, small 1, the number 42.
    station.Send(sim::AnswerUpload(9876543210ull, 1, 0x4140C02A));
    station.Send(sim::HandUpload(123458));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    station.Send(sim::HandUpload(123459));
}

}  // namespace

int main(int argc, char** argv) {
    std::shared_ptr<sim::SimBaseStation> station;
    std::unique_ptr<sim::SimPty> pty;
    std::string name;
    if (argc > 1) {
        name = argv[1];
    } else {
        station = std::make_shared<sim::SimBaseStation>();
        pty = std::make_unique<sim::SimPty>(station);
        name = pty->SlaveName();
        std::printf("simulated base station on %s\n", name.c_str());
    }

    ZREDU_SetCallbackAddr(OnEvent);
    if (ZREDU_Init() != RES_OK) {
        std::puts("initialisation failed");
        return 1;
    }
    unsigned char major = 0, minor = 0;
    ZREDU_GetMiddlewareVer(&major, &minor);
    std::printf("library version %d.%d\n", major, minor);
    std::vector<char> list(66560);
    std::printf("HID base stations: %d \"%s\"\n", ZREDU_EnumDevices(list.data()), list.data());

    int result = ZREDU_OpenDevice(name.c_str());
    if (result != RES_OK) {
        std::printf("opening %s failed: %d\n", name.c_str(), result);
        ZREDU_Release();
        return 1;
    }
    const int device = 1;
    ZREDU_GetFirmwareVer(device, &major, &minor);
    std::printf("opened %s as station %d, firmware %d.%d\n", name.c_str(), device, major, minor);

    std::thread keypads;
    if (station) {
        // Before collection runs, a hand-raise reaches the host from the
        // monitor thread as a hands event.
        station->Send(sim::HandUpload(123450));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        keypads = std::thread(Keypads, std::ref(*station));
    }
    result = ZREDU_SetWorkMode(device, 1, "2", 1000);
    std::printf("answer mode 1, question type 2: %d\n", result);
    result = ZREDU_Start(device);
    std::printf("collection started: %d\n", result);
    std::this_thread::sleep_for(std::chrono::seconds(station ? 1 : 30));
    std::printf("collection stopped: %d\n", ZREDU_Stop(device));
    if (keypads.joinable()) keypads.join();
    std::printf("closed: %d\n", ZREDU_CloseDevice(device));
    std::printf("released: %d\n", ZREDU_Release());
    return 0;
}
