// upgrade: send a firmware image to a station, with a progress bar drawn
// from the progress events (one plain line per block when standard output
// is not a terminal).
//
//   vorlanic-upgrade image.bin               a simulated station
//   vorlanic-upgrade image.bin COM3          a real station
//   vorlanic-upgrade --program image.bin     the programming commands instead
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/results.h"
#include "common/station.h"
#include "vorlanic.h"

namespace {

const char kProgram[] = "vorlanic-upgrade";
const char kUsage[] =
    "usage: vorlanic-upgrade [--program] [--version V] [--type T] IMAGE [DEVICE]\n"
    "Sends the firmware image in the file IMAGE (at most 65535 bytes) with\n"
    "ZREDU_UpgradeStart, showing the bytes the station acknowledged.\n"
    "  --program     use the programming commands (hand-shake, size, blocks, end)\n"
    "  --version V   the version announced to the station (default 0x0102)\n"
    "  --type T      the image type announced (default 1)\n"
    "  DEVICE        COMn, a serial port path (/dev/ttyUSB0) or a listed name;\n"
    "                without one, a simulated station on a pseudo-terminal.\n";

// Main sets both once, before it calls the library, and OnEvent and Step only read them. While
// g_total is 0, progress events are ignored, which also keeps the division in OnEvent from
// dividing by zero.
int g_total = 0;
bool g_terminal = false;

// Progress comes on this thread, inside the upgrade call.
void ZREDU_CDECL OnEvent(int, int type, int length, const char*) {
    if (type != EVENT_UPGRADE_PROGRESS || g_total <= 0) return;
    // Here length is the running total of acknowledged bytes, not the size of one block. The
    // division rounds down, so 65534 of 65535 bytes shows 99 and 100 appears only when the image
    // is complete.
    const int percent = static_cast<int>(100LL * length / g_total);
    if (g_terminal) {
        constexpr int kWidth = 40;
        const int filled = kWidth * percent / 100;
        // The carriage return redraws the bar over itself. The first field prints that many
        // characters of the literal, the second pads with blanks: 50 % gives 20 of each. The
        // literal must hold at least kWidth marks, or a full bar comes out short.
        std::printf("\r[%.*s%*s] %6d/%d bytes %3d %%", filled,
                    "########################################", kWidth - filled, "", length,
                    g_total, percent);
        if (length >= g_total) std::printf("\n");
    } else {
        std::printf("upgrade: %d of %d bytes acknowledged (%d %%)\n", length, g_total, percent);
    }
    // The bar has no newline until the last block, so without the flush it could sit in the output
    // buffer.
    std::fflush(stdout);
}

// Prints a failed step and leaves the progress line; true when it succeeded.
bool Step(const char* what, int result) {
    // Success prints nothing, which keeps the bar intact between steps. On a terminal a failure
    // starts with a newline, whether or not a bar has been drawn.
    if (result == RES_OK) return true;
    std::printf("%s%s failed: %s\n", g_terminal ? "\n" : "", what,
                example::DescribeResult(result).c_str());
    return false;
}

int Upgrade(int device, const std::vector<unsigned char>& image, int version, int type) {
    const int size = static_cast<int>(image.size());
    return ZREDU_UpgradeStart(device, version, type, image.data(), size, 0, 2000);
}

// The order is the protocol's: hand-shake, size, data, end. The && chain stops at the first
// failure, so the end command is not sent after an incomplete image. The version and type options
// play no part here.
bool Program(int device, const std::vector<unsigned char>& image) {
    const int size = static_cast<int>(image.size());
    return Step("hand-shake", ZREDU_Program_HandShark(device)) &&
           Step("image size", ZREDU_Program_FileSize(device, size)) &&
           Step("image", ZREDU_Program_File(device, image.data(), size, 2000)) &&
           Step("end of programming", ZREDU_Program_Over(device));
}

}  // namespace

// Checks the arguments and the image before any station is started or opened, so those errors exit
// with 2 and touch no device. Library, opening and transfer failures exit with 1.
int main(int argc, char** argv) {
    bool program = false;
    int version = 0x0102, type = 1;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--program") {
            program = true;
        } else if (arg == "--version" || arg == "--type") {
            // The conditional below picks the variable to assign to. Base 0 lets strtol read the
            // prefix: 0x0102 and 258 are the same version, and a leading 0 means octal, so 010 is
            // 8.
            if (i + 1 == argc)
                return example::WrongArgument(kProgram, arg + " needs a value", kUsage);
            (arg == "--version" ? version : type) =
                static_cast<int>(std::strtol(argv[++i], nullptr, 0));
        } else if (!arg.empty() && arg[0] != '-') {
            words.push_back(arg);
        } else {
            return example::WrongArgument(kProgram, "unknown option '" + arg + "'", kUsage);
        }
    }
    if (words.empty()) return example::WrongArgument(kProgram, "no IMAGE given", kUsage);
    if (words.size() > 2)
        return example::WrongArgument(
            kProgram, "an IMAGE and one DEVICE at most, '" + words[2] + "' is one more", kUsage);
    std::ifstream file(words[0], std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly and leave its state flags alone, so reaching
    // the end of the file is no error here. A failed open has set the fail bit without the
    // end-of-file bit and is caught.
    if (!file.good() && !file.eof()) {
        std::fprintf(stderr, "%s: cannot read %s\n", kProgram, words[0].c_str());
        return 2;
    }
    // The limits also make the casts of the size to int lossless and keep g_total above 0.
    if (image.empty() || image.size() > 65535) {
        std::fprintf(stderr, "%s: %s: an image has 1 to 65535 bytes, this one %zu\n", kProgram,
                     words[0].c_str(), image.size());
        return 2;
    }
    g_total = static_cast<int>(image.size());
    // The simulated station makes the same test and prints its own line for each block only when
    // this is false, so its lines do not break up the bar.
    g_terminal = isatty(STDOUT_FILENO) != 0;
    const std::string name =
        words.size() == 2 ? words[1] : example::StartSimulatedStation(example::Scenario::Upgrade);

    ZREDU_SetCallbackAddr(OnEvent);
    if (!Step("initialising", ZREDU_Init())) return 1;
    const int opened = ZREDU_OpenDevice(name.c_str());
    if (opened != RES_OK) {
        std::printf("%s\n", example::OpenFailure(name, opened).c_str());
        ZREDU_Release();
        return 1;
    }
    const int device = 1;
    std::printf("opened %s as station %d; sending %d bytes (%s)\n", name.c_str(), device, g_total,
                program ? "programming commands" : "upgrade");
    std::fflush(stdout);
    const bool ok =
        program ? Program(device, image) : Step("upgrade", Upgrade(device, image, version, type));
    if (ok)
        std::printf("%s finished: %s\n", program ? "programming" : "upgrade",
                    example::DescribeResult(RES_OK).c_str());
    // Runs after a failed transfer too. The result of closing is not looked at: the exit status
    // reports the transfer alone.
    ZREDU_CloseDevice(device);
    ZREDU_Release();
    example::StopSimulatedStation();
    return ok ? 0 : 1;
}
