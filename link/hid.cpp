// The two USB HID bridges: listing them, opening one by its listed name,
// closing it, and LastCh9326Handle.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "link/link.h"
#include "platform/ch9326.h"
#include "platform/slab_hid_uart.h"
#include "platform/text.h"
#include "vorlanic.h"
#include "vorlanic_settings.h"

namespace vorlanic {

std::atomic<Handle> LastCh9326Handle{0};

namespace {

using platform::kSlabProductId;
using platform::kSlabSerialString;
using platform::kSlabVendorId;

constexpr std::uint32_t kPathRoom = 1024;  // CH9326GetDevicePath's buffer
constexpr std::uint32_t kMakerUnits = 64;  // manufacturer string, UTF-16 units
constexpr std::size_t kMakerRoom = 128;    // the same, converted

// The chip's UART at 115200 baud, no parity, one stop bit, 8 data bits, in
// the CH9326 library's codes.
constexpr std::uint8_t kRateBaud = 13, kRateParity = 4, kRateStop = 1, kRateData = 4,
                       kRateInterval = 0x30;

// 115200 baud, 8 data bits, no parity, short stop bit, no flow control, in
// the HID-to-UART library's codes.
constexpr std::uint32_t kSlabBaud = 115200;
constexpr std::uint8_t kSlabDataBits = 3, kSlabParity = 0, kSlabStopBits = 0, kSlabFlow = 0;
constexpr std::uint32_t kSlabReadTimeoutMs = 0, kSlabWriteTimeoutMs = 200;

void UpperCaseAscii(char* text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

bool SameTextIgnoringCase(const char* a, const char* b) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (; *a && *b; ++a, ++b)
        if (upper(*a) != upper(*b)) return false;
    return *a == *b;
}

// The chip's UART and time-outs, as both the listing and the open set them.
bool SetCh9326Rate(Handle h) {
    std::uint16_t input_len = 0, output_len = 0;
    platform::CH9326GetBufferLen(h, &input_len, &output_len);
    if (platform::CH9326SetRate(h, kRateBaud, kRateParity, kRateStop, kRateData, kRateInterval) ==
        0)
        return false;
    platform::CH9326SetTimeOut(h, Ch9326TimeoutMs, Ch9326TimeoutMs);
    return true;
}

// Copies a name into the next free row (the caller checks that one is free).
void PutRow(char (*rows)[DeviceNameRoom], int* filled, const char* name) {
    const std::size_t length = std::min<std::size_t>(std::strlen(name), DeviceNameRoom - 1);
    std::memcpy(rows[*filled], name, length);
    rows[*filled][length] = '\0';
    ++*filled;
}

// Every step of the Silicon Labs set-up, each only after the one before it
// succeeded; the UART read-back must show exactly what was set.
bool SetUpSlabBridge(Handle device) {
    std::uint8_t part = 0, version = 0;
    if (platform::HidUart_GetPartNumber(device, &part, &version) != 0) return false;
    if (platform::HidUart_SetUartConfig(device, kSlabBaud, kSlabDataBits, kSlabParity,
                                        kSlabStopBits, kSlabFlow) != 0)
        return false;
    std::uint32_t baud = 0;
    std::uint8_t data_bits = 0, parity = 0, stop_bits = 0, flow = 0;
    if (platform::HidUart_GetUartConfig(device, &baud, &data_bits, &parity, &stop_bits, &flow) !=
            0 ||
        baud != kSlabBaud || data_bits != kSlabDataBits || parity != kSlabParity ||
        stop_bits != kSlabStopBits || flow != kSlabFlow)
        return false;
    return platform::HidUart_SetTimeouts(device, kSlabReadTimeoutMs, kSlabWriteTimeoutMs) == 0;
}

}  // namespace

int CheckMakerString(const char* path) {
    const Handle h = platform::CH9326OpenDevicePath(path);
    if (h == kInvalidHandle) return -1;
    if (!SetCh9326Rate(h)) {
        platform::CH9326CloseDevice(h);
        return -2;
    }
    char16_t maker[kMakerUnits] = {};
    char text[kMakerRoom] = {};
    const bool read =
        platform::CH9326GetManufacturerString(h, maker, sizeof maker, kMakerUnits) != 0;
    const bool converted = read && platform::Utf16ToNarrow(maker, kMakerUnits, text, sizeof text);
    platform::CH9326CloseDevice(h);
    return converted && std::strcmp(text, ExpectedMaker) == 0 ? 0 : -5;
}

int EnumHidDevices(char (*rows)[DeviceNameRoom]) {
    int filled = 0;

    std::uint32_t count = 0;
    if (platform::HidUart_GetNumDevices(&count, kSlabVendorId, kSlabProductId) == 0) {
        for (std::uint32_t index = 0; index < count && filled < MaxListedDevices; ++index) {
            char serial[DeviceNameRoom] = {};
            if (platform::HidUart_GetString(index, kSlabVendorId, kSlabProductId, serial,
                                            kSlabSerialString) != 0)
                continue;
            serial[DeviceNameRoom - 1] = '\0';
            PutRow(rows, &filled, serial);
        }
    }

    // The walk ends at the first index the library has no path for.
    for (std::uint32_t index = 0; filled < MaxListedDevices; ++index) {
        char path[kPathRoom] = {};
        if (platform::CH9326GetDevicePath(index, path, kPathRoom) == 0) break;
        path[kPathRoom - 1] = '\0';
        if (!platform::HidProbeOpen(path)) continue;
        UpperCaseAscii(path);
        // A path that does not fit a row is not listed rather than cut: a cut
        // name would open nothing.
        if (std::strlen(path) >= DeviceNameRoom) continue;
        if (std::strstr(path, "1A86") != nullptr && std::strstr(path, "E010") != nullptr &&
            CheckMakerString(path) == 0)
            PutRow(rows, &filled, path);
    }
    return filled;
}

Handle OpenHidDevice(const char* name, HidLibrary* opener) {
    *opener = HidLibrary::None;

    const Handle ch = platform::CH9326OpenDevicePath(name);
    LastCh9326Handle.store(ch);
    if (ch != kInvalidHandle) {
        std::uint16_t vendor = 0, product = 0, version = 0;
        if (platform::CH9326GetAttributes(ch, &vendor, &product, &version) == 0 ||
            !SetCh9326Rate(ch)) {
            platform::CH9326CloseDevice(ch);
            LastCh9326Handle.store(kInvalidHandle);
            return kInvalidHandle;
        }
        *opener = HidLibrary::Ch9326;
        return ch;
    }

    std::uint32_t count = 0;
    if (platform::HidUart_GetNumDevices(&count, kSlabVendorId, kSlabProductId) != 0) return 0;
    for (std::uint32_t index = 0; index < count; ++index) {
        char serial[DeviceNameRoom] = {};
        if (platform::HidUart_GetString(index, kSlabVendorId, kSlabProductId, serial,
                                        kSlabSerialString) != 0)
            continue;
        serial[DeviceNameRoom - 1] = '\0';
        if (!SameTextIgnoringCase(serial, name)) continue;
        // Only the first bridge that carries the name is tried.
        Handle device = 0;
        if (platform::HidUart_Open(&device, index, kSlabVendorId, kSlabProductId) != 0) return 0;
        if (!SetUpSlabBridge(device)) {
            platform::HidUart_Close(device);
            return 0;
        }
        *opener = HidLibrary::SiliconLabs;
        return device;
    }
    return 0;
}

int CloseHidDevice(Handle hid, HidLibrary opener) {
    // Each library closes only what it opened: the handle's value alone does
    // not say whose it is.
    switch (opener) {
        case HidLibrary::SiliconLabs:
            platform::HidUart_Close(hid);
            break;
        case HidLibrary::Ch9326: {
            platform::CH9326CloseDevice(hid);
            Handle last = hid;
            LastCh9326Handle.compare_exchange_strong(last, kInvalidHandle);
            break;
        }
        case HidLibrary::None:
            break;
    }
    return 1;
}

}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_EnumDevices(char* list) {
    if (list == nullptr) return ERR_ARGUMENT;
    try {
        list[0] = '\0';
        // SN: one row per name, zeroed; 66,560 bytes, so not on the stack.
        auto SN = std::make_unique<char[][DeviceNameRoom]>(MaxListedDevices);
        const int n = EnumHidDevices(SN.get());
        char* end = list;
        for (int row = 0; row < n; ++row) {
            if (row > 0) *end++ = ';';
            const std::size_t length = std::strlen(SN[row]);
            std::memcpy(end, SN[row], length);
            end += length;
        }
        *end = '\0';
        return n;
    } catch (const std::bad_alloc&) {
        return ERR_HEAP;
    } catch (...) {
        return ERR_FAILED;
    }
}
