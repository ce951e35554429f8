// The bridge backend of the test binaries: the platform's CH9326 and
// HID-to-UART operations, answered by SimHidBus.
#include "sim/sim_bridges.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ch9326.h"
#include "platform/slab_hid_uart.h"
#include "vorlanic_settings.h"

namespace sim {
namespace {

using platform::Handle;

// Tags each handle with the library that opened it, so that a call of one library refuses a handle
// of the other.
enum class Library { Ch9326, Slab };

// What a handle stands for: index is a position in ch9326 or slab, chosen by library. Positions
// hold because the vectors only grow until Reset, which forgets the open handles too.
struct OpenEntry {
    Library library;
    std::size_t index;
    std::uint32_t read_timeout_ms = 500;
    // How long a write to a stuck station waits before it gives up.
    std::uint32_t write_timeout_ms = 500;
};

// The one store behind SimHidBus and the platform functions. Its mutex guards every other field,
// and it is not recursive, so code that holds it must not call a function that locks it again.
struct BusState {
    std::mutex mutex;
    std::vector<SimCh9326Interface> ch9326;
    std::vector<SimSlabBridge> slab;
    bool slab_enumeration_fails = false;
    std::map<Handle, OpenEntry> open;
    Handle next_handle = 0x10000;
    std::vector<std::uint32_t> pieces;
    std::vector<std::string> calls;
    // Below 0 there is no limit, 0 refuses every write, and a positive count goes down by one with
    // each write let through.
    int ch9326_writes_left = -1;
    struct UartConfig {
        std::uint32_t baud = 9600;
        std::uint8_t data = 0, parity = 0, stop = 0, flow = 0;
    };
    // Keyed by handle, not by bridge. WithSlab creates the entry on first use, so an unconfigured
    // handle reads back 9600 baud and zeros.
    std::map<Handle, UartConfig> config;
};

BusState& State() {
    static BusState state;
    return state;
}

// Compares without regard to case. Sizes are checked first because this form of std::equal reads
// as many characters from b as a holds; the casts keep negative char values out of toupper, where
// they are undefined.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The entry of an open handle of `library`, or null.  Under the bus lock.
OpenEntry* Find(BusState& s, Handle h, Library library) {
    auto it = s.open.find(h);
    if (it == s.open.end() || it->second.library != library) return nullptr;
    return &it->second;
}

// Logs the call even when the handle is unknown. The station comes back as a shared_ptr copy, so
// callers use it after the bus lock is released, even if Reset detaches it meanwhile. Null can
// mean a bad handle or a device with no station; found tells the two apart.
std::shared_ptr<SimBaseStation> StationOf(Handle h, Library library, const char* call,
                                          OpenEntry* copy = nullptr, bool* found = nullptr) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back(call);
    OpenEntry* e = Find(s, h, library);
    if (found) *found = e != nullptr;
    if (!e) return nullptr;
    if (copy) *copy = *e;
    return library == Library::Ch9326 ? s.ch9326[e->index].station : s.slab[e->index].station;
}

void Record(const char* call) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back(call);
}

}  // namespace

SimHidBus& SimHidBus::Get() {
    static SimHidBus bus;
    return bus;
}

// Leaves next_handle running, so a handle kept from before the reset is not given out again and
// later calls with it fail as unknown.
void SimHidBus::Reset() {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ch9326.clear();
    s.slab.clear();
    s.slab_enumeration_fails = false;
    s.open.clear();
    s.pieces.clear();
    s.calls.clear();
    s.ch9326_writes_left = -1;
    s.config.clear();
}

void SimHidBus::AddCh9326(SimCh9326Interface device) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (device.maker.empty()) device.maker = ExpectedMakerUtf16();
    s.ch9326.push_back(std::move(device));
}

void SimHidBus::AddSlab(SimSlabBridge bridge) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.slab.push_back(std::move(bridge));
}

void SimHidBus::SetSlabEnumerationFails(bool fails) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.slab_enumeration_fails = fails;
}

int SimHidBus::OpenHandles() const {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.open.size());
}

std::vector<std::uint32_t> SimHidBus::Ch9326Pieces() const {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.pieces;
}

std::vector<std::string> SimHidBus::Calls() const {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

std::size_t SimHidBus::CountCalls(const std::string& name) const {
    auto calls = Calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

void SimHidBus::ClearRecord() {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pieces.clear();
    s.calls.clear();
}

// With ok = 2, two writes pass and the third and later ones return 0 until a new count is set or
// Reset lifts the limit.
void SimHidBus::FailCh9326WritesAfter(int ok) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ch9326_writes_left = ok;
}

std::u16string ExpectedMakerUtf16() {
    std::u16string text;
    for (const char* p = vorlanic::ExpectedMaker; *p; ++p)
        text.push_back(static_cast<char16_t>(*p));
    return text;
}

}  // namespace sim

