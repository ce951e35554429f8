// list: the HID base stations the library finds, then one station opened
// and asked who it is: firmware version, model text, reader ID and state.
//
//   vorlanic-list            a simulated station on a pseudo-terminal
//   vorlanic-list COM3       a real station (also /dev/ttyUSB0 or a listed HID name)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/results.h"
#include "common/station.h"
#include "vorlanic.h"

namespace {

const char kUsage[] =
    "usage: vorlanic-list [DEVICE]\n"
    "Lists the HID base stations ZREDU_EnumDevices finds, then opens DEVICE and\n"
    "prints its firmware version, model text, reader ID and state.\n"
    "  DEVICE  COMn, a serial port path (/dev/ttyUSB0) or a listed name; without\n"
    "          one, a simulated station on a pseudo-terminal.\n";

bool Step(const char* what, int result) {
    if (result != RES_OK) std::printf("%s: %s\n", what, example::DescribeResult(result).c_str());
    return result == RES_OK;
}

// What ZREDU_GetDeviceStatus's two fields mean, in the header's words.
const char* State79Text(int state) {
    return state == 1 ? "answered 0, or the query failed" : "answered otherwise";
}

const char* State94Text(int state) {
    switch (state) {
        case 1:
            return "answered 1";
        case 0:
            return "answered 2";
        default:
            return "answered neither 1 nor 2, or the query failed";
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool named = false;
    std::string name;
    int exit_status = 0;
    if (!example::ReadDeviceArgument("vorlanic-list", argc, argv, kUsage, named, name, exit_status))
        return exit_status;
    if (!named) name = example::StartSimulatedStation(example::Scenario::List);

    if (!Step("initialising", ZREDU_Init())) return 1;
    // The host's buffer for the list holds 66,560 bytes.
    std::vector<char> list(66560);
    const int found = ZREDU_EnumDevices(list.data());
    std::printf("HID base stations: %d\n", found < 0 ? 0 : found);
    for (const char* p = list.data(); found > 0 && *p != '\0';) {
        const char* end = std::strchr(p, ';');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        std::printf("  %.*s\n", static_cast<int>(length), p);
        p += length + (end != nullptr ? 1 : 0);
    }
    if (found < 0) Step("listing", found);

    const int opened = ZREDU_OpenDevice(name.c_str());
    if (opened != RES_OK) {
        std::printf("%s\n", example::OpenFailure(name, opened).c_str());
        ZREDU_Release();
        return 1;
    }
    const int device = 1;
    std::printf("opened %s as station %d\n", name.c_str(), device);

    bool ok = true;
    unsigned char major = 0, minor = 0;
    if (Step("firmware version", ZREDU_GetFirmwareVer(device, &major, &minor)))
        std::printf("firmware: %d.%d\n", major, minor);
    else
        ok = false;
    char model[256] = {};  // ZREDU_About adds no terminator
    if (Step("model text", ZREDU_About(device, model, sizeof model - 1, 1000)))
        std::printf("model: %s\n", model);
    else
        ok = false;
    int id = 0;
    if (Step("reader ID", ZREDU_QueryReaderID(device, &id, 1000)))
        std::printf("reader ID: %d\n", id);
    else
        ok = false;
    DeviceStatus status{};
    if (Step("state", ZREDU_GetDeviceStatus(device, &status, 1000)))
        std::printf("state query 79: %s\nstate query 94: %s\n", State79Text(status.State79),
                    State94Text(status.State94));
    else
        ok = false;

    ok = Step("closing", ZREDU_CloseDevice(device)) && ok;
    ZREDU_Release();
    example::StopSimulatedStation();
    return ok ? 0 : 1;
}
