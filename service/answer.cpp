// Answer collection: the configuration, answer start and stop, and the two
// radio tests.
//
// The configuration (WorkMode, QuestionCount, QuestionTypes, SessionTimeout)
// belongs to the library, not to a device; every capability check reads the
// block of the device the call names.  Host threads may configure and start
// different stations at once: a configuration is built in a copy and stored
// whole, and a start sends a copy taken whole, so each frame carries one
// configuration that was written (the last one stored before the start).
#include "service/answer.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "service/service.h"

namespace vorlanic {

namespace {

// Guards the four configuration values as one.
std::mutex AnswerConfigLock;

// Question type -> capability bit in the byte of mode 1 or 2.
constexpr std::uint8_t kTypeBits12[5] = {0x40, 0x20, 0x10, 0x08, 0x01};
// Mode-3 entry type (entry >> 6) -> capability bit in byte 10.
constexpr std::uint8_t kTypeBits3[4] = {0x40, 0x20, 0x10, 0x08};
constexpr std::uint8_t kModeOffered = 0x80;
constexpr int kModeByte[4] = {-1, 2, 6, 10};

constexpr std::uint8_t kAutoTestBit = 0x10;        // capability byte 0
constexpr std::uint8_t kConcurrentTestBit = 0x20;  // capability byte 0

constexpr int kMaxEntries = 10;
constexpr int kMaxQuestionCount2 = 99;
constexpr int kMaxEntryCountSum = 135;

struct LeadingNumber {
    bool has_digits = false;
    bool in_range = true;
    int value = 0;  // saturated to the int range
};

LeadingNumber ParseLeadingNumber(std::string_view field) {
    LeadingNumber result;
    std::size_t i = 0;
    while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    // Magnitude in 64 bits, stopped just past the int range.
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (; i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])); ++i) {
        result.has_digits = true;
        if (magnitude <= kLimit) magnitude = magnitude * 10 + (field[i] - '0');
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX) {
        result.in_range = false;
        result.value = INT_MAX;
    } else if (value < INT_MIN) {
        result.in_range = false;
        result.value = INT_MIN;
    } else {
        result.value = static_cast<int>(value);
    }
    return result;
}

std::uint8_t Low(int value) { return static_cast<std::uint8_t>(value & 0xFF); }
std::uint8_t Nibbles(int high, int low) {
    return static_cast<std::uint8_t>(((high & 0x0F) << 4) | (low & 0x0F));
}

// Starts and stops made from inside the callback run on a library thread:
// a stop there would wait for the answer thread (itself, or one that may be
// waiting for the device mutex the caller holds), and a start may have to
// wait for an ended answer thread first.  Both are refused before anything
// is done.
bool InsideCallback() { return CurrentLibraryThread() != LibraryThread::Host; }

template <std::size_t N>
int Exchange(DeviceRecord& record, std::array<std::uint8_t, N>& frame, std::uint32_t timeout_ms) {
    return ExchangeCommand(record, frame.data(), static_cast<std::uint32_t>(N), timeout_ms);
}

// Reads the text of `mode` into `config` (mode set, the rest zero), checking
// it against capability byte `caps`.  A refusal stops where it was found,
// with what was read so far in `config`.
int ReadConfiguration(int mode, std::uint8_t caps, std::string_view text, AnswerConfig& config) {
    int* const types = config.types;
    if (mode == 1) {
        types[0] = ReadNumber(text);
        if (!QuestionTypeAllowed(caps, types[0])) return ERR_UNSUPPORTED;
        config.count = 1;
    } else if (mode == 2) {
        const std::vector<std::string> fields = SplitString(text, ",");
        if (fields.size() < 2) return ERR_ARGUMENT;
        config.count = ReadNumber(fields[0]);
        types[0] = ReadNumber(fields[1]);
        if (config.count < 0 || config.count > kMaxQuestionCount2) return ERR_ARGUMENT;
        if (!QuestionTypeAllowed(caps, types[0])) return ERR_UNSUPPORTED;
    } else {
        const std::vector<std::string> halves = SplitString(text, ":");
        if (halves.size() < 2) return ERR_ARGUMENT;
        config.count = ReadNumber(halves[0]);
        const std::vector<std::string> entries = SplitString(halves[1], ",");
        if (entries.empty() || entries.size() > kMaxEntries) return ERR_ARGUMENT;
        int sum = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (const std::optional<int> entry = ReadEntry(entries[i])) types[i] = *entry;
            if (!EntryAllowed(caps, types[i])) return ERR_UNSUPPORTED;
            sum += types[i] & 0x3F;
        }
        if (sum < 1 || sum > kMaxEntryCountSum) return ERR_ARGUMENT;
    }
    return RES_OK;
}