// ---------------------------------------------------------------- backend
namespace platform {

using sim::BusState;
using sim::Library;
using sim::State;

int CH9326DllInt() {
    sim::Record("CH9326DllInt");
    return 1;
}

int CH9326GetHidGuid(void* guid16) {
    std::memset(guid16, 0, 16);
    return 1;
}

// An index past the last interface returns 0, which ends an enumeration. Longer paths are cut to
// fit: with size 8, seven characters and the terminator are written.
int CH9326GetDevicePath(std::uint32_t index, char* path, std::uint32_t size) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index >= s.ch9326.size() || size == 0) return 0;
    const std::string& p = s.ch9326[index].path;
    const std::size_t n = std::min<std::size_t>(p.size(), size - 1);
    std::memcpy(path, p.data(), n);
    path[n] = '\0';
    return 1;
}

// Opens no handle, so OpenHandles does not change. The first interface whose path matches decides;
// an unknown path fails.
bool HidProbeOpen(const char* path) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back("HidProbeOpen");
    for (const auto& d : s.ch9326)
        if (sim::SameText(d.path, path)) return d.probe_opens;
    return false;
}

// The first matching path decides, even when that interface refuses to open. Opening the same path
// twice gives two handles, each with its own timeouts.
Handle CH9326OpenDevicePath(const char* path) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back("CH9326OpenDevicePath");
    for (std::size_t i = 0; i < s.ch9326.size(); ++i) {
        if (!sim::SameText(s.ch9326[i].path, path)) continue;
        if (!s.ch9326[i].ch9326_opens) return kInvalidHandle;
        const Handle h = s.next_handle++;
        s.open[h] = sim::OpenEntry{Library::Ch9326, i};
        return h;
    }
    return kInvalidHandle;
}

namespace {
// Runs `test` on the CH9326 interface behind `h`; 0 for a foreign handle.
template <typename F>
int WithCh9326(Handle h, const char* call, F test) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back(call);
    sim::OpenEntry* e = sim::Find(s, h, Library::Ch9326);
    if (!e) return 0;
    // The test runs under the bus lock, so it must only look at or change the entry, and must not
    // call back into the bus.
    return test(s.ch9326[e->index], *e) ? 1 : 0;
}
// Counterpart of WithCh9326 with the result turned round: 0 is success here and 1 failure, as the
// HidUart functions return. The test gets the handle's UART settings instead of its open entry.
template <typename F>
int WithSlab(Handle h, const char* call, F test) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back(call);
    sim::OpenEntry* e = sim::Find(s, h, Library::Slab);
    if (!e) return 1;  // a status other than 0
    return test(s.slab[e->index], s.config[h]) ? 0 : 1;
}
}  // namespace

int CH9326GetAttributes(Handle h, std::uint16_t* vendor, std::uint16_t* product,
                        std::uint16_t* version) {
    *vendor = 0x1A86;
    *product = 0xE010;
    *version = 0x0100;
    // The three values are already written at this point, so a caller gets them even when the call
    // fails; only the return value tells.
    return WithCh9326(
        h, "CH9326GetAttributes",
        [](const sim::SimCh9326Interface& d, sim::OpenEntry&) { return d.attributes_ok; });
}

int CH9326GetBufferLen(Handle h, std::uint16_t* input_len, std::uint16_t* output_len) {
    *input_len = 32;
    *output_len = 32;
    return WithCh9326(h, "CH9326GetBufferLen",
                      [](const sim::SimCh9326Interface&, sim::OpenEntry&) { return true; });
}

int CH9326SetRate(Handle h, std::uint8_t baud, std::uint8_t parity, std::uint8_t stop,
                  std::uint8_t data_bits, std::uint8_t interval) {
    // Only this one combination is accepted, so a caller that passes other line settings sees the
    // call fail even on an interface with rate_ok set.
    const bool expected =
        baud == 13 && parity == 4 && stop == 1 && data_bits == 4 && interval == 0x30;
    return WithCh9326(h, "CH9326SetRate", [&](const sim::SimCh9326Interface& d, sim::OpenEntry&) {
        return d.rate_ok && expected;
    });
}

int CH9326SetTimeOut(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) {
    return WithCh9326(h, "CH9326SetTimeOut",
                      [&](const sim::SimCh9326Interface&, sim::OpenEntry& e) {
                          // Kept per handle: CH9326ReadData waits up to the first value, and
                          // CH9326WriteData on a stuck station waits the second before it fails.
                          e.read_timeout_ms = read_ms;
                          e.write_timeout_ms = write_ms;
                          return true;
                      });
}

