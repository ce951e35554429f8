// Whitelist card lists from the host, through the real add and a simulated
// station that answers each request while it is written, through the
// receive cycle's own work (no receive thread: each exchange ends as soon as
// its frame is out).  Whatever the text, the frames sent must carry exactly the
// non-zero card numbers of its ";"-separated pieces, in order, in groups of
// at most 50, and the text must be cut in place exactly at the first
// separator behind each piece, with nothing touched past its end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sim/sim_bridges.h"
#include "support.h"

using namespace vorlanic;
using sim::Bytes;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "fuzz_whitelist: %s\n  list: \"%s\"\n", what, text.c_str());
    std::abort();
}

// The card numbers of a list and the text as the add leaves it.
struct Model {
    std::vector<std::uint64_t> cards;  // low 40 bits
    std::string cut;
};

Model Expect(const std::string& text) {
    Model m;
    m.cut = text;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ';') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(text.find(';', i), text.size());
        const long long value = std::strtoll(text.substr(i, end - i).c_str(), nullptr, 10);
        if (value != 0) m.cards.push_back(static_cast<std::uint64_t>(value) & 0xFFFFFFFFFFull);
        if (end < text.size()) m.cut[end] = '\0';
        i = end + 1;
    }
    return m;
}

Bytes Frame(const std::vector<std::uint64_t>& group) {
    Bytes f = {0xA1, 0xFF};
    if (group.size() == 1) {
        f.push_back(0x07);
        f.push_back(CMD_WHITELIST_ADD_ONE);
    } else {
        f.push_back(static_cast<std::uint8_t>(5 * group.size() + 3));
        f.push_back(CMD_WHITELIST_ADD_MANY);
        f.push_back(static_cast<std::uint8_t>(group.size()));
    }
    for (std::uint64_t card : group)
        for (int i = 4; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(card >> (8 * i)));
    return sim::WithChecksum(f);
}

// Hands `reply` to the device's armed request the way its receive thread
// would after a read: called from the station while the request is written.
void ReplyAtOnce(DeviceRecord& record, const Bytes& reply) {
    static RecvState* s = [] {
        auto* state = new RecvState;
        if (PrepareRecvState(*state, WorkBufferSize) != 0) std::abort();
        return state;
    }();
    s->RxLen = 0;
    std::memcpy(s->RxBuffer.get(), reply.data(), reply.size());
    TakeReceived(record, *s, static_cast<std::uint32_t>(reply.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = [] { return ZREDU_Init() == RES_OK; }();
    if (!initialised) Fail("the library did not start", "");
    if (size > 1024) return -1;  // a few groups are enough
    const std::size_t len = strnlen(reinterpret_cast<const char*>(data), size);
    const std::string text(reinterpret_cast<const char*>(data), len);

    sim::SimHidBus::Get().Reset();
    auto station = std::make_shared<sim::SimBaseStation>();
    const platform::Handle handle = testsupport::OpenSimCh9326("fuzz-whitelist", station);
    const int device = testsupport::RegisterDevice(TransportHid, handle, HidLibrary::Ch9326);
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) Fail("no device", text);
    const auto mask = sim::DefaultUsageMask();
    std::memcpy(record->UsageMask, mask.data(), mask.size());
    for (std::uint8_t cmd : {CMD_WHITELIST_ADD_ONE, CMD_WHITELIST_ADD_MANY})
        station->SetHandler(cmd, [record](const Bytes&) {
            ReplyAtOnce(*record, sim::ReplyFrame(0x00));
            return std::vector<sim::Piece>{};
        });

    // The host's buffer, exactly the text and its NUL.
    std::unique_ptr<char[]> list(new char[len + 1]);
    std::memcpy(list.get(), text.data(), len);
    list[len] = '\0';
    const int result = ZREDU_AddtoWhitelist(device, list.get(), 500);

    const Model want = Expect(text);
    if (std::string(list.get(), len) != want.cut || list[len] != '\0')
        Fail("text cut wrongly", text);
    std::vector<Bytes> frames;
    for (std::size_t first = 0; first < want.cards.size(); first += 50)
        frames.push_back(Frame(std::vector<std::uint64_t>(
            want.cards.begin() + static_cast<long>(first),
            want.cards.begin() + static_cast<long>(std::min(first + 50, want.cards.size())))));
    if (station->Requests() != frames)
        Fail("frames sent differ from the card numbers of the list", text);
    if (result != (want.cards.empty() ? ERR_FAILED : RES_OK)) Fail("wrong result", text);
    testsupport::UnregisterDevice(device);
    return 0;
}
