// The simulated CH9326 and HID-to-UART client libraries: the bridge backend
// of the test binaries.  A test lists the HID interfaces and bridges that
// are "attached", each optionally wired to a SimBaseStation, and can read
// back what the library did with them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_station.h"

namespace sim {

struct SimCh9326Interface {
    std::string path;            // as CH9326GetDevicePath reports it
    std::u16string maker = u"";  // USB manufacturer string (empty: the expected maker)
    bool probe_opens = true;     // the probe open succeeds
    bool ch9326_opens = true;    // CH9326OpenDevicePath succeeds
    bool attributes_ok = true;
    bool rate_ok = true;
    bool maker_readable = true;  // false: the maker is written, the call fails
    bool thread_data_ok = true;  // CH9326InitThreadData succeeds
    std::shared_ptr<SimBaseStation> station{};
};

struct SimSlabBridge {
    std::string serial;
    bool string_ok = true;
    bool open_ok = true;
    bool part_number_ok = true;
    bool set_config_ok = true;
    bool get_config_ok = true;
    bool config_reads_back = true;  // GetUartConfig reports what was set
    bool timeouts_ok = true;
    std::shared_ptr<SimBaseStation> station{};
};

// The attached devices and a record of the library's calls.  All methods
// are thread-safe.
class SimHidBus {
public:
    static SimHidBus& Get();
    // Detaches everything and clears the record; open handles are forgotten.
    void Reset();
    void AddCh9326(SimCh9326Interface device);
    void AddSlab(SimSlabBridge bridge);
    // Make enumeration of Silicon Labs bridges fail.
    void SetSlabEnumerationFails(bool fails);

    // Handles currently open through either library.
    int OpenHandles() const;
    // The lengths of the pieces handed to CH9326WriteData, in order.
    std::vector<std::uint32_t> Ch9326Pieces() const;
    // Names of every library call made, in order ("HidUart_Write", ...).
    std::vector<std::string> Calls() const;
    std::size_t CountCalls(const std::string& name) const;
    void ClearRecord();
    // The next CH9326WriteData calls fail after `ok` more succeed (-1: never).
    void FailCh9326WritesAfter(int ok);
};

// The UTF-16 form of the expected manufacturer string.
std::u16string ExpectedMakerUtf16();

}  // namespace sim
