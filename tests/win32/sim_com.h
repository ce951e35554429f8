// A SimBaseStation on one COM port of a linked pair (two pseudo-terminals
// joined by socat, each reached through a symlink in the Wine prefix's
// dosdevices): the library opens the other port.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/handle.h"
#include "sim/sim_station.h"

namespace sim {

class SimComPort {
public:
    // Opens `port` (for example "COM8") for the station; Opened() tells
    // whether that worked.
    SimComPort(std::shared_ptr<SimBaseStation> station, const std::string& port);
    ~SimComPort();
    SimComPort(const SimComPort&) = delete;
    SimComPort& operator=(const SimComPort&) = delete;

    bool Opened() const { return handle_ != 0; }
    SimBaseStation& Station() { return *station_; }

private:
    void Pump();

    std::shared_ptr<SimBaseStation> station_;
    platform::Handle handle_ = 0;
    std::atomic<bool> running_{true};
    std::thread pump_;
};

// The two COM names of the pair the test runs with: VORLANIC_STATION_COM
// and VORLANIC_LIBRARY_COM, set by with_com_pair.sh; empty when unset.
std::string StationComName();
std::string LibraryComName();

}  // namespace sim