int CH9326GetManufacturerString(Handle h, void* buffer, std::uint32_t bytes, std::uint32_t units) {
    return WithCh9326(
        h, "CH9326GetManufacturerString", [&](const sim::SimCh9326Interface& d, sim::OpenEntry&) {
            // The room is the smaller of units and bytes / 2, less one unit for the terminator.
            // With bytes 64 and units 20, at most 19 characters are copied.
            const std::size_t n =
                std::min<std::size_t>(d.maker.size(), std::min<std::size_t>(units, bytes / 2) - 1);
            std::memset(buffer, 0, bytes);
            std::memcpy(buffer, d.maker.data(), n * 2);
            return d.maker_readable;
        });
}

// Splits the work in two: lookup and bookkeeping under the bus lock, then the station's part
// without it. Sleeping or feeding under the lock would hold up every other bus call, such as a
// read on another handle.
int CH9326WriteData(Handle h, const std::uint8_t* data, std::uint32_t count, Handle) {
    std::shared_ptr<sim::SimBaseStation> station;
    std::uint32_t write_timeout_ms = 0;
    {
        BusState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.emplace_back("CH9326WriteData");
        sim::OpenEntry* e = sim::Find(s, h, Library::Ch9326);
        if (!e) return 0;
        // A refused write leaves no entry in pieces. A write let through uses up one of the
        // allowance even if the station then turns out stuck or vanished.
        if (s.ch9326_writes_left == 0) return 0;
        if (s.ch9326_writes_left > 0) --s.ch9326_writes_left;
        s.pieces.push_back(count);
        station = s.ch9326[e->index].station;
        write_timeout_ms = e->write_timeout_ms;
    }
    if (!station) return 1;
    if (station->Stuck()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(write_timeout_ms));
        return 0;
    }
    return station->Feed(data, count) ? 1 : 0;
}

int CH9326ReadData(Handle h, std::uint8_t* buffer, std::uint32_t* count, Handle) {
    sim::OpenEntry entry{};
    bool found = false;
    auto station = sim::StationOf(h, Library::Ch9326, "CH9326ReadData", &entry, &found);
    // count is both input and output, so the room must be saved before it is set to 0 for the
    // failure paths.
    const std::uint32_t room = *count;
    *count = 0;
    if (!found) return 0;
    if (!station) return 1;
    // The result is not needed: after a timeout Read returns 0 bytes, which is a success with
    // count 0, and after Vanish it returns -1, which is a failure.
    station->WaitReadable(entry.read_timeout_ms);
    const long n = station->Read(buffer, room);
    if (n < 0) return 0;
    *count = static_cast<std::uint32_t>(n);
    return 1;
}

int CH9326InitThreadData(Handle h) {
    return WithCh9326(
        h, "CH9326InitThreadData",
        [](const sim::SimCh9326Interface& d, sim::OpenEntry&) { return d.thread_data_ok; });
}

// Unlike CH9326ReadData this does not wait; with nothing due it succeeds at once with count 0.
int CH9326ReadThreadData(Handle h, std::uint8_t* buffer, std::uint32_t* count) {
    bool found = false;
    auto station = sim::StationOf(h, Library::Ch9326, "CH9326ReadThreadData", nullptr, &found);
    const std::uint32_t room = *count;
    *count = 0;
    if (!found) return 0;
    if (!station) return 1;
    const long n = station->Read(buffer, room);
    if (n < 0) return 0;
    *count = static_cast<std::uint32_t>(n);
    return 1;
}

int CH9326ClearThreadData(Handle h) {
    bool found = false;
    auto station = sim::StationOf(h, Library::Ch9326, "CH9326ClearThreadData", nullptr, &found);
    if (station) station->DropOutput();
    return found ? 1 : 0;
}

int CH9326StopThread(Handle h) {
    return WithCh9326(h, "CH9326StopThread",
                      [](const sim::SimCh9326Interface&, sim::OpenEntry&) { return true; });
}

int CH9326CloseDevice(Handle h) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back("CH9326CloseDevice");
    if (!sim::Find(s, h, Library::Ch9326)) return 0;
    s.open.erase(h);
    return 1;
}

Handle MakeIoEvent() {
    sim::Record("MakeIoEvent");
    return 0;
}

void CloseIoEvent(Handle) {}

int HidUart_GetNumDevices(std::uint32_t* count, std::uint16_t vid, std::uint16_t pid) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back("HidUart_GetNumDevices");
    *count = 0;
    if (s.slab_enumeration_fails || vid != kSlabVendorId || pid != kSlabProductId) return 1;
    *count = static_cast<std::uint32_t>(s.slab.size());
    return 0;
}

