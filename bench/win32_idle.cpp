// vorlanic-win-idle: what open COM stations cost a Windows host, idle and
// busy, in both receive designs.  Run under win32_idle.sh, which links
// pairs of COM ports in the Wine prefix (two pseudo-terminals joined by
// socat each): the library opens COM<library+i>, a simulated station
// serves COM<station+i>.
//
//   vorlanic-win-idle --library-com L --station-com S [--stations 1,20]
//                     [--rounds R] [--seconds S] [--busy-seconds S]
//                     [--rate FRAMES_PER_S] [--sparse-rate FRAMES_PER_S]
//                     [--design sleep|wake|both]
//
// Per station count and design: the stations answer the open sequence and
// the start of answer collection, then fall silent (their side stops
// reading and writing, the ports stay open); the process's CPU
// (GetProcessTimes) over --seconds of that is the idle figure.  Then the
// first station uploads 18-byte answers at --rate, and after that at
// --sparse-rate (each after a quiet gap), stamping the moment each write
// returned; the callback stamps the answer's arrival.  The latency figures
// are the differences, on one clock (QueryPerformanceCounter).  With both
// designs, the rounds alternate between them and the figures pool the rounds.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "platform/win32/win32.h"
#include "service/service.h"
#include "sim/sim_station.h"
#include "vorlanic.h"

namespace {

// 115200 baud, 10 bits a byte on the line, 18 bytes a frame.
constexpr double kLineRate = 115200.0 / 10.0 / 18.0;

std::int64_t NowNs() {
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<std::int64_t>(static_cast<double>(now.QuadPart) * 1e9 /
                                     static_cast<double>(frequency.QuadPart));
}

// Kernel and user time of this whole process, in seconds.
double ProcessCpuSeconds() {
    FILETIME created, ended, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e7;
    };
    return seconds(kernel) + seconds(user);
}

std::string ComPath(int number) {
    const std::string name = "COM" + std::to_string(number);
    return number >= 10 ? "\\\\.\\" + name : name;
}

// The station sides: one thread serves every station while it runs.  Its
// ports stay open when it stops, so that the pairs stay linked.
class Stations {
public:
    bool Open(int count, int first_com) {
        for (int i = 0; i < count; ++i) {
            const platform::Handle port = platform::SerialOpen(ComPath(first_com + i));
            if (port == 0) {
                std::fprintf(stderr, "the station port COM%d does not open\n", first_com + i);
                return false;
            }
            ports_.push_back(port);
            stations_.push_back(std::make_unique<sim::SimBaseStation>());
        }
        return true;
    }
    ~Stations() {
        Pause();
        for (platform::Handle port : ports_) platform::SerialClose(port);
    }
    void Serve() {
        running_ = true;
        pump_ = std::thread([this] { Pump(); });
    }
    void Pause() {
        running_ = false;
        if (pump_.joinable()) pump_.join();
    }
    // Drops whatever the library wrote while nobody served.
    void Purge() {
        for (platform::Handle port : ports_) platform::SerialPurge(port);
    }
    platform::Handle Port(int i) const { return ports_[static_cast<std::size_t>(i)]; }

private:
    void Pump() {
        std::uint8_t buffer[4096];
        while (running_) {
            bool quiet = true;
            for (std::size_t i = 0; i < ports_.size(); ++i) {
                std::uint32_t got = 0;
                if (platform::SerialRead(ports_[i], buffer, sizeof buffer, &got) && got > 0) {
                    stations_[i]->Feed(buffer, got);
                    quiet = false;
                }
                long n;
                while ((n = stations_[i]->Read(buffer, sizeof buffer)) > 0) {
                    std::uint32_t written = 0;
                    platform::SerialWrite(ports_[i], buffer, static_cast<std::uint32_t>(n),
                                          &written);
                    quiet = false;
                }
            }
            if (quiet) ::Sleep(1);
        }
    }

    std::vector<platform::Handle> ports_;
    std::vector<std::unique_ptr<sim::SimBaseStation>> stations_;
    std::atomic<bool> running_{false};
    std::thread pump_;
};

// When each upload of the busy station was written and when it arrived.
struct Recorder {
    std::vector<std::atomic<std::int64_t>> written, arrived;
    std::atomic<std::uint64_t> strangers{0};
    explicit Recorder(std::size_t frames) : written(frames), arrived(frames) {}
};
std::atomic<Recorder*> g_recorder{nullptr};

void ZREDU_CDECL OnEvent(int, int type, int, const char* data) {
    if (type != EVENT_ANSWERS || data == nullptr) return;
    const std::int64_t now = NowNs();
    Recorder* r = g_recorder.load();
    if (r == nullptr) return;
    static constexpr char kKey[] = "\"CardID\":\"";
    for (const char* p = data; (p = std::strstr(p, kKey)) != nullptr;) {
        p += sizeof kKey - 1;
        std::uint64_t card = 0;
        while (*p >= '0' && *p <= '9') card = card * 10 + static_cast<std::uint64_t>(*p++ - '0');
        if (card >= r->arrived.size()) {
            r->strangers.fetch_add(1);
            continue;
        }
        std::int64_t none = 0;
        r->arrived[card].compare_exchange_strong(none, now);
    }
}

