// vorlanic-bench: how fast answers reach the host, and what the library costs.
//
// N simulated stations, each in a helper process on the master side of its
// own pseudo-terminal; the library opens each slave through its serial path,
// as a host opens /dev/ttyUSB0.  Each station uploads 18-byte answer frames
// at a chosen rate (default: line rate at 115200 baud) carrying its number
// and a sequence number in the card field, and stamps the moment the write of
// each frame returned (CLOCK_MONOTONIC, in shared memory).  The host callback
// stamps its arrival; latency is the difference.  CPU is the library
// process's own (getrusage), per second of wall time, in percent of one core.
//
// Then, per design, station 1 alone: the station's own round trip (a raw
// write and read on its pseudo-terminal), the round trips of requests made
// one after another through the library, and a 64 KiB firmware image sent
// in acknowledged blocks.
//
//   vorlanic-bench [--stations 1,10,100] [--seconds S] [--idle-seconds S]
//                  [--rate FRAMES_PER_S] [--design sleep|wake|both]
//                  [--requests N] [--part uploads|requests|both]
//
// Per run it prints one line per figure and one line "BENCH {json}"; with
// --design both, a "RATIO" line and a "BENCH_RATIO {json}" line per station
// count compare the two designs, each figure of the wake design over the
// plain design's; the requests print "BENCH_REQUESTS {json}".
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/results.h"
#include "service/service.h"
#include "sim/sim_station.h"
#include "vorlanic.h"

namespace {

constexpr int kMaxStations = 100;
// 115200 baud, 10 bits a byte on the line, 18 bytes a frame.
constexpr double kLineRate = 115200.0 / 10.0 / 18.0;

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepNs(std::int64_t ns) {
    if (ns <= 0) return;
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each thread of this process, by thread id, where the
// system shows them (/proc); empty elsewhere.
std::map<long, double> ThreadCpu() {
    std::map<long, double> cpu;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return cpu;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char line[1024];
        const bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        // Fields after the command's closing parenthesis: state is field 3,
        // utime and stime fields 14 and 15.
        const char* p = got ? std::strrchr(line, ')') : nullptr;
        unsigned long utime = 0, stime = 0;
        if (p != nullptr &&
            std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) == 2)
            cpu[std::atol(entry->d_name)] = static_cast<double>(utime + stime) / tick;
    }
    closedir(dir);
    return cpu;
}

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// ------------------------------------------------------------ shared memory

enum Command : int { kIdle = 0, kQuit = 1 };

struct StationSlot {
    char slave[64];
    std::atomic<int> ready;
    std::atomic<std::uint32_t> run_done;  // the last upload run this helper finished
    std::atomic<std::uint32_t> sent;      // frames written in that run
};

struct Control {
    std::atomic<int> command;
    // An upload run: the parameters are written before `run` is raised.
    std::atomic<std::uint32_t> run;
    int stations;
    std::uint32_t frames;  // per station
    std::int64_t start_ns;
    std::int64_t period_ns;
    StationSlot slot[kMaxStations];
};

Control* g_control = nullptr;
// g_stamps[station * g_capacity + seq]: when the write of that frame returned.
std::atomic<std::int64_t>* g_stamps = nullptr;
std::uint32_t g_capacity = 0;

template <typename T>
T* SharedArray(std::size_t count) {
    void* p =
        mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(2);
    }
    T* array = static_cast<T*>(p);
    for (std::size_t i = 0; i < count; ++i) new (&array[i]) T();
    return array;
}

// ------------------------------------------------------------ helper process

// Writes all of `frame` to the non-blocking master; false when the far side
// is gone.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 5);
    }
    return true;
}

