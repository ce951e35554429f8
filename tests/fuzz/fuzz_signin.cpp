// Answers to the sign-in poll, through the real worker and a simulated
// station: whatever one read delivers, a list reaches the host exactly when
// the last byte is the checksum of those before it and byte 3 is the poll
// command, and then it holds exactly the card numbers that lie whole in the
// read, as many as the length byte announces at most.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "sim/sim_bridges.h"
#include "support.h"

using namespace vorlanic;
using sim::Bytes;

namespace {

struct List {
    int type, length;
    std::string text;
};
std::mutex g_lock;
std::vector<List> g_lists;

void ZREDU_CDECL OnEvent(int, int type, int length, const char* data) {
    if (type != EVENT_SIGN_IN && type != EVENT_SIGN_IN_TIME) return;
    std::lock_guard<std::mutex> lock(g_lock);
    g_lists.push_back({type, length, data != nullptr ? data : "(null)"});
}

[[noreturn]] void Fail(const char* what, const Bytes& answer) {
    std::fprintf(stderr, "fuzz_signin: %s\n  answer: %s\n", what, sim::Hex(answer).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = [] {
        ZREDU_SetCallbackAddr(OnEvent);
        return ZREDU_Init() == RES_OK;
    }();
    if (!initialised) Fail("the library did not start", {});
    if (size > 128) return -1;  // one read of the worker's buffer
    const Bytes answer(data, data + size);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_lists.clear();
    }

    sim::SimHidBus::Get().Reset();
    auto station = std::make_shared<sim::SimBaseStation>();
    // The first poll gets the input; every later one a frame that is no list.
    auto polls = std::make_shared<int>(0);
    station->SetHandler(CMD_SIGN_IN_POLL, [answer, polls](const Bytes&) {
        const Bytes none = sim::ReplyFrame(0xFE);
        return std::vector<sim::Piece>{{(*polls)++ == 0 ? answer : none, 0, false}};
    });
    const platform::Handle handle = testsupport::OpenSimCh9326("fuzz-signin", station);
    const int device = testsupport::RegisterDevice(TransportHid, handle, HidLibrary::Ch9326);
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) Fail("no device", answer);
    const auto mask = sim::DefaultUsageMask();
    std::memcpy(record->UsageMask, mask.data(), mask.size());
    if (StartRecvThread(device) != RES_OK) Fail("no receive thread", answer);

    if (ZREDU_SignIn(device, 500) != RES_OK) Fail("the sign-in did not start", answer);
    // The second poll goes out once the first answer has been dealt with.
    if (!station->WaitForRequests(CMD_SIGN_IN_POLL, 2, 5000))
        Fail("the worker stopped polling", answer);
    if (ZREDU_SignInClose(device, 0) != RES_OK) Fail("the close failed", answer);

    // The list the answer must give, from the poll answer's layout.
    bool valid = size >= 4 && answer[3] == CMD_SIGN_IN_POLL;
    if (valid) {
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < size; ++i) sum += answer[i];
        valid = static_cast<std::uint8_t>(sum + answer[size - 1]) == 0;
    }
    std::vector<List> want;
    if (valid) {
        int n = (answer[2] - 2) / 5;
        const int whole = size > 5 ? static_cast<int>(size - 5) / 5 : 0;
        if (n > whole) n = whole;
        std::string text;
        for (int k = 0; k < n; ++k) {
            unsigned long long card = 0;
            for (int i = 0; i < 5; ++i)
                card = (card << 8) |
                       answer[4 + 5 * static_cast<std::size_t>(k) + static_cast<std::size_t>(i)];
            char entry[32];
            std::snprintf(entry, sizeof entry, "%.10llu;", card);
            text += entry;
        }
        want.push_back({EVENT_SIGN_IN, n, text});
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_lists.size() != want.size())
            Fail("a list came that should not, or none came", answer);
        if (!want.empty() &&
            (g_lists[0].type != want[0].type || g_lists[0].length != want[0].length ||
             g_lists[0].text != want[0].text))
            Fail("the list differs from the card numbers of the answer", answer);
    }
    testsupport::UnregisterDevice(device);
    return 0;
}
