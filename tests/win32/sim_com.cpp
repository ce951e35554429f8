/*
 * Relays bytes between a simulated station and a serial port. A single thread, started by the
 * constructor once the port opens, feeds received bytes to the station and writes the station's
 * output back. The destructor ends that thread.
 */
#include "sim_com.h"

#include <cstdlib>
#include <vector>

#include "platform/serial.h"
#include "platform/sync.h"

namespace sim {

// The number is read after the first three characters: "COM12" gives 12 and gets the prefix,
// "COM8" opens as is.
SimComPort::SimComPort(std::shared_ptr<SimBaseStation> station, const std::string& port)
    // COM10 and above are reached only behind the device-namespace prefix.
    : station_(std::move(station)),
      handle_(platform::SerialOpen(std::atoi(port.c_str() + 3) >= 10 ? "\\\\.\\" + port : port)) {
    if (handle_ != 0) pump_ = std::thread([this] { Pump(); });
}

SimComPort::~SimComPort() {
    running_ = false;
    // Pump() uses the handle until it returns, so the join must precede the close.
    if (pump_.joinable()) pump_.join();
    if (handle_ != 0) platform::SerialClose(handle_);
}

void SimComPort::Pump() {
    std::uint8_t buffer[4096];
    std::vector<std::uint8_t> pending;
    while (running_) {
        std::uint32_t got = 0;
        if (platform::SerialRead(handle_, buffer, sizeof buffer, &got) && got > 0)
            station_->Feed(buffer, got);
        // Fetching only once the backlog is gone keeps bytes in order: if 4 of 10 are written, the
        // other 6 go out first.
        if (pending.empty()) {
            const long n = station_->Read(buffer, sizeof buffer);
            if (n > 0) pending.assign(buffer, buffer + n);
        }
        if (!pending.empty()) {
            std::uint32_t written = 0;
            if (platform::SerialWrite(handle_, pending.data(),
                                      static_cast<std::uint32_t>(pending.size()), &written))
                pending.erase(pending.begin(), pending.begin() + written);
        }
        if (got == 0 && pending.empty()) platform::SleepMs(1);
    }
}

namespace {
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    // A std::string must not be built from the null that getenv returns for an unset variable.
    return value ? value : "";
}
}  // namespace

std::string StationComName() { return Env("VORLANIC_STATION_COM"); }
std::string LibraryComName() { return Env("VORLANIC_LIBRARY_COM"); }

}  // namespace sim