int SetWorkMode(int device, int mode, const char* config, std::uint32_t timeout_ms) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    const int byte = ModeByte(mode);
    if (byte < 0 || !HasCapability(*record, byte, kModeOffered)) return ERR_UNSUPPORTED;
    // A missing text is refused before anything is stored.
    if (config == nullptr) return ERR_ARGUMENT;
    const std::uint8_t caps = CapabilityByte(*record, byte);
    const std::string_view text(config);

    // Built aside and stored whole, whatever the outcome: a refusal leaves
    // what was read so far, with the time-out stored before.
    AnswerConfig built;
    built.mode = mode;
    const int result = ReadConfiguration(mode, caps, text, built);
    built.timeout = timeout_ms;
    StoreAnswerConfig(built, result == RES_OK);
    return result;
}

int Start(int device) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    // Everything below reads this one copy.
    const AnswerConfig config = LoadAnswerConfig();
    const int byte = ModeByte(config.mode);
    if (byte < 0 || !HasCapability(*record, byte, kModeOffered)) return ERR_UNSUPPORTED;
    if (InsideCallback()) return ZREDU_ERR_IN_CALLBACK;

    // Answers staged before this start belong to an earlier session.
    EmptyAndFlush(*record);

    // The stored types are checked again: the configuration may have been
    // made against another device's block, or left half-changed by a refusal.
    const std::uint8_t caps = CapabilityByte(*record, byte);
    int result;
    if (config.mode == 3) {
        // Every entry byte is sent, the zeros after the configured ones too.
        for (int entry : config.types)
            if (!EntryAllowed(caps, entry)) return ERR_UNSUPPORTED;
        std::array<std::uint8_t, 18> frame = AnswerStartFrame3(config.count, config.types);
        result = Exchange(*record, frame, config.timeout);
    } else {
        if (!QuestionTypeAllowed(caps, config.types[0])) return ERR_UNSUPPORTED;
        std::array<std::uint8_t, 9> frame =
            AnswerStartFrame(config.mode, config.count, config.types[0]);
        result = Exchange(*record, frame, config.timeout);
    }
    if (result != RES_OK) return result;
    return StartAnswerThread();
}

int AnswerStart(int device, int mode, const int* types, int count, int timeout_ms) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    // Stations of firmware major 1 collect answers without being told to.
    if (record->FirmwareMajor.load() == 1) return RES_OK;
    if (mode < 1 || mode > 3 || types == nullptr) return ERR_ARGUMENT;
    if (InsideCallback()) return ZREDU_ERR_IN_CALLBACK;

    const auto timeout = static_cast<std::uint32_t>(timeout_ms);
    int result;
    if (mode == 3) {
        std::array<std::uint8_t, 12> frame = PackedAnswerStartFrame3(count, types);
        result = Exchange(*record, frame, timeout);
    } else {
        std::array<std::uint8_t, 9> frame = AnswerStartFrame(mode, count, types[0]);
        result = Exchange(*record, frame, timeout);
    }
    if (result != RES_OK) return result;
    return StartAnswerThread();
}

int Stop(int device) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (InsideCallback()) return ZREDU_ERR_IN_CALLBACK;
    // Without a receive thread the reply could not arrive.
    StartRecvThread(device);
    const std::uint32_t timeout = LoadAnswerConfig().timeout;
    std::array<std::uint8_t, 6> frame = AnswerStopFrame();
    const int result = Exchange(*record, frame, timeout);
    if (result != RES_OK) return result;
    return StopAnswerThread(timeout);
}

