// Shared fixtures of the test suites.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "sim/sim_bridges.h"
#include "sim/sim_station.h"
#include "vorlanic.h"

namespace testsupport {

using sim::Bytes;

// One callback event, copied.
struct Event {
    int device;
    int type;
    int length;
    std::string data;  // bytes as received; empty for null data
    bool null_data;
};

// Collects every event the library sends (install with Install()).
class EventLog {
public:
    static EventLog& Get();
    void Install();  // sets the library callback to this log
    void Clear();
    std::vector<Event> All() const;
    std::vector<Event> OfType(int type) const;
    // Waits until `pred` holds over the events, at most `timeout_ms`.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                 int timeout_ms = 3000) const;
    bool WaitForType(int type, std::size_t count = 1, int timeout_ms = 3000) const;
    void Add(const Event& e);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

// Registers a device record for a transport without the open sequence, so
// the writers, the receive thread and the exchange can be tested alone.
// Returns the device number.
int RegisterDevice(int kind, platform::Handle handle,
                   vorlanic::HidLibrary opener = vorlanic::HidLibrary::None);
// Stops the receive thread and removes a device registered above.
void UnregisterDevice(int device);
void UnregisterAll();

// Attaches station `st` (a new one when none is given) at `path` behind the
// simulated CH9326 library; returns the station.
std::shared_ptr<sim::SimBaseStation> AttachSimCh9326(const std::string& path,
                                                     std::shared_ptr<sim::SimBaseStation> st = {});

// Attaches a simulated CH9326 station at `path` and opens it through the
// simulated library (no service involved); returns the handle.
platform::Handle OpenSimCh9326(const std::string& path, std::shared_ptr<sim::SimBaseStation> st);
platform::Handle OpenSimSlab(const std::string& serial, std::shared_ptr<sim::SimBaseStation> st);

// The two simulated bridge libraries a station can sit behind.
enum class Bridge { Ch9326, SiliconLabs };

// The capability block a registered station gets in place of the one an
// open would read.
enum class Capabilities {
    None,     // all zero, as registered
    Default,  // the simulator's default block, sim::DefaultUsageMask()
    Every,    // every bit set
};

// Registers station `st` behind the simulated `bridge` library, as `name`
// (the CH9326 path or the bridge's serial number), the way an open would
// leave it but without the open sequence: capability block `caps`, firmware
// major 2, receive thread running.  Returns the device number; 0, after a
// test failure, when the station could not be registered or its thread did
// not start.
int RegisterSimStation(const std::string& name, std::shared_ptr<sim::SimBaseStation> st,
                       Capabilities caps = Capabilities::Default, Bridge bridge = Bridge::Ch9326);

// One row of a table of host calls and the frame each one sends.  The frame
// is given as bytes or as hex text.
struct FrameCase {
    FrameCase(const char* name, std::function<int(int device)> call, std::uint8_t cmd,
              const char* hex);
    FrameCase(const char* name, std::function<int(int device)> call, std::uint8_t cmd, Bytes frame);
    const char* name;
    std::function<int(int device)> call;
    std::uint8_t cmd;
    Bytes frame;
};
void PrintTo(const FrameCase& c, std::ostream* os);

// A whitelist frame as a station sends it: B1 00 L 00 count cards... chk,
// count being the number of cards unless given.
Bytes WhitelistFrame(const std::vector<std::uint64_t>& cards, int count = -1);

// The longest read-back: four frames of 50 cards (256 bytes each), sent back
// to back and cut `at` bytes into every frame, so that each cut begins a read
// of its own, `gap_ms` after the piece before.  The cards, in order, go to
// *cards; some of their bytes are 0xB1, the head byte of a frame.
std::vector<sim::Piece> FullWhitelistCut(std::size_t at, std::uint32_t gap_ms,
                                         std::vector<std::uint64_t>* cards);

// Host calls a test makes from inside a callback, about the device whose
// event is being handled ("own") or another station ("other").
enum class InsideCall { CloseOwn, Release, StopReceiveOwn, CloseOther, CommandOwn, CommandOther };
// Makes `call` and returns its result.
int CallFromInside(InsideCall call, int own, int other);

// Polls `pred` until it holds or `timeout_ms` passed.
bool Eventually(const std::function<bool()>& pred, int timeout_ms = 3000);

// VORLANIC_SOAK set (and not "0"): the fault tests run bigger and longer.
bool SoakMode();

// Aborts the test binary, naming the running test, when the scope outlives
// `seconds`: a deadlock shows as the test that hung, not as a ctest time-out.
class Deadline {
public:
    explicit Deadline(int seconds);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

// Base fixture: a fresh simulated bus, the event log installed, the library
// initialised; everything registered is removed afterwards.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace testsupport
