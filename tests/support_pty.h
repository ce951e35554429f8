// A station on a pseudo-terminal, registered as a serial device: the shared
// fixture of the suites that reach the serial path (POSIX builds only).
#pragma once

#include <algorithm>
#include <memory>

#include "platform/serial.h"
#include "sim/sim_pty.h"
#include "support.h"

namespace testsupport {

// The station sits on the master side; the library's serial layer opens the
// slave and the port is registered as a serial device, with its receive
// thread running when `receive`.  The slave starts raw, or at the kernel's
// defaults with SlaveSettings::KernelDefaults.  `port` and `device` stay 0 (after a test
// failure) when that fails.  The device is unregistered and the port closed
// when this ends.
struct PtyStation {
    explicit PtyStation(bool receive = true, Capabilities caps = Capabilities::None,
                        sim::SlaveSettings settings = sim::SlaveSettings::Raw)
        : pty(station, settings) {
        port = platform::SerialOpen(pty.SlaveName());
        EXPECT_NE(port, 0u);
        if (port == 0) return;
        registered_ = RegisterDevice(vorlanic::TransportCom, port);
        vorlanic::DeviceRecord* record = vorlanic::LookupDevice(registered_);
        EXPECT_NE(record, nullptr);
        if (record == nullptr) return;
        if (caps == Capabilities::Default) {
            const auto mask = sim::DefaultUsageMask();
            std::copy(mask.begin(), mask.end(), record->UsageMask);
        } else if (caps == Capabilities::Every) {
            std::fill(record->UsageMask, record->UsageMask + vorlanic::UsageMaskSize, 0xFF);
        }
        if (receive) {
            const int started = vorlanic::StartRecvThread(registered_);
            EXPECT_EQ(started, RES_OK);
            if (started != RES_OK) return;
        }
        device = registered_;
    }
    ~PtyStation() {
        if (registered_ != 0) UnregisterDevice(registered_);
        if (port != 0) platform::SerialClose(port);
    }
    PtyStation(const PtyStation&) = delete;
    PtyStation& operator=(const PtyStation&) = delete;

    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    sim::SimPty pty;
    platform::Handle port = 0;
    int device = 0;

private:
    int registered_ = 0;
};

}  // namespace testsupport
