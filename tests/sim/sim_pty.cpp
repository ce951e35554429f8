/*
 * Joins a simulated station to the master side of a pseudo-terminal, so that code which opens the
 * slave name talks to it as to a serial port. The constructor prepares the terminal and then
 * starts one thread that runs Pump, which moves bytes both ways until Close. The draining flag
 * stops only the direction towards the station.
 */
#include "sim/sim_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace sim {

SimPty::SimPty(std::shared_ptr<SimBaseStation> station, SlaveSettings settings)
    : station_(std::move(station)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("no ptsname");
    slave_name_ = name;
    // Raw from the start, so nothing the station sends before the library
    // opens the port is echoed or translated; or left as the kernel made it.
    int slave = settings == SlaveSettings::Raw ? ::open(name, O_RDWR | O_NOCTTY) : -1;
    if (slave >= 0) {
        termios tio{};
        if (::tcgetattr(slave, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(slave, TCSANOW, &tio);
        }
        ::close(slave);
    }
    pump_ = std::thread([this] { Pump(); });
}

SimPty::~SimPty() { Close(); }

void SimPty::Close() {
    // The exchange lets only the first call join. The join comes before the close, so the pump
    // does not use a descriptor that has been closed and perhaps reused.
    if (running_.exchange(false) && pump_.joinable()) pump_.join();
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

void SimPty::StopDraining() { draining_ = false; }

void SimPty::ResumeDraining() { draining_ = true; }

void SimPty::Pump() {
    std::uint8_t buffer[4096];
    Bytes pending;
    while (running_) {
        pollfd p{master_, static_cast<short>(draining_ ? POLLIN : 0), 0};
        if (!pending.empty()) p.events |= POLLOUT;
        ::poll(&p, 1, 1);
        // No slave open: the master reports a hang-up at once; don't spin.
        if (p.revents & POLLHUP) ::usleep(1000);
        if (draining_) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) station_->Feed(buffer, static_cast<std::size_t>(n));
        }
        // The station is asked for more only when pending is empty; a short write keeps its rest
        // there, so the bytes stay in order.
        if (pending.empty()) {
            long n = station_->Read(buffer, sizeof buffer);
            if (n > 0) pending.assign(buffer, buffer + n);
        }
        if (!pending.empty()) {
            ssize_t n = ::write(master_, pending.data(), pending.size());
            if (n > 0) pending.erase(pending.begin(), pending.begin() + n);
        }
    }
}

}  // namespace sim
