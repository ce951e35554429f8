// Configuration texts of the answer modes: the field splitter and the number
// readers against independent references, and the whole configuration call
// over arbitrary texts and capability bytes: whenever the call succeeds, what
// it stored is what the text says and passes the checks of its mode.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "service/answer.h"
#include "support.h"

using namespace vorlanic;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "fuzz_work_mode: %s\n  text: \"%s\"\n", what, text.c_str());
    std::abort();
}

std::vector<std::string> SplitAt(const std::string& text, char delimiter) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : text) {
        if (c != delimiter) {
            field += c;
            continue;
        }
        if (!field.empty()) fields.push_back(field);
        field.clear();
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

// strtoll on a NUL-terminated copy: the number, whether digits were read,
// whether it fits an int.
struct Number {
    long long value;
    bool digits;
    bool fits;
};
Number Read(const std::string& field) {
    const std::string copy = field.c_str();  // a field ends at a NUL as a C text would
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(copy.c_str(), &end, 10);
    return {v, end != copy.c_str(), errno != ERANGE && v >= INT_MIN && v <= INT_MAX};
}
int Clamped(const std::string& field) {
    const long long v = Read(field).value;
    return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = [] { return ZREDU_Init() == RES_OK; }();
    if (!initialised) Fail("the library did not start", "");
    FuzzedDataProvider fdp(data, size);
    const int mode = fdp.ConsumeIntegralInRange<int>(0, 4);
    const std::uint8_t caps = fdp.ConsumeIntegral<std::uint8_t>();
    const std::string raw = fdp.ConsumeRemainingBytesAsString();

    // The pure pieces, on the raw bytes (NULs included).
    for (const char delimiter : {',', ':'}) {
        const std::string_view view(raw);
        if (SplitString(view, std::string_view(&delimiter, 1)) != SplitAt(raw, delimiter))
            Fail("SplitString differs", raw);
    }
    if (ReadNumber(raw) != Clamped(raw)) Fail("ReadNumber differs from a clamped strtoll", raw);
    {
        const Number n = Read(raw);
        const std::optional<int> entry = ReadEntry(raw);
        if (entry.has_value() != (n.digits && n.fits) || (entry && *entry != n.value))
            Fail("ReadEntry differs", raw);
    }

    // The configuration call, with the text as the host's C string.
    const std::string text = raw.c_str();
    std::unique_ptr<char[]> config(new char[text.size() + 1]);
    std::memcpy(config.get(), text.c_str(), text.size() + 1);
    sim::SimHidBus::Get().Reset();
    const int device = testsupport::RegisterDevice(TransportHid, 1, HidLibrary::Ch9326);
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) Fail("no device", text);
    const int byte = ModeByte(mode);
    if (byte >= 0) record->UsageMask[byte] = caps;
    const int result = ZREDU_SetWorkMode(device, mode, config.get(), 1234);
    testsupport::UnregisterDevice(device);

    if (result != RES_OK && result != ERR_ARGUMENT && result != ERR_UNSUPPORTED)
        Fail("unexpected result", text);
    if (byte < 0 || (caps & 0x80) == 0) {
        if (result != ERR_UNSUPPORTED) Fail("a mode not offered was accepted", text);
        return 0;
    }
    if (result != RES_OK) return 0;
    if (WorkMode != mode || SessionTimeout != 1234) Fail("mode or time-out not stored", text);
    if (mode == 1) {
        if (QuestionCount != 1 || QuestionTypes[0] != Clamped(text))
            Fail("mode 1 stored wrongly", text);
        if (!QuestionTypeAllowed(caps, QuestionTypes[0])) Fail("mode 1 type not offered", text);
    } else if (mode == 2) {
        const std::vector<std::string> f = SplitAt(text, ',');
        if (f.size() < 2 || QuestionCount != Clamped(f[0]) || QuestionTypes[0] != Clamped(f[1]))
            Fail("mode 2 stored wrongly", text);
        if (QuestionCount < 0 || QuestionCount > 99 || !QuestionTypeAllowed(caps, QuestionTypes[0]))
            Fail("mode 2 accepted what it cannot start", text);
    } else {
        const std::vector<std::string> halves = SplitAt(text, ':');
        const std::vector<std::string> entries =
            halves.size() >= 2 ? SplitAt(halves[1], ',') : std::vector<std::string>{};
        if (halves.size() < 2 || QuestionCount != Clamped(halves[0]) || entries.empty() ||
            entries.size() > 10)
            Fail("mode 3 stored wrongly", text);
        int sum = 0;
        for (std::size_t i = 0; i < 10; ++i) {
            int want = 0;
            if (i < entries.size()) {
                const Number n = Read(entries[i]);
                if (n.digits && n.fits) want = static_cast<int>(n.value);
            }
            if (QuestionTypes[i] != want) Fail("mode 3 entry stored wrongly", text);
            // The zeros behind the configured entries are checked by the start.
            if (i < entries.size() && !EntryAllowed(caps, want))
                Fail("mode 3 entry not offered", text);
            sum += want & 0x3F;
        }
        if (sum < 1 || sum > 135) Fail("mode 3 accepted a count sum it cannot start", text);
    }
    return 0;
}
