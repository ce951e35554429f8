/*
 * Implements a manual or auto reset event on a mutex and condition variable, with sleeps and
 * steady clock readings beside it. Set stores the flag and then notifies, while Wait returns once
 * it sees the flag, whether set before or during the wait. In auto mode the wait that sees the
 * flag also clears it under the same lock, so one Set releases at most one waiter.
 */
#include "platform/sync.h"

#include <thread>

namespace platform {

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Changed under the mutex, so a waiter cannot test the flag, miss this change and then
        // block after the notification has gone.
        signalled_ = true;
    }
    if (mode_ == Mode::Manual)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

WaitResult Event::Wait(std::uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Already set: no deadline to work out (a clock reading is not cheap
    // everywhere).
    if (signalled_) {
        if (mode_ == Mode::Auto) signalled_ = false;
        return WaitResult::Signalled;
    }
    // Needs its own branch: as a plain number of milliseconds, kInfinite would time out after
    // about 49.7 days.
    if (timeout_ms == kInfinite) {
        // The predicate sends a waiter back to sleep after a spurious wake-up, or when another
        // thread consumed the signal first.
        cv_.wait(lock, [this] { return signalled_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return signalled_; })) {
        return WaitResult::TimedOut;
    }
    if (mode_ == Mode::Auto) signalled_ = false;
    return WaitResult::Signalled;
}

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void SleepUs(std::uint32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

std::uint64_t SteadyUs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t SteadyMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace platform