int AnswerStop(int device, int timeout_ms) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (record->FirmwareMajor.load() == 1) return RES_OK;
    if (InsideCallback()) return ZREDU_ERR_IN_CALLBACK;
    // The caller's time-out bounds both waits: a host that never configured
    // a session has no SessionTimeout to wait with.
    const auto timeout = static_cast<std::uint32_t>(timeout_ms);
    std::array<std::uint8_t, 6> frame = AnswerStopFrame();
    const int result = Exchange(*record, frame, timeout);
    if (result != RES_OK) return result;
    return StopAnswerThread(timeout);
}

int AutoTest(int device, int start, int value, std::uint32_t timeout_ms) {
    if ((start != 0 && start != 1) || value < 0 || value > 255) return ERR_ARGUMENT;
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (!HasCapability(*record, 0, kAutoTestBit)) return ERR_UNSUPPORTED;
    if (InsideCallback()) return ZREDU_ERR_IN_CALLBACK;

    EmptyAndFlush(*record);
    std::array<std::uint8_t, 8> frame = AutoTestFrame(start, value);
    const int result = Exchange(*record, frame, timeout_ms);
    if (result != RES_OK) return result;
    return start == 1 ? StartAnswerThread() : StopAnswerThread(timeout_ms);
}

int ConcurrentTest(int device, int start, std::uint32_t timeout_ms) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (!HasCapability(*record, 0, kConcurrentTestBit)) return ERR_UNSUPPORTED;
    if (start != 0 && start != 1) return ERR_ARGUMENT;
    if (InsideCallback()) return ZREDU_ERR_IN_CALLBACK;

    // The bridge is flushed before the request only: a flush between the
    // write and the reply wait could throw the reply away.
    EmptyAndFlush(*record);
    std::array<std::uint8_t, 7> frame = ConcurrentTestFrame(start);
    const int result = Exchange(*record, frame, timeout_ms);
    if (result != RES_OK) return result;
    if (start == 1) return StartAnswerThread();
    const int stopped = StopAnswerThread(timeout_ms);
    if (stopped != RES_OK) return stopped;
    // What the station sent while the test wound down is not wanted.
    FlushHidBridge(*record);
    return RES_OK;
}

}  // namespace

// ---------------------------------------------------------- configuration

AnswerConfig LoadAnswerConfig() {
    AnswerConfig config;
    std::lock_guard<std::mutex> lock(AnswerConfigLock);
    config.mode = WorkMode;
    config.count = QuestionCount;
    std::copy(std::begin(QuestionTypes), std::end(QuestionTypes), config.types);
    config.timeout = SessionTimeout;
    return config;
}

void StoreAnswerConfig(const AnswerConfig& config, bool with_timeout) {
    std::lock_guard<std::mutex> lock(AnswerConfigLock);
    WorkMode = config.mode;
    QuestionCount = config.count;
    std::copy(std::begin(config.types), std::end(config.types), QuestionTypes);
    if (with_timeout) SessionTimeout = config.timeout;
}

// ------------------------------------------------------------------ texts

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter) {
    std::vector<std::string> fields;
    if (delimiter.empty()) {
        if (!text.empty()) fields.emplace_back(text);
        return fields;
    }
    for (std::size_t found = text.find(delimiter); found != std::string_view::npos;
         found = text.find(delimiter)) {
        if (found > 0) fields.emplace_back(text.substr(0, found));
        text.remove_prefix(found + delimiter.size());
    }
    if (!text.empty()) fields.emplace_back(text);
    return fields;
}

int ReadNumber(std::string_view field) { return ParseLeadingNumber(field).value; }

std::optional<int> ReadEntry(std::string_view field) {
    const LeadingNumber number = ParseLeadingNumber(field);
    if (!number.has_digits || !number.in_range) return std::nullopt;
    return number.value;
}