int HidUart_GetString(std::uint32_t index, std::uint16_t, std::uint16_t, char* buffer,
                      std::uint32_t option) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back("HidUart_GetString");
    if (index >= s.slab.size() || !s.slab[index].string_ok || option != kSlabSerialString) return 1;
    const std::string& serial = s.slab[index].serial;
    // At most 259 characters and a terminator are written, so the caller's buffer must hold 260
    // bytes for the longest serial.
    const std::size_t n = std::min<std::size_t>(serial.size(), 259);
    std::memcpy(buffer, serial.data(), n);
    buffer[n] = '\0';
    return 0;
}

int HidUart_Open(Handle* device, std::uint32_t index, std::uint16_t, std::uint16_t) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back("HidUart_Open");
    if (index >= s.slab.size() || !s.slab[index].open_ok) return 1;
    const Handle h = s.next_handle++;
    s.open[h] = sim::OpenEntry{Library::Slab, index};
    *device = h;
    return 0;
}

int HidUart_GetPartNumber(Handle device, std::uint8_t* part, std::uint8_t* version) {
    *part = 0x0A;
    *version = 0x01;
    return WithSlab(
        device, "HidUart_GetPartNumber",
        [](const sim::SimSlabBridge& b, BusState::UartConfig&) { return b.part_number_ok; });
}

int HidUart_SetUartConfig(Handle device, std::uint32_t baud, std::uint8_t data_bits,
                          std::uint8_t parity, std::uint8_t stop_bits, std::uint8_t flow) {
    return WithSlab(device, "HidUart_SetUartConfig",
                    [&](const sim::SimSlabBridge& b, BusState::UartConfig& c) {
                        if (!b.set_config_ok) return false;
                        c = BusState::UartConfig{baud, data_bits, parity, stop_bits, flow};
                        return true;
                    });
}

int HidUart_GetUartConfig(Handle device, std::uint32_t* baud, std::uint8_t* data_bits,
                          std::uint8_t* parity, std::uint8_t* stop_bits, std::uint8_t* flow) {
    // Without config_reads_back only the baud is replaced, by 9600; a caller notices by comparing
    // it with, say, the 115200 it set.
    return WithSlab(device, "HidUart_GetUartConfig",
                    [&](const sim::SimSlabBridge& b, BusState::UartConfig& c) {
                        *baud = b.config_reads_back ? c.baud : 9600;
                        *data_bits = c.data;
                        *parity = c.parity;
                        *stop_bits = c.stop;
                        *flow = c.flow;
                        return b.get_config_ok;
                    });
}

int HidUart_SetTimeouts(Handle device, std::uint32_t, std::uint32_t write_ms) {
    // WithSlab hands its test no open entry, so the timeout is stored in a second step. The lock
    // is released between the two, hence the new lookup: the handle may have been closed
    // meanwhile. The read timeout is ignored, and HidUart_Read does not wait.
    const int status = WithSlab(
        device, "HidUart_SetTimeouts",
        [](const sim::SimSlabBridge& b, BusState::UartConfig&) { return b.timeouts_ok; });
    if (status == 0) {
        BusState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (sim::OpenEntry* e = sim::Find(s, device, Library::Slab)) e->write_timeout_ms = write_ms;
    }
    return status;
}

int HidUart_Write(Handle device, const std::uint8_t* data, std::uint32_t count,
                  std::uint32_t* written) {
    bool found = false;
    sim::OpenEntry entry{};
    auto station = sim::StationOf(device, Library::Slab, "HidUart_Write", &entry, &found);
    *written = 0;
    if (!found) return 1;
    if (station && station->Stuck()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(entry.write_timeout_ms));
        return 1;
    }
    if (station && !station->Feed(data, count)) return 1;
    *written = count;
    return 0;
}

// Returns at once: status 0 with read at 0 means that nothing is due yet or that no station is
// wired.
int HidUart_Read(Handle device, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) {
    bool found = false;
    auto station = sim::StationOf(device, Library::Slab, "HidUart_Read", nullptr, &found);
    *read = 0;
    if (!found) return 1;
    if (!station) return 0;
    const long n = station->Read(buffer, count);
    if (n < 0) return 1;
    *read = static_cast<std::uint32_t>(n);
    return 0;
}

// Both selector arguments are ignored; what is dropped is station output that is due, while bytes
// already written to the station stay.
int HidUart_FlushBuffers(Handle device, int, int) {
    bool found = false;
    auto station = sim::StationOf(device, Library::Slab, "HidUart_FlushBuffers", nullptr, &found);
    if (station) station->DropOutput();
    return found ? 0 : 1;
}

int HidUart_Close(Handle device) {
    BusState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.emplace_back("HidUart_Close");
    if (!sim::Find(s, device, Library::Slab)) return 1;
    s.open.erase(device);
    s.config.erase(device);
    return 0;
}

}  // namespace platform