// The write-to-callback times of one kind of upload run, pooled over rounds.
struct Latency {
    std::size_t sent = 0, received = 0;
    std::vector<std::int64_t> samples;  // ns
};

double Percentile(std::vector<std::int64_t> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    if (rank == 0) rank = 1;
    return static_cast<double>(samples[std::min(rank, samples.size()) - 1]) / 1e6;
}

// The first station uploads `rate` answers a second for `seconds`.
void Uploads(Stations& stations, double rate, double seconds, Latency& result) {
    const std::size_t frames = std::max<std::size_t>(1, static_cast<std::size_t>(rate * seconds));
    Recorder recorder(frames);
    g_recorder.store(&recorder);
    const std::int64_t period = static_cast<std::int64_t>(1e9 / rate);
    const std::int64_t start = NowNs() + 20000000;
    std::size_t sent = 0;
    for (std::size_t k = 0; k < frames; ++k) {
        const std::int64_t due = start + period * static_cast<std::int64_t>(k);
        for (std::int64_t now = NowNs(); now < due; now = NowNs())
            if (due - now > 2000000) ::Sleep(1);
        const sim::Bytes frame = sim::AnswerUpload(k, 0x00, 0x20C00005u);
        std::uint32_t written = 0;
        if (!platform::SerialWrite(stations.Port(0), frame.data(),
                                   static_cast<std::uint32_t>(frame.size()), &written) ||
            written != frame.size())
            break;
        recorder.written[k].store(NowNs());
        ++sent;
    }
    // What is still on its way gets a little time.
    const std::int64_t until = NowNs() + 2000000000;
    std::size_t received = 0;
    for (;;) {
        received = 0;
        for (const auto& a : recorder.arrived) received += a.load() != 0;
        if (received >= sent || NowNs() > until) break;
        ::Sleep(10);
    }
    g_recorder.store(nullptr);
    result.sent += sent;
    result.received += received;
    for (std::size_t k = 0; k < frames; ++k) {
        const std::int64_t a = recorder.arrived[k].load(), w = recorder.written[k].load();
        if (a != 0 && w != 0) result.samples.push_back(a - w);
    }
}

struct Options {
    std::vector<int> counts{1, 20};
    int library_com = 0, station_com = 0, rounds = 2;
    double seconds = 3, busy_seconds = 2, rate = kLineRate, sparse_rate = 10;
    std::string design = "both";
};

// One design's figures for one station count, summed over the rounds.
struct Result {
    const char* design = "";
    int stations = 0;
    bool opened = true;
    double idle_cpu_s = 0, idle_wall_s = 0;
    Latency busy, sparse;
    double IdlePct() const { return idle_wall_s > 0 ? idle_cpu_s / idle_wall_s * 100 : 0; }
};

// One round: open, idle, the two upload runs, close.
void RunOne(const Options& o, Stations& stations, bool wake, int count, Result& result) {
    vorlanic::WaitsEndEarly.store(wake);
    stations.Purge();
    stations.Serve();
    bool ok = ZREDU_SetCallbackAddr(OnEvent) == RES_OK && ZREDU_Init() == RES_OK;
    for (int i = 0; ok && i < count; ++i) {
        const std::string name = "COM" + std::to_string(o.library_com + i);
        const int opened = ZREDU_OpenDevice(name.c_str());
        if (opened != RES_OK) std::fprintf(stderr, "open %s: %d\n", name.c_str(), opened);
        ok = opened == RES_OK;
    }
    ok = ok && ZREDU_SetWorkMode(1, 1, "2", 2000) == RES_OK;
    for (int d = 1; ok && d <= count; ++d) ok = ZREDU_Start(d) == RES_OK;
    stations.Pause();
    result.opened = result.opened && ok;
    if (ok) {
        // Idle: every station open, answer collection running, nothing sent.
        ::Sleep(300);
        const double cpu0 = ProcessCpuSeconds();
        const std::int64_t t0 = NowNs();
        ::Sleep(static_cast<DWORD>(o.seconds * 1000));
        result.idle_wall_s += static_cast<double>(NowNs() - t0) / 1e9;
        result.idle_cpu_s += ProcessCpuSeconds() - cpu0;

        Uploads(stations, o.rate, o.busy_seconds, result.busy);
        Uploads(stations, o.sparse_rate, o.busy_seconds, result.sparse);
    }
    // The stop waits for the station's reply.
    stations.Serve();
    for (int d = 1; d <= count; ++d) ZREDU_Stop(d);
    for (int d = 1; d <= count; ++d) ZREDU_CloseDevice(d);
    ZREDU_Release();
    stations.Pause();
}

void PrintLatency(const Result& r, const char* what, double rate, const Latency& l) {
    std::printf(
        "%-5s stations=%-2d %-6s %6.1f/s  p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu of %zu)\n",
        r.design, r.stations, what, rate, Percentile(l.samples, 0.5), Percentile(l.samples, 0.99),
        Percentile(l.samples, 1.0), l.received, l.sent);
}