bool QuestionTypeAllowed(std::uint8_t mode_byte, int type) {
    return type >= 0 && type <= 4 && (mode_byte & kTypeBits12[type]) != 0;
}

bool EntryAllowed(std::uint8_t mode3_byte, int entry) {
    if (entry < 0 || entry > 255) return false;
    return (mode3_byte & kTypeBits3[entry >> 6]) != 0;
}

int ModeByte(int mode) { return mode >= 1 && mode <= 3 ? kModeByte[mode] : -1; }

// ------------------------------------------------------------------ frames

std::array<std::uint8_t, 9> AnswerStartFrame(int mode, int count, int type) {
    return {RequestHeader, 0xFF,      0x06, CMD_ANSWER_START, 0x00, Low(mode),
            Low(count),    Low(type), 0x00};
}

std::array<std::uint8_t, 18> AnswerStartFrame3(int count, const int (&entries)[10]) {
    std::array<std::uint8_t, 18> frame = {RequestHeader, 0xFF, 0x0F,      CMD_ANSWER_START,
                                          0x00,          3,    Low(count)};
    for (int i = 0; i < kMaxEntries; ++i) frame[7 + static_cast<std::size_t>(i)] = Low(entries[i]);
    return frame;
}

std::array<std::uint8_t, 12> PackedAnswerStartFrame3(int count, const int* types) {
    return {RequestHeader,
            0xFF,
            0x09,
            CMD_ANSWER_START,
            0x00,
            3,
            Nibbles(count, types[0]),
            Nibbles(types[1], types[2]),
            Nibbles(types[3], types[4]),
            Nibbles(types[5], types[6]),
            Nibbles(types[7], types[8]),
            0x00};
}

std::array<std::uint8_t, 6> AnswerStopFrame() {
    return {RequestHeader, 0xFF, 0x03, CMD_ANSWER_STOP, 0x00, 0x00};
}

std::array<std::uint8_t, 8> AutoTestFrame(int start, int value) {
    return {RequestHeader, 0xFF, 0x05, CMD_AUTO_TEST, 0x00, Low(start), Low(value), 0x00};
}

std::array<std::uint8_t, 7> ConcurrentTestFrame(int start) {
    return {RequestHeader, 0xFF, 0x04, CMD_CONCURRENT_TEST, 0x00, Low(start), 0x00};
}

// ------------------------------------------------------- staging buffers

void EmptyAndFlush(DeviceRecord& record) {
    {
        std::lock_guard<std::recursive_timed_mutex> lock(record.DeviceMutex);
        if (record.AnswerBuf) std::memset(record.AnswerBuf.get(), 0, record.AnswerLen);
        if (record.HandBuf) std::memset(record.HandBuf.get(), 0, record.HandLen);
        record.AnswerLen = 0;
        record.HandLen = 0;
    }
    FlushHidBridge(record);
}

}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_SetWorkMode(int device, int mode, const char* config,
                                               unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] { return SetWorkMode(device, mode, config, timeout); });
}

extern "C" int ZREDU_STDCALL ZREDU_Start(int device) {
    VORLANIC_TRACE();
    return GuardExport([&] { return Start(device); });
}

extern "C" int ZREDU_STDCALL ZREDU_Stop(int device) {
    VORLANIC_TRACE();
    return GuardExport([&] { return Stop(device); });
}

extern "C" int ZREDU_STDCALL ZREDU_AutoTest(int device, int start, int value,
                                            unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] { return AutoTest(device, start, value, timeout); });
}

extern "C" int ZREDU_STDCALL ZREDU_ConcurrentTest(int device, int start, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] { return ConcurrentTest(device, start, timeout); });
}

// C++ linkage: exported under their decorated names.
int ZREDU_STDCALL ZREDU_AnswerStart(int device, int mode, const int* types, int count,
                                    int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] { return AnswerStart(device, mode, types, count, timeout); });
}

int ZREDU_STDCALL ZREDU_AnswerStop(int device, int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&] { return AnswerStop(device, timeout); });
}
