/*
 * Gives the tests a shared event log, devices placed straight into the library's table, and
 * scripted station output. A simulated station is put on the bus, opened for a handle, wrapped in
 * a device record and given a receive thread; what the library then reports arrives through the
 * callback in one process-wide log, where tests wait for it. The log and the bus outlive each
 * test, so the fixture resets both before it initialises the library, and takes devices down
 * before it empties the bus.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/ch9326.h"
#include "platform/slab_hid_uart.h"

namespace testsupport {

using namespace vorlanic;

namespace {

void ZREDU_CDECL OnEvent(int device, int type, int length, const char* data) {
    Event e{device, type, length, {}, data == nullptr};
    if (data != nullptr) {
        // Only a raw frame is copied by length, as it may hold zero bytes. For other types the
        // data is zero-terminated text and length need not be its size: a sign-in of one card has
        // length 1 but eleven characters.
        if (type == EVENT_RAW_FRAME)
            e.data.assign(data, static_cast<std::size_t>(length));
        else
            e.data.assign(data);
    }
    EventLog::Get().Add(e);
}

}  // namespace

EventLog& EventLog::Get() {
    static EventLog log;
    return log;
}

void EventLog::Install() { ZREDU_SetCallbackAddr(OnEvent); }

void EventLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

void EventLog::Add(const Event& e) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    // Waiters may hold different predicates, so all are woken to test their own.
    cv_.notify_all();
}

// Returns a copy, so the caller can walk it while library threads go on adding events.
std::vector<Event> EventLog::All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Event> EventLog::OfType(int type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> found;
    for (const Event& e : events_)
        if (e.type == type) found.push_back(e);
    return found;
}

// The predicate runs with the log's mutex held, so it must not call the log itself. It is tested
// before the first wait, so events already logged count; on a time-out its last result is
// returned.
bool EventLog::WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                       int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(events_); });
}

bool EventLog::WaitForType(int type, std::size_t count, int timeout_ms) const {
    return WaitFor(
        [&](const std::vector<Event>& events) {
            std::size_t n = 0;
            for (const Event& e : events)
                if (e.type == type) ++n;
            return n >= count;
        },
        timeout_ms);
}

// Takes the lowest free number from 1 up, or returns 0 when the table is full. From then on the
// table owns the record, until UnregisterDevice deletes it.
int RegisterDevice(int kind, platform::Handle handle, HidLibrary opener) {
    auto* record = new DeviceRecord;
    record->TransportKind = kind;
    if (kind == TransportCom) record->ComHandle = handle;
    if (kind == TransportHid) {
        record->HidHandle = handle;
        record->HidOpener = opener;
    }
    if (kind == TransportTcp) record->TcpSocket = handle;
    std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
    for (int n = 1; n <= MaxDevices; ++n) {
        if (DeviceTable[static_cast<std::size_t>(n)].load() == nullptr) {
            // The number is set before the store, so a thread that loads the slot finds the record
            // filled in.
            record->DeviceNo = n;
            DeviceTable[static_cast<std::size_t>(n)].store(record);
            ++DeviceCount;
            return n;
        }
    }
    delete record;
    return 0;
}

// Returns at once for a number not in use, which lets UnregisterAll try every slot.
void UnregisterDevice(int device) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return;
    StopRecvThread(device);
    {
        std::lock_guard<std::recursive_timed_mutex> lock(DeviceTableMutex);
        // The slot is emptied before the waits below, so nobody new can pick the record up from
        // the table while its present users leave.
        DeviceTable[static_cast<std::size_t>(device)].store(nullptr);
        --DeviceCount;
    }
    // A delivery thread may still be inside its visit of the device, and a
    // sign-in worker or a host call may still hold it.
    WaitUntilNoVisitors(*record);
    while (record->References.load() > 1) platform::SleepMs(1);
    delete record;
}

void UnregisterAll() {
    for (int n = 1; n <= MaxDevices; ++n) UnregisterDevice(n);
}

std::shared_ptr<sim::SimBaseStation> AttachSimCh9326(const std::string& path,
                                                     std::shared_ptr<sim::SimBaseStation> st) {
    // A null station is replaced by a default one, and the return value is then the test's only
    // way to script it.
    if (!st) st = std::make_shared<sim::SimBaseStation>();
    sim::SimCh9326Interface device;
    device.path = path;
    device.station = st;
    sim::SimHidBus::Get().AddCh9326(device);
    return st;
}

platform::Handle OpenSimCh9326(const std::string& path, std::shared_ptr<sim::SimBaseStation> st) {
    AttachSimCh9326(path, std::move(st));
    return platform::CH9326OpenDevicePath(path.c_str());
}

platform::Handle OpenSimSlab(const std::string& serial, std::shared_ptr<sim::SimBaseStation> st) {
    sim::SimSlabBridge bridge;
    bridge.serial = serial;
    bridge.station = std::move(st);
    sim::SimHidBus::Get().AddSlab(bridge);
    std::uint32_t count = 0;
    platform::HidUart_GetNumDevices(&count, platform::kSlabVendorId, platform::kSlabProductId);
    platform::Handle h = 0;
    // Opens the last index, which relies on the bus listing bridges in the order they were added.
    platform::HidUart_Open(&h, count - 1, platform::kSlabVendorId, platform::kSlabProductId);
    return h;
}

int RegisterSimStation(const std::string& name, std::shared_ptr<sim::SimBaseStation> st,
                       Capabilities caps, Bridge bridge) {
    const int device =
        bridge == Bridge::Ch9326
            ? RegisterDevice(TransportHid, OpenSimCh9326(name, std::move(st)), HidLibrary::Ch9326)
            : RegisterDevice(TransportHid, OpenSimSlab(name, std::move(st)),
                             HidLibrary::SiliconLabs);
    DeviceRecord* record = LookupDevice(device);
    EXPECT_NE(record, nullptr) << name;
    if (record == nullptr) return 0;
    // No open command has filled this record, so its capabilities and firmware are written by
    // hand, before the receive thread starts. Any other choice of capabilities leaves the mask as
    // the record was created.
    if (caps == Capabilities::Default) {
        const auto mask = sim::DefaultUsageMask();
        std::memcpy(record->UsageMask, mask.data(), mask.size());
    } else if (caps == Capabilities::Every) {
        std::memset(record->UsageMask, 0xFF, UsageMaskSize);
    }
    record->FirmwareMajor.store(2);
    const int started = StartRecvThread(device);
    EXPECT_EQ(started, RES_OK) << name;
    // When the start fails the record stays in the table, and the fixture's teardown removes it.
    return started == RES_OK ? device : 0;
}

FrameCase::FrameCase(const char* name, std::function<int(int device)> call, std::uint8_t cmd,
                     const char* hex)
    : FrameCase(name, std::move(call), cmd, sim::FromHex(hex)) {}

FrameCase::FrameCase(const char* name, std::function<int(int device)> call, std::uint8_t cmd,
                     Bytes frame)
    : name(name), call(std::move(call)), cmd(cmd), frame(std::move(frame)) {}

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

int CallFromInside(InsideCall call, int own, int other) {
    switch (call) {
        case InsideCall::CloseOwn:
            return ZREDU_CloseDevice(own);
        case InsideCall::Release:
            return ZREDU_Release();
        case InsideCall::StopReceiveOwn:
            return ZREDU_StopRecvData(own);
        case InsideCall::CloseOther:
            return ZREDU_CloseDevice(other);
        case InsideCall::CommandOwn:
            return ZREDU_Reset(own, 0xFFFFFFFFu);
        case InsideCall::CommandOther:
            return ZREDU_Reset(other, 2000);
    }
    // Reached only by a value that matches no case; no library call is made for it.
    return ERR_FAILED;
}

// Polls on the calling thread. The condition is tested before the clock, so it is tried at least
// once even with a time-out of zero.
bool Eventually(const std::function<bool()>& pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool SoakMode() {
    const char* value = std::getenv("VORLANIC_SOAK");
    // Unset, empty and exactly "0" mean off; anything else, even "00", means on.
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

Deadline::Deadline(int seconds) {
    watcher_ = std::thread([this, seconds] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is the wait's predicate, so a test that ends before this thread starts waiting
        // is still noticed. On expiry the process is aborted, since a hung test cannot be made to
        // return.
        if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "deadline of %d s passed in %s\n", seconds,
                     test != nullptr ? test->name() : "(no test)");
        std::abort();
    });
}

Deadline::~Deadline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
}

// The length byte counts all that follows it: status, count, five bytes a card and checksum. Cards
// 12 and 345 give 5 * 2 + 3 = 13, then 00 00 00 00 0C and 00 00 00 01 59. It holds at most 50
// cards (253); 51 would wrap. A count of zero or more replaces the true one, so a test can make
// the two disagree.
Bytes WhitelistFrame(const std::vector<std::uint64_t>& cards, int count) {
    Bytes frame{0xB1, 0x00, static_cast<std::uint8_t>(5 * cards.size() + 3), 0x00,
                static_cast<std::uint8_t>(count < 0 ? cards.size() : count)};
    for (std::uint64_t card : cards)
        for (int i = 4; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(card >> (8 * i)));
    return sim::WithChecksum(frame);
}

std::vector<sim::Piece> FullWhitelistCut(std::size_t at, std::uint32_t gap_ms,
                                         std::vector<std::uint64_t>* cards) {
    cards->clear();
    Bytes stream;
    std::vector<std::size_t> cuts;
    for (std::uint64_t f = 0; f < 4; ++f) {
        std::vector<std::uint64_t> frame;
        // Every card is distinct and full of B1 bytes. The first is B1 00 B1 00 00, which looks
        // like the start of a frame, so a reader that loses its place after a cut would be caught.
        for (std::uint64_t i = 0; i < 50; ++i)
            frame.push_back(0xB100000000ull | ((i % 3) << 24) | (0xB1ull << 16) | (f << 8) | i);
        cuts.push_back(stream.size() + at);
        const Bytes bytes = WhitelistFrame(frame);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        cards->insert(cards->end(), frame.begin(), frame.end());
    }
    std::vector<sim::Piece> pieces;
    std::size_t from = 0;
    std::uint32_t delay = 0;
    cuts.push_back(stream.size());
    for (std::size_t cut : cuts) {
        // Skips empty pieces and cuts past the end. Each frame is 256 bytes, so a cut at 100 gives
        // pieces of 100, 256, 256, 256 and 156 bytes, while a cut at 0 gives four whole frames.
        if (cut <= from || cut > stream.size()) continue;
        pieces.push_back({Bytes(stream.begin() + static_cast<long>(from),
                                stream.begin() + static_cast<long>(cut)),
                          delay, true});
        from = cut;
        // Delays count from the request, not from the piece before, so they add up: 0, gap, twice
        // the gap and so on.
        delay += gap_ms;
    }
    return pieces;
}

void LibraryTest::SetUp() {
    sim::SimHidBus::Get().Reset();
    EventLog::Get().Clear();
    // The callback is in place before the library starts, so no early event is missed.
    EventLog::Get().Install();
    ASSERT_EQ(ZREDU_Init(), RES_OK);
}

void LibraryTest::TearDown() {
    // Devices go first, as their receive threads may still be using stations on the bus.
    UnregisterAll();
    sim::SimHidBus::Get().Reset();
}

}  // namespace testsupport