void Print(const Options& o, const Result& r) {
    if (!r.opened) {
        std::printf("%-5s stations=%-2d did not open\n", r.design, r.stations);
        return;
    }
    std::printf("%-5s stations=%-2d cpu idle %.2f %% of one core\n", r.design, r.stations,
                r.IdlePct());
    PrintLatency(r, "busy", o.rate, r.busy);
    PrintLatency(r, "sparse", o.sparse_rate, r.sparse);
    std::printf(
        "BENCH {\"platform\":\"win32\",\"design\":\"%s\",\"stations\":%d,\"idle_cpu_pct\":%.2f,"
        "\"idle_seconds\":%.1f,\"busy_rate\":%.1f,\"busy_p50_ms\":%.3f,\"busy_p99_ms\":%.3f,"
        "\"busy_max_ms\":%.3f,\"busy_sent\":%zu,\"busy_received\":%zu,\"sparse_rate\":%.1f,"
        "\"sparse_p50_ms\":%.3f,\"sparse_p99_ms\":%.3f,\"sparse_max_ms\":%.3f}\n",
        r.design, r.stations, r.IdlePct(), r.idle_wall_s, o.rate, Percentile(r.busy.samples, 0.5),
        Percentile(r.busy.samples, 0.99), Percentile(r.busy.samples, 1.0), r.busy.sent,
        r.busy.received, o.sparse_rate, Percentile(r.sparse.samples, 0.5),
        Percentile(r.sparse.samples, 0.99), Percentile(r.sparse.samples, 1.0));
    std::fflush(stdout);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: vorlanic-win-idle --library-com L --station-com S [--stations 1,20]\n"
                 "         [--rounds 2] [--seconds 3] [--busy-seconds 2] [--rate %.0f]\n"
                 "         [--sparse-rate 10]\n"
                 "         [--design sleep|wake|both]\n",
                 kLineRate);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) Usage();
        const char* value = argv[++i];
        if (arg == "--stations") {
            o.counts.clear();
            for (const char* p = value; *p;) {
                char* end = nullptr;
                const long n = std::strtol(p, &end, 10);
                if (end == p || n < 1 || n > 100) Usage();
                o.counts.push_back(static_cast<int>(n));
                if (*end != ',' && *end != '\0') Usage();
                p = *end == ',' ? end + 1 : end;
            }
        } else if (arg == "--library-com") {
            o.library_com = std::atoi(value);
        } else if (arg == "--station-com") {
            o.station_com = std::atoi(value);
        } else if (arg == "--rounds") {
            o.rounds = std::atoi(value);
        } else if (arg == "--seconds") {
            o.seconds = std::atof(value);
        } else if (arg == "--busy-seconds") {
            o.busy_seconds = std::atof(value);
        } else if (arg == "--rate") {
            o.rate = std::atof(value);
        } else if (arg == "--sparse-rate") {
            o.sparse_rate = std::atof(value);
        } else if (arg == "--design") {
            o.design = value;
        } else {
            Usage();
        }
    }
    if (o.counts.empty() || o.library_com < 1 || o.station_com < 1 || o.rounds < 1 ||
        o.seconds <= 0 || o.busy_seconds <= 0 || o.rate <= 0 || o.sparse_rate <= 0 ||
        (o.design != "sleep" && o.design != "wake" && o.design != "both"))
        Usage();

    Stations stations;
    if (!stations.Open(*std::max_element(o.counts.begin(), o.counts.end()), o.station_com))
        return 2;
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    std::printf("vorlanic-win-idle: %lu cores, %.1f s idle, %.1f s per upload run\n",
                static_cast<unsigned long>(info.dwNumberOfProcessors), o.seconds, o.busy_seconds);
    bool all_opened = true;
    for (int n : o.counts) {
        Result sleep_result, wake_result;
        sleep_result.design = "sleep";
        wake_result.design = "wake";
        sleep_result.stations = wake_result.stations = n;
        // The designs take turns, so that both see the machine's load alike.
        for (int round = 0; round < o.rounds; ++round) {
            if (o.design != "wake") RunOne(o, stations, false, n, sleep_result);
            if (o.design != "sleep") RunOne(o, stations, true, n, wake_result);
        }
        if (o.design != "wake") {
            Print(o, sleep_result);
            all_opened = all_opened && sleep_result.opened;
        }
        if (o.design != "sleep") {
            Print(o, wake_result);
            all_opened = all_opened && wake_result.opened;
        }
        if (o.design == "both" && sleep_result.opened && wake_result.opened) {
            const double idle =
                sleep_result.IdlePct() > 0 ? wake_result.IdlePct() / sleep_result.IdlePct() : 0;
            std::printf("RATIO stations=%-2d idle cpu wake/sleep %.2f\n", n, idle);
            std::printf("BENCH_RATIO {\"platform\":\"win32\",\"stations\":%d,\"idle_cpu\":%.3f}\n",
                        n, idle);
        }
        std::fflush(stdout);
    }
    return all_opened ? 0 : 1;
}
