// Fixtures of the keep-alive suites: when a station's keep-alives reached
// it, two host threads that keep a station busy, and how late a healthy
// station's answers reach the host.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace testsupport {

// Records when each keep-alive reached the station, and answers it 1 ms
// later as some stations do: an answer taken for a request's makes that
// request fail (a firmware version read finds no version in it).
class KeepAliveTimes {
public:
    explicit KeepAliveTimes(sim::SimBaseStation& station) : shared_(std::make_shared<Shared>()) {
        auto shared = shared_;
        station.SetHandler(vorlanic::CMD_KEEPALIVE, [shared](const sim::Bytes&) {
            std::lock_guard<std::mutex> lock(shared->lock);
            shared->times.push_back(platform::SteadyMs());
            return std::vector<sim::Piece>{{sim::ReplyFrame(0), 1, false}};
        });
    }
    std::vector<std::uint64_t> Times() const {
        std::lock_guard<std::mutex> lock(shared_->lock);
        return shared_->times;
    }
    // The longest time without a keep-alive from `since` to `until`.
    std::uint64_t LongestGap(std::uint64_t since, std::uint64_t until) const {
        std::uint64_t last = since, longest = 0;
        for (std::uint64_t t : Times()) {
            if (t < since || t > until) continue;
            longest = std::max(longest, t - last);
            last = t;
        }
        return std::max(longest, until - last);
    }

private:
    struct Shared {
        std::mutex lock;
        std::vector<std::uint64_t> times;
    };
    std::shared_ptr<Shared> shared_;
};

// Two host threads that read the firmware version of `device` back to back
// for `ms`: each request waits in line while the other's awaits its answer,
// so the station's turn is never free for long.  The requests that did not
// get the version `major`.`minor` go to *failed; the result is how many
// requests were made.
inline int KeepBusy(int device, std::uint8_t major, std::uint8_t minor, int ms, int* failed) {
    std::atomic<int> made{0}, wrong{0};
    const std::uint64_t until = platform::SteadyMs() + static_cast<std::uint64_t>(ms);
    auto ask = [&] {
        while (platform::SteadyMs() < until) {
            unsigned char got_major = 0, got_minor = 0;
            const int result = ZREDU_GetFirmwareVer(device, &got_major, &got_minor);
            if (result != RES_OK || got_major != major || got_minor != minor) ++wrong;
            ++made;
        }
    };
    std::thread first(ask), second(ask);
    first.join();
    second.join();
    *failed = wrong.load();
    return made.load();
}

// The answer thread keeps `device` (at `station`) alive once per interval
// while two host threads keep it busy, and no request takes the answer to a
// keep-alive for its own.
inline void ExpectKeepAlivesBesideBusyHost(int device, sim::SimBaseStation& station) {
    constexpr std::uint32_t kInterval = 100;
    vorlanic::KeepAliveIntervalMs = kInterval;
    station.SetFirmware(3, 7);
    station.SetDelay(vorlanic::CMD_GET_FIRMWARE_VER, 3);
    KeepAliveTimes keepalives(station);

    ASSERT_EQ(vorlanic::StartAnswerThread(), RES_OK);
    const std::uint64_t started = platform::SteadyMs();
    int failed = 0;
    const int made = KeepBusy(device, 3, 7, 1500, &failed);
    const std::uint64_t ended = platform::SteadyMs();
    ASSERT_EQ(vorlanic::StopAnswerThread(3000), RES_OK);
    vorlanic::KeepAliveIntervalMs = vorlanic::DefaultKeepAliveIntervalMs;

    EXPECT_GT(made, 20);
    EXPECT_EQ(failed, 0);
    // One per interval, late by at most a request's exchange and the pass's
    // pause: the bound is generous, as a loaded machine stretches both.
    EXPECT_GE(keepalives.Times().size(), 4u);
    EXPECT_LT(keepalives.LongestGap(started, ended), 4 * kInterval);
}

// Answer records of one station, timed from the station's send to the
// host's callback.
class AnswerLateness {
public:
    AnswerLateness() {
        std::lock_guard<std::mutex> lock(Lock());
        Arrived().clear();
        ZREDU_SetCallbackAddr(OnEvent);
    }
    ~AnswerLateness() { EventLog::Get().Install(); }

    // Sends one answer record from `station` every `gap_ms` for `ms`, then
    // waits for all of them; the result is the longest any took to reach
    // the host, in milliseconds (a record that never came counts as 10 s).
    std::uint64_t Worst(int device, sim::SimBaseStation& station, int ms, int gap_ms) {
        std::map<std::uint64_t, std::uint64_t> sent;
        const std::uint64_t until = platform::SteadyMs() + static_cast<std::uint64_t>(ms);
        for (std::uint64_t card = 1; platform::SteadyMs() < until; ++card) {
            sent[card] = platform::SteadyMs();
            station.Send(sim::AnswerUpload(card, 0, 0x20C00005));
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        }
        Eventually(
            [&] {
                std::lock_guard<std::mutex> lock(Lock());
                return Arrived().size() >= sent.size();
            },
            10000);
        std::lock_guard<std::mutex> lock(Lock());
        std::uint64_t worst = 0;
        for (const auto& [card, at] : sent) {
            const auto it = Arrived().find(Key(device, card));
            const std::uint64_t took = it == Arrived().end() ? 10000 : it->second - at;
            worst = std::max(worst, took);
        }
        return worst;
    }

private:
    static std::uint64_t Key(int device, std::uint64_t card) {
        return static_cast<std::uint64_t>(device) << 48 | card;
    }
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<std::uint64_t, std::uint64_t>& Arrived() {
        static std::map<std::uint64_t, std::uint64_t> arrived;
        return arrived;
    }
    // Every "CardID":"nnnnnnnnnn" of a batch arrived now.
    static void ZREDU_CDECL OnEvent(int device, int type, int, const char* data) {
        if (type != EVENT_ANSWERS || data == nullptr) return;
        const std::uint64_t now = platform::SteadyMs();
        const std::string text(data);
        const std::string key = "\"CardID\":\"";
        std::lock_guard<std::mutex> lock(Lock());
        for (std::size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + 1)) {
            const std::uint64_t card = std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
            Arrived().emplace(Key(device, card), now);
        }
    }
};

}  // namespace testsupport
