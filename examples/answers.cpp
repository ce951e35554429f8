// answers: open one base station, collect a round of answers and
// hand-raises, print every event as it arrives (each answer and each hand
// raise on its own line, named by what it is), then shut down.
//
//   vorlanic-demo            a simulated station on a pseudo-terminal
//   vorlanic-demo COM3       a real station (also /dev/ttyUSB0 or a listed HID name)
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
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

// One JSON object of a batch: an answer or a hand raise.  Hand raises come
// as EVENT_HANDS from the monitor thread, or as EVENT_ANSWERS when the answer
// thread takes them first, so the event type does not tell.  The object does:
// a hand raise carries "Hand":"1", an answer its "Type".  One that carries
// neither (a raise the keypad marked, or an answer without answer fields) is
// of its batch's kind, as every call brings answers only or hand raises only.
enum class Kind { Unknown, Answer, HandRaise };

Kind KindOf(std::string_view object) {
    if (object.find("\"Hand\":") != std::string_view::npos) return Kind::HandRaise;
    if (object.find("\"Type\":") != std::string_view::npos) return Kind::Answer;
    return Kind::Unknown;
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Answer:
            return "answer";
        case Kind::HandRaise:
            return "hand raise";
        default:
            return "answer or marked hand raise";
    }
}

// The objects of an array text: no value holds a brace, a quote or a
// backslash, so every object runs from a "{" to the next "}".
std::vector<std::string_view> Objects(std::string_view text) {
    std::vector<std::string_view> objects;
    for (std::size_t open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open)) {
        const std::size_t close = text.find('}', open);
        if (close == std::string_view::npos) break;
        objects.push_back(text.substr(open, close + 1 - open));
        open = close + 1;
    }
    return objects;
}

void PrintBatch(int device, int type, const char* text) {
    const std::vector<std::string_view> objects = Objects(text);
    Kind batch = type == EVENT_HANDS ? Kind::HandRaise : Kind::Unknown;
    for (std::string_view object : objects)
        if (batch == Kind::Unknown) batch = KindOf(object);
    const char* event = type == EVENT_HANDS ? "EVENT_HANDS" : "EVENT_ANSWERS";
    for (std::string_view object : objects) {
        const Kind kind = KindOf(object);
        std::printf("station %d: %s %.*s (as %s)\n", device,
                    KindName(kind != Kind::Unknown ? kind : batch), static_cast<int>(object.size()),
                    object.data(), event);
    }
}

void ZREDU_CDECL OnEvent(int device, int type, int length, const char* data) {
    if ((type == EVENT_ANSWERS || type == EVENT_HANDS) && data != nullptr)
        PrintBatch(device, type, data);
    else if (type == EVENT_RAW_FRAME || data == nullptr)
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
    bool named = false;
    std::string name;
    int exit_status = 0;
    if (!example::ReadDeviceArgument("vorlanic-demo", argc, argv, kUsage, named, name, exit_status))
        return exit_status;
    const bool simulated = !named;
    if (simulated) name = example::StartSimulatedStation(example::Scenario::Answers);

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
