// The simulated stations of the examples, on the far side of a
// pseudo-terminal: the only file of the examples that knows the simulator.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/station.h"
#include "sim/sim_pty.h"
#include "sim/sim_station.h"

namespace example {

namespace {

using sim::Bytes;
using sim::Piece;

// Command bytes of the requests the scenarios answer.
constexpr std::uint8_t kQueryReaderId = 0x26;
constexpr std::uint8_t kProgramFile = 0x32;
constexpr std::uint8_t kWhitelistAddOne = 0x70;
constexpr std::uint8_t kWhitelistRemoveOne = 0x71;
constexpr std::uint8_t kWhitelistRemoveAll = 0x72;
constexpr std::uint8_t kWhitelistAddMany = 0x75;
constexpr std::uint8_t kWhitelistGet = 0x78;
constexpr std::uint8_t kAnswerStart = 0x80;
constexpr std::uint8_t kSignInPoll = 0x8B;
constexpr std::uint8_t kAbout = 0xEA;
constexpr std::uint8_t kUpgradeBlock = 0xF3;

// The blocks the station acknowledged (counted on the station's thread).
struct Acknowledged {
    std::atomic<std::size_t> blocks{0}, bytes{0};
};

struct Simulation {
    std::shared_ptr<sim::SimBaseStation> station = std::make_shared<sim::SimBaseStation>();
    std::unique_ptr<sim::SimPty> pty;
    std::thread classroom;
    std::shared_ptr<Acknowledged> acks;
    ~Simulation() {
        if (classroom.joinable()) classroom.join();
    }
};

std::unique_ptr<Simulation> g_simulation;

std::uint64_t CardAt(const Bytes& bytes, std::size_t at) {
    std::uint64_t card = 0;
    for (std::size_t i = 0; i < 5; ++i) card = card << 8 | bytes.at(at + i);
    return card;
}

void PutCard(Bytes& bytes, std::uint64_t card) {
    for (int shift = 32; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(card >> shift));
}

// A whitelist frame: B1 00 L 00 count cards... checksum.
Bytes WhitelistFrame(const std::vector<std::uint64_t>& cards) {
    Bytes frame{0xB1, 0x00, static_cast<std::uint8_t>(cards.size() * 5 + 3), 0x00,
                static_cast<std::uint8_t>(cards.size())};
    for (std::uint64_t card : cards) PutCard(frame, card);
    return sim::WithChecksum(frame);
}

// A sign-in list: B1 00 L 8B cards... checksum.
Bytes SignInFrame(const std::vector<std::uint64_t>& cards) {
    Bytes frame{0xB1, 0x00, static_cast<std::uint8_t>(cards.size() * 5 + 2), kSignInPoll};
    for (std::uint64_t card : cards) PutCard(frame, card);
    return sim::WithChecksum(frame);
}

// The classroom of the answer demo: once collection starts, a few keypads
// answer and two students raise their hands.
void Keypads(sim::SimBaseStation& station) {
    if (!station.WaitForRequests(kAnswerStart, 1, 10000)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Answer word: type 1, big 3, small 0, marks A and C.
    station.Send(sim::AnswerUpload(123456, 0, 0x20C00005));
    station.Send(sim::AnswerUpload(123457, 0, 0x20C00002));
    // Type 2, big 5, small 1, the number 42.
    station.Send(sim::AnswerUpload(9876543210ull, 1, 0x4140C02A));
    station.Send(sim::HandUpload(123458));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    station.Send(sim::HandUpload(123459));
}

void PlayList(sim::SimBaseStation& station) {
    station.SetFirmware(2, 1);
    station.SetStatus(kQueryReaderId, 1);
    station.SetPayload(kQueryReaderId, {0x00, 0x07});
    const std::string about = "Simulated base station, 2.4 GHz, 100 keypads";
    station.SetStatus(kAbout, kAbout);
    station.SetPayload(kAbout, Bytes(about.begin(), about.end()));
}

void PlayRoster(sim::SimBaseStation& station) {
    auto cards = std::make_shared<std::set<std::uint64_t>>();
    auto mutex = std::make_shared<std::mutex>();
    const std::vector<Piece> ok{{sim::ReplyFrame(0), 0}};
    station.SetHandler(kWhitelistAddOne, [=](const Bytes& request) {
        std::lock_guard lock(*mutex);
        cards->insert(CardAt(request, 4));
        return ok;
    });
    station.SetHandler(kWhitelistAddMany, [=](const Bytes& request) {
        std::lock_guard lock(*mutex);
        for (std::size_t i = 0; i < request.at(4); ++i) cards->insert(CardAt(request, 5 + 5 * i));
        return ok;
    });
    station.SetHandler(kWhitelistRemoveOne, [=](const Bytes& request) {
        std::lock_guard lock(*mutex);
        cards->erase(CardAt(request, 4));
        return ok;
    });
    station.SetHandler(kWhitelistRemoveAll, [=](const Bytes&) {
        std::lock_guard lock(*mutex);
        cards->clear();
        return ok;
    });
    // The read-back: frames of at most 50 cards.
    station.SetHandler(kWhitelistGet, [=](const Bytes&) {
        std::lock_guard lock(*mutex);
        std::vector<Piece> frames;
        std::vector<std::uint64_t> group;
        for (std::uint64_t card : *cards) {
            group.push_back(card);
            if (group.size() == 50) {
                frames.push_back({WhitelistFrame(group), 0});
                group.clear();
            }
        }
        if (!group.empty() || frames.empty()) frames.push_back({WhitelistFrame(group), 0});
        return frames;
    });
    // A sign-in round: two lists, a moment apart, then silence.
    auto polls = std::make_shared<int>(0);
    station.SetHandler(kSignInPoll, [=](const Bytes&) {
        const int n = ++*polls;
        if (n == 1) return std::vector<Piece>{{SignInFrame({123456, 123457}), 0}};
        if (n == 2) return std::vector<Piece>{{SignInFrame({9876543210ull}), 300}};
        return std::vector<Piece>{};
    });
}

// Every block is acknowledged.  The station says which it took, one line
// each, unless standard output is a terminal, where the example draws its
// progress bar: then it only counts them.
void PlayUpgrade(sim::SimBaseStation& station, const std::shared_ptr<Acknowledged>& acks) {
    const bool quiet = isatty(STDOUT_FILENO) != 0;
    auto acknowledge = [acks, quiet](std::size_t offset, std::size_t size) {
        ++acks->blocks;
        acks->bytes += size;
        if (!quiet) {
            std::printf("simulated station: block at byte %zu (%zu bytes) acknowledged\n", offset,
                        size);
            std::fflush(stdout);
        }
        return std::vector<Piece>{{sim::ReplyFrame(0), 0}};
    };
    station.SetHandler(kUpgradeBlock, [acknowledge](const Bytes& request) {
        return acknowledge(request.at(4) * 256u + request.at(5), request.size() - 7);
    });
    // The programming blocks carry no offset: they come in image order.
    station.SetHandler(kProgramFile, [acknowledge, acks](const Bytes& request) {
        return acknowledge(acks->bytes, request.size() - 5);
    });
}

}  // namespace

std::string StartSimulatedStation(Scenario scenario) {
    g_simulation = std::make_unique<Simulation>();
    sim::SimBaseStation& station = *g_simulation->station;
    switch (scenario) {
        case Scenario::List:
            PlayList(station);
            break;
        case Scenario::Answers:
            g_simulation->classroom = std::thread(Keypads, std::ref(station));
            break;
        case Scenario::Roster:
            PlayRoster(station);
            break;
        case Scenario::Upgrade:
            g_simulation->acks = std::make_shared<Acknowledged>();
            PlayUpgrade(station, g_simulation->acks);
            break;
    }
    g_simulation->pty = std::make_unique<sim::SimPty>(g_simulation->station);
    const std::string name = g_simulation->pty->SlaveName();
    std::printf("simulated base station on %s\n", name.c_str());
    return name;
}

void StopSimulatedStation() {
    if (!g_simulation) return;
    if (g_simulation->acks)
        std::printf("simulated station: %zu blocks, %zu bytes acknowledged\n",
                    g_simulation->acks->blocks.load(), g_simulation->acks->bytes.load());
    g_simulation.reset();
}

}  // namespace example