[[noreturn]] void HelperMain(int index, pid_t parent) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(3);
    char name[64];
    if (ptsname_r(master, name, sizeof name) != 0) _exit(3);
    // Raw from the start, so nothing is echoed or translated before the
    // library opens the port.
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios tio{};
        if (tcgetattr(slave, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(slave, TCSANOW, &tio);
        }
        close(slave);
    }
    StationSlot& me = g_control->slot[index];
    std::snprintf(me.slave, sizeof me.slave, "%s", name);
    me.ready.store(1);

    sim::SimBaseStation station;  // answers the open sequence, start and stop
    std::uint8_t buffer[4096];
    std::uint32_t seen_run = 0;
    bool uploading = false;
    std::uint32_t next = 0, frames = 0;
    std::int64_t first_due = 0, period = 0;

    for (;;) {
        if (getppid() != parent || g_control->command.load() == kQuit) _exit(0);
        const std::uint32_t run = g_control->run.load(std::memory_order_acquire);
        if (run != seen_run) {
            seen_run = run;
            if (index < g_control->stations) {
                uploading = true;
                next = 0;
                frames = g_control->frames;
                period = g_control->period_ns;
                // Stations are spread over one period, as unsynchronised
                // stations would be.
                first_due = g_control->start_ns + period * index / g_control->stations;
                me.sent.store(0);
            }
        }
        std::int64_t wait_ns = 20000000;
        if (uploading) wait_ns = std::max<std::int64_t>(0, first_due + period * next - NowNs());
        timespec ts{static_cast<time_t>(wait_ns / 1000000000),
                    static_cast<long>(wait_ns % 1000000000)};
        pollfd p{master, POLLIN, 0};
        int ready = ppoll(&p, 1, &ts, nullptr);
        if (ready > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) station.Feed(buffer, static_cast<std::size_t>(n));
            long out;
            while ((out = station.Read(buffer, sizeof buffer)) > 0)
                WriteAll(master, buffer, static_cast<std::size_t>(out));
        } else if (ready > 0 && (p.revents & POLLHUP)) {
            // No slave open (between runs): nothing to serve.
            SleepNs(uploading ? 1000000 : 10000000);
        }
        while (uploading && NowNs() >= first_due + period * next) {
            const std::uint64_t card = (static_cast<std::uint64_t>(index + 1) << 32) | next;
            const sim::Bytes frame = sim::AnswerUpload(card, 0x00, 0x20C00005u);
            if (!WriteAll(master, frame.data(), frame.size())) break;
            g_stamps[static_cast<std::size_t>(index) * g_capacity + next].store(
                NowNs(), std::memory_order_relaxed);
            me.sent.store(next + 1);
            if (++next == frames) {
                uploading = false;
                me.run_done.store(seen_run);
            }
        }
    }
}

// ------------------------------------------------------------------ the host

struct Recorder {
    int stations = 0;
    std::uint32_t frames = 0;
    std::vector<std::atomic<std::int64_t>> arrival;  // station * capacity + seq
    std::atomic<std::uint64_t> received{0}, duplicates{0}, strangers{0}, events{0};
    std::mutex callers_lock;
    std::set<long> callers;  // the threads the callback ran on: delivery threads
};
Recorder* g_recorder = nullptr;

