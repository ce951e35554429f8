// Synchronisation and time for the library's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// A wait without a time limit.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Signalled, TimedOut, Failed };

// An event as the library uses it: manual reset (stays signalled until
// Reset) or auto reset (each Set releases one wait, or stays signalled until
// the next wait consumes it).
class Event {
public:
    enum class Mode { Manual, Auto };
    explicit Event(Mode mode, bool signalled = false) : mode_(mode), signalled_(signalled) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits at most `timeout_ms` milliseconds (kInfinite: no limit).
    WaitResult Wait(std::uint32_t timeout_ms);
    bool IsSet() const;

private:
    const Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

// Sleeps for `ms` milliseconds.
void SleepMs(std::uint32_t ms);

// Sleeps for `us` microseconds.
void SleepUs(std::uint32_t us);

// Milliseconds on a steady clock (never goes back when the calendar is set).
std::uint64_t SteadyMs();
// Microseconds on the same clock.
std::uint64_t SteadyUs();

struct LocalTime {
    int year, month, day, hour, minute, second;
};

// The computer's local date and time.
LocalTime GetLocalTime();

}  // namespace platform
