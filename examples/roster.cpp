// roster: who may answer and who is here.  The whitelist (add cards, read
// them back, remove one, enable and disable), attendance start and close
// for one card, and a sign-in round printing each list as it arrives.
//
//   vorlanic-roster                          a simulated station, three cards
//   vorlanic-roster --cards FILE COM3        cards from a file, a real station
//   vorlanic-roster 123456 123457 -- COM3    cards on the command line
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/results.h"
#include "common/station.h"
#include "vorlanic.h"

namespace {

const char kProgram[] = "vorlanic-roster";
const char kUsage[] =
    "usage: vorlanic-roster [--cards FILE] [CARD...] [-- DEVICE]\n"
    "Adds the cards to the station's whitelist, reads it back, removes the first\n"
    "card, enables and disables the whitelist, starts and closes attendance for\n"
    "the first card, and runs a sign-in round, printing each list it brings.\n"
    "  --cards FILE  card numbers, one per line (or separated by blanks or ';')\n"
    "  CARD          a card number (decimal); without any: 123456 123457 9876543210\n"
    "  DEVICE        COMn, a serial port path (/dev/ttyUSB0) or a listed name;\n"
    "                without one, a simulated station on a pseudo-terminal.\n";

// Stays silent for event types other than the two sign-in ones. For those, length is printed as a
// number of cards, not bytes, and a null data pointer prints as an empty list. The lists come in
// on the library's sign-in worker while main sleeps, so the printing happens on another thread
// than main's.
void ZREDU_CDECL OnEvent(int device, int type, int length, const char* data) {
    if (type != EVENT_SIGN_IN && type != EVENT_SIGN_IN_TIME) return;
    std::printf("station %d: %s, %d cards: %s\n", device, example::EventName(type), length,
                data != nullptr ? data : "");
    std::fflush(stdout);
}

// Prints successes as well as failures, so the output is a log of the whole run. The bool lets
// main chain steps with && and stop at the first one that fails.
bool Step(const char* what, int result) {
    std::printf("%s: %s\n", what, example::DescribeResult(result).c_str());
    return result == RES_OK;
}

// Appends to cards, so several files and cards from the command line add up in the order given.
// False means the file could not be opened; an empty file returns true and adds nothing.
bool ReadCards(const char* path, std::vector<std::string>& cards) {
    std::ifstream in(path);
    if (!in) return false;
    std::string word;
    while (in >> word) {
        std::size_t start = 0;
        // Cuts one blank-separated word at its semicolons and skips empty parts. For "12;;34" it
        // pushes "12", finds nothing between positions 3 and 3, and leaves start at 4, so the line
        // after the loop pushes "34".
        for (std::size_t semi; (semi = word.find(';', start)) != std::string::npos;
             start = semi + 1)
            if (semi > start) cards.push_back(word.substr(start, semi - start));
        if (start < word.size()) cards.push_back(word.substr(start));
    }
    return true;
}

// Reads the whitelist back and prints it.
bool PrintWhitelist(int device) {
    // Room for 200 cards; entries the station does not fill stay 0.
    std::vector<unsigned long long> cards(200, 0);
    if (!Step("whitelist read back", ZREDU_GetWhitelist(device, cards.data(), 1))) return false;
    // The count is printed ahead of the numbers, hence two passes. Both look at the whole buffer
    // and skip zeros wherever they stand rather than stopping at the first.
    int count = 0;
    for (unsigned long long card : cards)
        if (card != 0) ++count;
    std::printf("whitelist: %d cards", count);
    // Numbers are padded to ten digits: 123456 prints as 0000123456, while 9876543210 already
    // fills the width.
    for (unsigned long long card : cards)
        if (card != 0) std::printf(" %010llu", card);
    std::printf("\n");
    return true;
}

}  // namespace