// Parses every "CardID":"digits" of a batch text.
void ZREDU_CDECL OnEvent(int, int type, int, const char* data) {
    if (type != EVENT_ANSWERS && type != EVENT_HANDS) return;
    const std::int64_t now = NowNs();
    Recorder& r = *g_recorder;
    if (r.events.fetch_add(1, std::memory_order_relaxed) % 256 == 0) {
        std::lock_guard<std::mutex> lock(r.callers_lock);
        r.callers.insert(ThreadId());
    }
    static constexpr char kKey[] = "\"CardID\":\"";
    const char* p = data;
    while ((p = std::strstr(p, kKey)) != nullptr) {
        p += sizeof kKey - 1;
        std::uint64_t card = 0;
        while (*p >= '0' && *p <= '9') card = card * 10 + static_cast<std::uint64_t>(*p++ - '0');
        const std::uint64_t station = (card >> 32) - 1;
        const std::uint64_t seq = card & 0xFFFFFFFFu;
        if (station >= static_cast<std::uint64_t>(r.stations) || seq >= r.frames) {
            r.strangers.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        std::int64_t expected = 0;
        if (r.arrival[station * g_capacity + seq].compare_exchange_strong(expected, now))
            r.received.fetch_add(1, std::memory_order_relaxed);
        else
            r.duplicates.fetch_add(1, std::memory_order_relaxed);
    }
}

struct Result {
    const char* design;
    int stations;
    double rate;
    std::uint64_t sent = 0, received = 0, duplicates = 0, strangers = 0, events = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0, cpu_pct = 0, idle_cpu_pct = 0;
    // The library process's CPU while uploading, per answer received.
    double cpu_us_per_answer = 0;
    // The uploading CPU split by thread, where the system shows it: the
    // delivery threads (those the callback ran on) and all others but main.
    double delivery_cpu_pct = -1, receive_cpu_pct = -1;
    bool ok = false;
};

double Percentile(const std::vector<std::int64_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    if (rank == 0) rank = 1;
    return static_cast<double>(sorted[std::min(rank, sorted.size()) - 1]) / 1e6;
}

bool OpenStations(int stations) {
    if (ZREDU_SetCallbackAddr(OnEvent) != 1 || ZREDU_Init() != 1) return false;
    for (int i = 0; i < stations; ++i) {
        int result = ZREDU_OpenDevice(g_control->slot[i].slave);
        if (result != 1) {
            std::fprintf(stderr, "%s\n",
                         example::OpenFailure(g_control->slot[i].slave, result).c_str());
            return false;
        }
    }
    if (int result = ZREDU_SetWorkMode(1, 1, "2", 2000); result != 1) {
        std::fprintf(stderr, "set work mode: %s\n", example::DescribeResult(result).c_str());
        return false;
    }
    for (int d = 1; d <= stations; ++d) {
        if (int result = ZREDU_Start(d); result != 1) {
            std::fprintf(stderr, "start %d: %s\n", d, example::DescribeResult(result).c_str());
            return false;
        }
    }
    return true;
}

void CloseStations(int stations) {
    for (int d = 1; d <= stations; ++d) ZREDU_Stop(d);
    for (int d = 1; d <= stations; ++d) ZREDU_CloseDevice(d);
    ZREDU_Release();
}

Result RunOne(bool wake, int stations, double rate, double seconds, double idle_seconds) {
    Result result{wake ? "wake" : "sleep", stations, rate};
    vorlanic::WaitsEndEarly.store(wake);

    Recorder recorder;
    recorder.stations = stations;
    recorder.frames = static_cast<std::uint32_t>(rate * seconds);
    recorder.arrival =
        std::vector<std::atomic<std::int64_t>>(static_cast<std::size_t>(stations) * g_capacity);
    g_recorder = &recorder;

    if (!OpenStations(stations)) {
        ZREDU_Release();
        return result;
    }

    // Idle: every station open, answer collection running, nothing uploaded.
    SleepNs(200000000);
    double cpu0 = CpuSeconds();
    std::int64_t t0 = NowNs();
    SleepNs(static_cast<std::int64_t>(idle_seconds * 1e9));
    result.idle_cpu_pct = (CpuSeconds() - cpu0) / (static_cast<double>(NowNs() - t0) / 1e9) * 100;

    // Uploads.
    for (int i = 0; i < stations; ++i)
        for (std::uint32_t k = 0; k < recorder.frames; ++k)
            g_stamps[static_cast<std::size_t>(i) * g_capacity + k].store(0);
    g_control->stations = stations;
    g_control->frames = recorder.frames;
    g_control->period_ns = static_cast<std::int64_t>(1e9 / rate);
    g_control->start_ns = NowNs() + 50000000;
    const std::uint32_t run = g_control->run.load() + 1;
    g_control->run.store(run, std::memory_order_release);
    SleepNs(g_control->start_ns - NowNs());
    const std::map<long, double> threads0 = ThreadCpu();
    cpu0 = CpuSeconds();
    t0 = NowNs();
    const std::int64_t deadline =
        g_control->start_ns + static_cast<std::int64_t>((seconds + 10) * 1e9);
    for (;;) {
        bool done = true;
        for (int i = 0; i < stations; ++i) done = done && g_control->slot[i].run_done.load() == run;
        if (done || NowNs() > deadline) break;
        SleepNs(1000000);
    }
    for (int i = 0; i < stations; ++i) result.sent += g_control->slot[i].sent.load();
    // Whatever is still on its way gets a little time (the sleeps design
    // keeps up to a few tens of milliseconds in flight).
    const std::int64_t drain_until = NowNs() + 2000000000;
    while (recorder.received.load() < result.sent && NowNs() < drain_until) SleepNs(1000000);
    const double wall = static_cast<double>(NowNs() - t0) / 1e9;
    const double upload_cpu = CpuSeconds() - cpu0;
    result.cpu_pct = upload_cpu / wall * 100;
    if (const std::uint64_t got = recorder.received.load(); got != 0)
        result.cpu_us_per_answer = upload_cpu * 1e6 / static_cast<double>(got);
    if (const std::map<long, double> threads1 = ThreadCpu(); !threads1.empty()) {
        double delivery = 0, others = 0;
        std::lock_guard<std::mutex> lock(recorder.callers_lock);
        for (const auto& [tid, seconds_used] : threads1) {
            if (tid == ThreadId()) continue;
            const auto before = threads0.find(tid);
            const double used = seconds_used - (before == threads0.end() ? 0 : before->second);
            (recorder.callers.count(tid) ? delivery : others) += used;
        }
        result.delivery_cpu_pct = delivery / wall * 100;
        result.receive_cpu_pct = others / wall * 100;
    }

    CloseStations(stations);
    g_recorder = nullptr;

    result.received = recorder.received.load();
    result.duplicates = recorder.duplicates.load();
    result.strangers = recorder.strangers.load();
    result.events = recorder.events.load();
    std::vector<std::int64_t> latencies;
    latencies.reserve(result.received);
    for (int i = 0; i < stations; ++i) {
        for (std::uint32_t k = 0; k < recorder.frames; ++k) {
            const std::size_t at = static_cast<std::size_t>(i) * g_capacity + k;
            const std::int64_t arrived = recorder.arrival[at].load();
            const std::int64_t written = g_stamps[at].load();
            if (arrived != 0 && written != 0) latencies.push_back(arrived - written);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    result.p50_ms = Percentile(latencies, 0.50);
    result.p99_ms = Percentile(latencies, 0.99);
    result.max_ms = latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1e6;
    result.ok = result.sent == result.received && result.duplicates == 0 && result.strangers == 0;
    return result;
}

void Print(const Result& r, double seconds, long cores) {
    const char* d = r.design;
    std::printf("%-5s stations=%-3d records sent      %" PRIu64 "\n", d, r.stations, r.sent);
    std::printf("%-5s stations=%-3d records received  %" PRIu64 " (%s; duplicates %" PRIu64
                ", unknown %" PRIu64 ")\n",
                d, r.stations, r.received, r.ok ? "all" : "MISSING OR EXTRA", r.duplicates,
                r.strangers);
    std::printf("%-5s stations=%-3d batches           %" PRIu64 " (%.1f records each)\n", d,
                r.stations, r.events,
                r.events ? static_cast<double>(r.received) / static_cast<double>(r.events) : 0.0);
    std::printf("%-5s stations=%-3d latency p50       %.3f ms\n", d, r.stations, r.p50_ms);
    std::printf("%-5s stations=%-3d latency p99       %.3f ms\n", d, r.stations, r.p99_ms);
    std::printf("%-5s stations=%-3d latency max       %.3f ms\n", d, r.stations, r.max_ms);
    std::printf("%-5s stations=%-3d cpu uploading     %.2f %% of one core (%.0f records/s)\n", d,
                r.stations, r.cpu_pct, r.rate * r.stations);
    std::printf("%-5s stations=%-3d cpu per answer    %.2f us\n", d, r.stations,
                r.cpu_us_per_answer);
    if (r.delivery_cpu_pct >= 0)
        std::printf(
            "%-5s stations=%-3d   of which        receive threads %.1f %%, delivery "
            "threads %.1f %%\n",
            d, r.stations, r.receive_cpu_pct, r.delivery_cpu_pct);
    std::printf("%-5s stations=%-3d cpu idle          %.2f %% of one core\n", d, r.stations,
                r.idle_cpu_pct);
    std::printf(
        "BENCH {\"design\":\"%s\",\"stations\":%d,\"rate_per_station\":%.1f,\"seconds\":%.1f,"
        "\"sent\":%" PRIu64 ",\"received\":%" PRIu64 ",\"duplicates\":%" PRIu64
        ",\"batches\":%" PRIu64
        ",\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,"
        "\"cpu_pct\":%.2f,\"cpu_us_per_answer\":%.2f,\"receive_cpu_pct\":%.2f,"
        "\"delivery_cpu_pct\":%.2f,\"idle_cpu_pct\":%.2f,\"cores\":%ld}\n",
        d, r.stations, r.rate, seconds, r.sent, r.received, r.duplicates, r.events, r.p50_ms,
        r.p99_ms, r.max_ms, r.cpu_pct, r.cpu_us_per_answer, r.receive_cpu_pct, r.delivery_cpu_pct,
        r.idle_cpu_pct, cores);
    std::fflush(stdout);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Every ratio is the wake design's figure over the plain (sleep) design's,
// named once: below 1 the wake design waits or spends less.
void PrintRatio(const Result& s, const Result& w) {
    std::printf(
        "RATIO stations=%-3d wake/sleep: latency p50 %.3f, p99 %.3f, max %.3f; "
        "cpu uploading %.2f, cpu idle %.3f (%.2f vs %.2f us per answer)\n",
        s.stations, Ratio(w.p50_ms, s.p50_ms), Ratio(w.p99_ms, s.p99_ms), Ratio(w.max_ms, s.max_ms),
        Ratio(w.cpu_pct, s.cpu_pct), Ratio(w.idle_cpu_pct, s.idle_cpu_pct), w.cpu_us_per_answer,
        s.cpu_us_per_answer);
    std::printf(
        "BENCH_RATIO {\"stations\":%d,\"ratio\":\"wake/sleep\",\"p50\":%.4f,\"p99\":%.4f,"
        "\"max\":%.4f,\"cpu\":%.3f,\"idle_cpu\":%.4f,"
        "\"wake_cpu_us_per_answer\":%.2f,\"sleep_cpu_us_per_answer\":%.2f}\n",
        s.stations, Ratio(w.p50_ms, s.p50_ms), Ratio(w.p99_ms, s.p99_ms), Ratio(w.max_ms, s.max_ms),
        Ratio(w.cpu_pct, s.cpu_pct), Ratio(w.idle_cpu_pct, s.idle_cpu_pct), w.cpu_us_per_answer,
        s.cpu_us_per_answer);
    std::fflush(stdout);
}

// ------------------------------------------------------- requests and upgrade

// What one request costs the host, set against what the station's own
// round trip costs over the same pseudo-terminal: the first figures are a
// raw write and read on the slave with no library in between, the others
// ZREDU_GetFirmwareVer calls one after another, then a 64 KiB image sent
// both ways the library offers (the upgrade sequence and the programming
// commands), each block awaiting its acknowledgement.
struct RequestResult {
    const char* design;
    int requests = 0;
    double raw_p50_us = 0, raw_p99_us = 0;
    double p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0;
    int failures = 0;
    double upgrade_ms = 0, program_ms = 0;
    int upgrade_result = 0, program_result = 0;
    bool ok = false;
};

// The largest image a 16-bit size holds: 511 blocks of 128 bytes and one of 127.
constexpr int kImageBytes = 65535;
constexpr int kWarmUp = 20;

double PercentileUs(const std::vector<std::int64_t>& sorted, double q) {
    return Percentile(sorted, q) * 1000.0;
}

// The station's own round trip: the firmware-version request written to
// the slave and its whole reply read back, `count` times after a warm-up.
// Sorted nanoseconds; empty when the port cannot be used.
std::vector<std::int64_t> RawRoundTrips(const char* slave, int count) {
    std::vector<std::int64_t> times;
    const int fd = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return times;
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    std::uint8_t request[5] = {0xA1, 0xFF, 0x02, 0x22, 0};
    request[4] = sim::Checksum(request, 4);
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < kWarmUp + count; ++i) {
        const std::int64_t t0 = NowNs();
        if (!WriteAll(fd, request, sizeof request)) break;
        std::uint8_t reply[258];
        std::size_t got = 0;
        bool whole = false;
        while (!whole) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            const ssize_t n = read(fd, reply + got, sizeof reply - got);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                break;
            }
            got += static_cast<std::size_t>(n);
            whole = got >= 3 && got >= static_cast<std::size_t>(reply[2]) + 3;
        }
        if (!whole) break;
        if (i >= kWarmUp) times.push_back(NowNs() - t0);
    }
    close(fd);
    std::sort(times.begin(), times.end());
    return times;
}

RequestResult RunRequests(bool wake, int requests) {
    RequestResult result{wake ? "wake" : "sleep"};
    // The plain design answers one request per 5 ms cycle at best: fewer.
    result.requests = wake ? requests : std::max(50, requests / 10);
    vorlanic::WaitsEndEarly.store(wake);
    const char* slave = g_control->slot[0].slave;

    const std::vector<std::int64_t> raw = RawRoundTrips(slave, result.requests);
    if (raw.size() != static_cast<std::size_t>(result.requests)) {
        std::fprintf(stderr, "the station's own round trip could not be measured on %s\n", slave);
        return result;
    }
    result.raw_p50_us = PercentileUs(raw, 0.50);
    result.raw_p99_us = PercentileUs(raw, 0.99);

    if (ZREDU_SetCallbackAddr(nullptr) != 1 || ZREDU_Init() != 1) return result;
    if (int opened = ZREDU_OpenDevice(slave); opened != 1) {
        std::fprintf(stderr, "%s\n", example::OpenFailure(slave, opened).c_str());
        ZREDU_Release();
        return result;
    }
    std::vector<std::int64_t> times;
    times.reserve(static_cast<std::size_t>(result.requests));
    for (int i = 0; i < kWarmUp + result.requests; ++i) {
        unsigned char major = 0, minor = 0;
        const std::int64_t t0 = NowNs();
        const int r = ZREDU_GetFirmwareVer(1, &major, &minor);
        const std::int64_t took = NowNs() - t0;
        if (i < kWarmUp) continue;
        if (r != 1) ++result.failures;
        times.push_back(took);
    }
    std::sort(times.begin(), times.end());
    result.p50_us = PercentileUs(times, 0.50);
    result.p90_us = PercentileUs(times, 0.90);
    result.p99_us = PercentileUs(times, 0.99);
    result.max_us = times.empty() ? 0 : static_cast<double>(times.back()) / 1e3;

    std::vector<unsigned char> image(kImageBytes);
    for (int i = 0; i < kImageBytes; ++i) image[i] = static_cast<unsigned char>(i * 7 + 3);
    std::int64_t t0 = NowNs();
    result.upgrade_result = ZREDU_UpgradeStart(1, 0x0203, 1, image.data(), kImageBytes, 0, 1000);
    result.upgrade_ms = static_cast<double>(NowNs() - t0) / 1e6;
    t0 = NowNs();
    result.program_result = ZREDU_Program_File(1, image.data(), kImageBytes, 1000);
    result.program_ms = static_cast<double>(NowNs() - t0) / 1e6;

    ZREDU_CloseDevice(1);
    ZREDU_Release();
    result.ok = result.failures == 0 && result.upgrade_result == 1 && result.program_result == 1;
    return result;
}

void PrintRequests(const RequestResult& r) {
    const char* d = r.design;
    const double ratio = r.raw_p50_us > 0 ? r.p50_us / r.raw_p50_us : 0;
    std::printf("%-5s requests=%-5d station round trip p50 %.1f us, p99 %.1f us\n", d, r.requests,
                r.raw_p50_us, r.raw_p99_us);
    std::printf(
        "%-5s requests=%-5d request round trip p50 %.1f us, p90 %.1f us, p99 %.1f us, max "
        "%.1f us (%.2fx the station's; %d failed)\n",
        d, r.requests, r.p50_us, r.p90_us, r.p99_us, r.max_us, ratio, r.failures);
    std::printf("%-5s upgrade of %d bytes   %.1f ms (result %d); programming %.1f ms (result %d)\n",
                d, kImageBytes, r.upgrade_ms, r.upgrade_result, r.program_ms, r.program_result);
    std::printf(
        "BENCH_REQUESTS {\"design\":\"%s\",\"requests\":%d,\"station_p50_us\":%.1f,"
        "\"station_p99_us\":%.1f,\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,"
        "\"max_us\":%.1f,\"p50_of_station\":%.2f,\"failures\":%d,\"image_bytes\":%d,"
        "\"upgrade_ms\":%.1f,\"upgrade_result\":%d,\"program_ms\":%.1f,"
        "\"program_result\":%d}\n",
        d, r.requests, r.raw_p50_us, r.raw_p99_us, r.p50_us, r.p90_us, r.p99_us, r.max_us, ratio,
        r.failures, kImageBytes, r.upgrade_ms, r.upgrade_result, r.program_ms, r.program_result);
    std::fflush(stdout);
}

// On request (--help) the usage goes to standard output and the run ends
// well; after a wrong argument it goes to standard error.
[[noreturn]] void Usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: vorlanic-bench [--stations N[,N...]] [--seconds S] [--idle-seconds S]\n"
                 "                      [--rate FRAMES_PER_S] [--design sleep|wake|both]\n"
                 "                      [--requests N] [--part uploads|requests|both]\n"
                 "  defaults: --stations 1,10,100 --seconds 5 --idle-seconds 2\n"
                 "            --rate %.0f (line rate, 115200 baud) --design both\n"
                 "            --requests 1000 (the plain design makes a tenth) --part both\n",
                 kLineRate);
    std::exit(asked ? 0 : 2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{1, 10, 100};
    double seconds = 5, idle_seconds = 2, rate = kLineRate;
    std::string design = "both", part = "both";
    int requests = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") Usage(true);
        if (i + 1 >= argc) Usage();
        const char* value = argv[++i];
        if (arg == "--stations") {
            counts.clear();
            for (const char* p = value; *p;) {
                char* end = nullptr;
                long n = std::strtol(p, &end, 10);
                if (end == p || n < 1 || n > kMaxStations) Usage();
                counts.push_back(static_cast<int>(n));
                p = *end == ',' ? end + 1 : end;
                if (*end != ',' && *end != '\0') Usage();
            }
        } else if (arg == "--seconds") {
            seconds = std::atof(value);
        } else if (arg == "--idle-seconds") {
            idle_seconds = std::atof(value);
        } else if (arg == "--rate") {
            rate = std::atof(value);
        } else if (arg == "--design") {
            design = value;
        } else if (arg == "--part") {
            part = value;
        } else if (arg == "--requests") {
            requests = std::atoi(value);
        } else {
            Usage();
        }
    }
    if (counts.empty() || seconds <= 0 || idle_seconds <= 0 || rate <= 0 ||
        (design != "sleep" && design != "wake" && design != "both") || requests < 1 ||
        (part != "uploads" && part != "requests" && part != "both"))
        Usage();
    const bool uploads = part != "requests";
    if (!uploads) counts = {1};

    // One descriptor per station in this process, and a few more.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    const int helpers = *std::max_element(counts.begin(), counts.end());
    g_capacity = static_cast<std::uint32_t>(rate * seconds) + 1;
    g_control = SharedArray<Control>(1);
    g_stamps =
        SharedArray<std::atomic<std::int64_t>>(static_cast<std::size_t>(helpers) * g_capacity);

    // The helpers are forked before the library starts any thread.
    const pid_t parent = getpid();
    std::vector<pid_t> children;
    for (int i = 0; i < helpers; ++i) {
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 2;
        }
        if (pid == 0) HelperMain(i, parent);
        children.push_back(pid);
    }
    for (int i = 0; i < helpers; ++i) {
        const std::int64_t until = NowNs() + 5000000000;
        while (g_control->slot[i].ready.load() == 0 && NowNs() < until) SleepNs(1000000);
        if (g_control->slot[i].ready.load() == 0) {
            std::fprintf(stderr, "helper %d did not start\n", i);
            g_control->command.store(kQuit);
            return 2;
        }
    }

    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf(
        "vorlanic-bench: %ld cores, %.0f frames/s per station, %.1f s uploading, "
        "%.1f s idle\n",
        cores, rate, seconds, idle_seconds);
    bool all_ok = true;
    for (int n : counts) {
        if (!uploads) break;
        Result sleep_result{}, wake_result{};
        if (design != "wake") {
            sleep_result = RunOne(false, n, rate, seconds, idle_seconds);
            Print(sleep_result, seconds, cores);
            all_ok = all_ok && sleep_result.ok;
        }
        if (design != "sleep") {
            wake_result = RunOne(true, n, rate, seconds, idle_seconds);
            Print(wake_result, seconds, cores);
            all_ok = all_ok && wake_result.ok;
        }
        if (design == "both") PrintRatio(sleep_result, wake_result);
    }
    if (part != "uploads") {
        for (const bool wake : {false, true}) {
            if (design == (wake ? "sleep" : "wake")) continue;
            const RequestResult r = RunRequests(wake, requests);
            PrintRequests(r);
            all_ok = all_ok && r.ok;
        }
    }

    g_control->command.store(kQuit);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    return all_ok ? 0 : 1;
}
