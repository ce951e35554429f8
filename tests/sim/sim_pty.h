// A SimBaseStation on the master side of a pseudo-terminal: the library
// opens the slave's /dev/pts/N name through its serial path.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "sim/sim_station.h"

namespace sim {

// How the slave side is left before the library opens it: raw, or at the
// kernel's defaults (echo, line editing, XON/XOFF), as a freshly plugged
// port is.
enum class SlaveSettings { Raw, KernelDefaults };

class SimPty {
public:
    explicit SimPty(std::shared_ptr<SimBaseStation> station,
                    SlaveSettings settings = SlaveSettings::Raw);
    ~SimPty();
    SimPty(const SimPty&) = delete;
    SimPty& operator=(const SimPty&) = delete;

    // The name the library opens, e.g. /dev/pts/7.
    const std::string& SlaveName() const { return slave_name_; }
    SimBaseStation& Station() { return *station_; }
    // Stops the pump and closes the master: the slave hangs up.
    void Close();
    // Stops reading from the master, so writes from the library back up
    // until the terminal's buffer is full.
    void StopDraining();
    // Reads from the master again: what backed up reaches the station.
    void ResumeDraining();

private:
    void Pump();

    std::shared_ptr<SimBaseStation> station_;
    int master_ = -1;
    std::string slave_name_;
    std::atomic<bool> running_{true};
    std::atomic<bool> draining_{true};
    std::thread pump_;
};

}  // namespace sim