// Reads the arguments, opens the station, then runs the whitelist, attendance and sign-in steps in
// order. The exit status is 2 for a bad command line or unreadable card file, 1 when the library,
// the opening or a step fails, and 0 otherwise.
int main(int argc, char** argv) {
    std::vector<std::string> cards;
    std::string name;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--cards") {
            // Checked first because argv[++i] below takes the next argument, which must exist.
            if (i + 1 == argc)
                return example::WrongArgument(kProgram, "--cards needs a FILE", kUsage);
            if (!ReadCards(argv[++i], cards)) {
                std::fprintf(stderr, "%s: cannot read %s\n", kProgram, argv[i]);
                return 2;
            }
        } else if (arg == "--") {
            // The device must be the last argument: in "vorlanic-roster 123456 -- COM3" argc is 4
            // and '--' has i = 2. Taking the name with ++i then ends the loop.
            if (i + 2 != argc)
                return example::WrongArgument(
                    kProgram, "'--' must be followed by exactly one DEVICE", kUsage);
            name = argv[++i];
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            cards.push_back(arg);
        } else if (!arg.empty() && arg[0] == '-') {
            return example::WrongArgument(kProgram, "unknown option '" + arg + "'", kUsage);
        } else {
            return example::WrongArgument(
                kProgram, "'" + arg + "' is not a card number (a DEVICE comes after '--')", kUsage);
        }
    }
    // Also applies when the only source was a card file with nothing in it, so cards.front() below
    // has an element.
    if (cards.empty()) cards = {"123456", "123457", "9876543210"};
    // Noted before name is overwritten with the pseudo-terminal's name; the length of the sign-in
    // wait depends on it later.
    const bool simulated = name.empty();
    if (simulated) name = example::StartSimulatedStation(example::Scenario::Roster);

    ZREDU_SetCallbackAddr(OnEvent);
    if (!Step("initialised", ZREDU_Init())) return 1;
    const int opened = ZREDU_OpenDevice(name.c_str());
    if (opened != RES_OK) {
        std::printf("%s\n", example::OpenFailure(name, opened).c_str());
        ZREDU_Release();
        return 1;
    }
    const int device = 1;
    std::printf("opened %s as station %d\n", name.c_str(), device);

    // The list is cut in place: each ';' becomes a NUL.
    std::string joined;
    // The default cards give "123456;123457;9876543210;" plus a NUL. The vector is a writable
    // copy, needed because the library cuts the text in place; cards itself stays intact.
    for (const std::string& card : cards) joined += card + ";";
    std::vector<char> list(joined.begin(), joined.end());
    list.push_back('\0');
    const std::string first = cards.front();

    // From here "ok = ok && ..." skips every later request once one has failed, while the closing
    // at the end still runs. Removal comes between the two read-backs so that the second shows the
    // list without the first card.
    bool ok = Step("whitelist enabled", ZREDU_EnableWhitelist(device, 1, 1000));
    ok = ok && Step(("added " + std::to_string(cards.size()) + " cards").c_str(),
                    ZREDU_AddtoWhitelist(device, list.data(), 1000));
    ok = ok && PrintWhitelist(device);
    ok = ok &&
         Step(("removed " + first).c_str(), ZREDU_RemovefromWhitelist(device, first.c_str(), 1000));
    ok = ok && PrintWhitelist(device);
    ok = ok && Step("whitelist disabled", ZREDU_EnableWhitelist(device, 0, 1000));
    ok = ok && Step(("attendance started for " + first).c_str(),
                    ZREDU_AttStart(device, first.c_str(), 1000));
    ok = ok && Step(("attendance closed for " + first).c_str(),
                    ZREDU_AttClose(device, first.c_str(), 1000));
    // The else branch is also taken when an earlier step failed, in which case no sign-in is
    // started and none has to be closed.
    if (ok && Step("sign-in started", ZREDU_SignIn(device, 1000))) {
        // The lists arrive on the sign-in worker while the round is open.
        std::this_thread::sleep_for(std::chrono::seconds(simulated ? 1 : 20));
        ok = Step("sign-in closed", ZREDU_SignInClose(device, 0));
    } else {
        ok = false;
    }

    // The call stands left of && so that the device is closed even when ok is already false; with
    // the operands swapped, a failed step would leave it open.
    ok = Step("closed", ZREDU_CloseDevice(device)) && ok;
    ZREDU_Release();
    example::StopSimulatedStation();
    return ok ? 0 : 1;
}
