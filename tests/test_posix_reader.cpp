// Serial ports read by one reader for all of them: it keeps the contract of
// a receive thread per port (stops, raw frames before the answers of the same
// read, callbacks that call back in), and no callback stalls the reading of
// the other stations.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/receive.h"
#include "support_pty.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;
using sim::FromHex;
using Clock = std::chrono::steady_clock;

namespace {

int ThreadCount() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

Bytes AnswerLenBytes(DeviceRecord* record) {
    std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
    if (!record->AnswerBuf) return {};
    return Bytes(record->AnswerBuf.get(), record->AnswerBuf.get() + record->AnswerLen);
}

// The card numbers of the answer objects of a batch text, in order.
std::vector<std::uint64_t> Cards(const std::string& text) {
    std::vector<std::uint64_t> cards;
    static constexpr char kKey[] = "\"CardID\":\"";
    for (std::size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at)) {
        at += sizeof kKey - 1;
        cards.push_back(std::stoull(text.substr(at, 10)));
    }
    return cards;
}

// What reached the host: per device, the card numbers of its answers in
// order, and whether each came while the raw-frame callback was blocking.
struct Arrivals {
    std::mutex lock;
    std::map<int, std::vector<std::uint64_t>> cards;
    std::map<int, int> while_blocked;
    std::atomic<int> blocking{0};
    std::atomic<int> raw_frames{0};
};
Arrivals* gArrivals = nullptr;
std::atomic<int> gBlockMs{0};

void ZREDU_CDECL Record(int device, int type, int, const char* data) {
    Arrivals& a = *gArrivals;
    if (type == EVENT_RAW_FRAME) {
        a.raw_frames.fetch_add(1);
        a.blocking.store(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(gBlockMs.load()));
        a.blocking.store(0);
        return;
    }
    if (type != EVENT_ANSWERS) return;
    const bool blocked = a.blocking.load() != 0;
    std::lock_guard<std::mutex> lock(a.lock);
    for (std::uint64_t card : Cards(data)) {
        a.cards[device].push_back(card);
        if (blocked) ++a.while_blocked[device];
    }
}

class ReaderTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        arrivals_ = std::make_unique<Arrivals>();
        gArrivals = arrivals_.get();
    }
    void TearDown() override {
        StopAnswerThread(3000);
        ZREDU_SetCallbackAddr(nullptr);
        stations_.clear();
        gArrivals = nullptr;
        EventLog::Get().Install();
        LibraryTest::TearDown();
    }
    PtyStation& Add(bool receive = true) {
        stations_.push_back(std::make_unique<PtyStation>(receive));
        return *stations_.back();
    }

    Deadline deadline_{60};
    std::unique_ptr<Arrivals> arrivals_;
    std::vector<std::unique_ptr<PtyStation>> stations_;
};

// However many serial ports are started, two threads read them all (the
// reader and the thread that hands raw frames to the host), and both end
// with the last stop.
TEST_F(ReaderTest, EveryStartedSerialPortIsReadByTheOneReader) {
    constexpr int kPorts = 12;
    for (int i = 0; i < kPorts; ++i) ASSERT_NE(Add(false).device, 0);
    const int before = ThreadCount();
    for (auto& s : stations_) ASSERT_EQ(StartRecvThread(s->device), RES_OK);
    EXPECT_LE(ThreadCount(), before + 2);
    for (auto& s : stations_) {
        DeviceRecord* record = LookupDevice(s->device);
        EXPECT_NE(record->Reader, nullptr);
        EXPECT_FALSE(record->RecvThread.joinable());
    }
    for (int i = 0; i < kPorts; ++i)
        stations_[i]->station->Send(sim::AnswerUpload(static_cast<std::uint64_t>(i), 0, 0x11));
    for (int i = 0; i < kPorts; ++i) {
        DeviceRecord* record = LookupDevice(stations_[i]->device);
        ASSERT_TRUE(Eventually([&] { return AnswerLenBytes(record).size() == 18; })) << i;
        EXPECT_EQ(AnswerLenBytes(record),
                  sim::AnswerUpload(static_cast<std::uint64_t>(i), 0, 0x11));
    }
    for (auto& s : stations_) ASSERT_EQ(StopRecvThread(s->device), RES_OK);
    EXPECT_EQ(ThreadCount(), before);
}

// A raw-frame callback that blocks for a second while the other stations
// upload: their answers keep being read and delivered meanwhile, a request to
// another station is answered, and nothing is lost.  The blocked station's
// own answers follow its raw frame, in order.
TEST_F(ReaderTest, ARawFrameCallbackBlockingForASecondStallsNoOtherStation) {
    PtyStation& slow = Add();
    ASSERT_NE(slow.device, 0);
    constexpr int kOthers = 4, kRounds = 25, kPerRound = 8;
    for (int i = 0; i < kOthers; ++i) ASSERT_NE(Add().device, 0);
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    gBlockMs.store(1000);
    ZREDU_SetCallbackAddr(Record);

    const Bytes a1 = sim::AnswerUpload(1, 0, 0x11), a2 = sim::AnswerUpload(2, 0, 0x11);
    Bytes first = sim::UploadFrame(UPLOAD_RAW, FromHex("01 02"));
    first.insert(first.end(), a1.begin(), a1.end());
    const auto start = Clock::now();
    slow.station->Send(first);
    ASSERT_TRUE(Eventually([&] { return arrivals_->blocking.load() == 1; }));
    slow.station->Send(a2);
    std::map<int, std::vector<std::uint64_t>> sent;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 1; i <= kOthers; ++i) {
            Bytes burst;
            for (int k = 0; k < kPerRound; ++k) {
                const std::uint64_t card = static_cast<std::uint64_t>(i * 100000 + round * 100 + k);
                const Bytes a = sim::AnswerUpload(card, 0, 0x11);
                burst.insert(burst.end(), a.begin(), a.end());
                sent[stations_[i]->device].push_back(card);
            }
            stations_[i]->station->Send(burst);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(ZREDU_GetFirmwareVer(stations_[1]->device, &major, &minor), RES_OK);
    // All of that within the blocked second.
    ASSERT_TRUE(Eventually(
        [&] {
            std::lock_guard<std::mutex> lock(arrivals_->lock);
            for (const auto& [device, cards] : sent)
                if (arrivals_->cards[device].size() < cards.size()) return false;
            return true;
        },
        900));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(arrivals_->blocking.load(), 1);

    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(arrivals_->lock);
        return arrivals_->cards[slow.device].size() >= 2;
    }));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
    std::lock_guard<std::mutex> lock(arrivals_->lock);
    for (const auto& [device, cards] : sent) {
        EXPECT_EQ(arrivals_->cards[device], cards) << "device " << device;
        EXPECT_EQ(arrivals_->while_blocked[device], static_cast<int>(cards.size()));
        EXPECT_EQ(LookupDevice(device)->DroppedUploads.load(), 0u);
    }
    EXPECT_EQ(arrivals_->cards[slow.device], (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(arrivals_->while_blocked[slow.device], 0);
    EXPECT_EQ(arrivals_->raw_frames.load(), 1);
}

// While a raw-frame callback blocks, every raw frame waits in the one queue
// behind it, and with it the answers of each port that sent one: their order
// holds.  A port that sent no raw frame is not held up.
TEST_F(ReaderTest, ABlockingRawFrameCallbackHoldsUpThePortsThatSentARawFrameMeanwhile) {
    PtyStation& slow = Add();
    PtyStation& raw_too = Add();
    PtyStation& plain = Add();
    for (PtyStation* s : {&slow, &raw_too, &plain}) ASSERT_NE(s->device, 0);
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    gBlockMs.store(1000);
    ZREDU_SetCallbackAddr(Record);
    const auto start = Clock::now();
    slow.station->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01")));
    ASSERT_TRUE(Eventually([&] { return arrivals_->blocking.load() == 1; }));
    Bytes raw_then_answer = sim::UploadFrame(UPLOAD_RAW, FromHex("02"));
    const Bytes answer = sim::AnswerUpload(2, 0, 0x11);
    raw_then_answer.insert(raw_then_answer.end(), answer.begin(), answer.end());
    raw_too.station->Send(raw_then_answer);
    plain.station->Send(sim::AnswerUpload(3, 0, 0x11));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(arrivals_->lock);
        return arrivals_->cards[plain.device].size() == 1;
    }));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(arrivals_->lock);
        return arrivals_->cards[raw_too.device].size() == 1;
    }));
    // Behind the blocked callback and then its own raw frame's.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(arrivals_->raw_frames.load(), 2);
    std::lock_guard<std::mutex> lock(arrivals_->lock);
    EXPECT_EQ(arrivals_->while_blocked[plain.device], 1);
}

// A delivery callback that blocks holds its device's mutex for a second: the
// reader does not wait for it.  The other stations go on being read, and the
// blocked station's answers wait in the reader until the visit ends.
TEST_F(ReaderTest, ADeliveryCallbackHoldingItsDeviceStallsNoReading) {
    PtyStation& held = Add();
    PtyStation& other = Add();
    ASSERT_NE(held.device, 0);
    ASSERT_NE(other.device, 0);
    static std::atomic<int> visits{0};
    static std::atomic<int> held_device{0};
    visits.store(0);
    held_device.store(held.device);
    ZREDU_SetCallbackAddr([](int device, int type, int, const char*) {
        if (type == EVENT_ANSWERS && device == held_device.load() && visits.fetch_add(1) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    });
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    held.station->Send(sim::AnswerUpload(1, 0, 0x11));
    ASSERT_TRUE(Eventually([] { return visits.load() == 1; }));
    const auto start = Clock::now();
    Bytes later, theirs;
    for (std::uint64_t k = 0; k < 40; ++k) {
        const Bytes mine = sim::AnswerUpload(100 + k, 0, 0x11);
        const Bytes other_answer = sim::AnswerUpload(200 + k, 0, 0x11);
        later.insert(later.end(), mine.begin(), mine.end());
        theirs.insert(theirs.end(), other_answer.begin(), other_answer.end());
    }
    // The held station's first: a reader that waited for its mutex would
    // wait here for the whole visit.
    held.station->Send(later);
    ASSERT_TRUE(Eventually([&] { return held.station->PendingBytes() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    other.station->Send(theirs);
    // The answer thread is inside the blocked visit, so the other station's
    // answers stay in its buffer, read.
    DeviceRecord* other_record = LookupDevice(other.device);
    ASSERT_TRUE(Eventually([&] { return AnswerLenBytes(other_record) == theirs; }, 800));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    // The held station's answers come after the visit, all of them.
    DeviceRecord* held_record = LookupDevice(held.device);
    ASSERT_TRUE(Eventually([&] { return visits.load() >= 2; }));
    EXPECT_EQ(held_record->DroppedUploads.load(), 0u);
    EXPECT_EQ(held.station->PendingBytes(), 0u);
}

// The callback looks at AnswerBuf when the raw frame arrives: the answer
// read with it is not there yet, for every station alike.
TEST_F(ReaderTest, RawFramesReachTheHostBeforeTheAnswersOfTheSameRead) {
    static std::atomic<int> wrong{0};
    static std::atomic<int> seen{0};
    wrong.store(0);
    seen.store(0);
    constexpr int kStations = 3;
    for (int i = 0; i < kStations; ++i) ASSERT_NE(Add().device, 0);
    ZREDU_SetCallbackAddr([](int device, int type, int, const char*) {
        if (type != EVENT_RAW_FRAME) return;
        DeviceRecord* record = CurrentReceiveDevice();
        if (record == nullptr || record->DeviceNo != device) {
            wrong.fetch_add(1);
        } else {
            std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
            if (record->AnswerLen != 0) wrong.fetch_add(1);
        }
        seen.fetch_add(1);
    });
    for (auto& s : stations_) {
        Bytes both = sim::AnswerUpload(1, 0, 0);
        const Bytes raw = sim::UploadFrame(UPLOAD_RAW, FromHex("0A 0B 0C"));
        both.insert(both.end(), raw.begin(), raw.end());
        const Bytes after = sim::AnswerUpload(2, 0, 0);
        both.insert(both.end(), after.begin(), after.end());
        s->station->Send(both);
    }
    ASSERT_TRUE(Eventually([] { return seen.load() == kStations; }));
    EXPECT_EQ(wrong.load(), 0);
    for (auto& s : stations_) {
        DeviceRecord* record = LookupDevice(s->device);
        ASSERT_TRUE(Eventually([&] { return AnswerLenBytes(record).size() == 36; }));
    }
}

// After a stop returns nothing reads the port: what the station sends next
// stays for a direct read, while the other stations keep the reader busy.
TEST_F(ReaderTest, AfterAStopNothingReadsThePort) {
    PtyStation& probe = Add();
    ASSERT_NE(probe.device, 0);
    for (int i = 0; i < 3; ++i) ASSERT_NE(Add().device, 0);
    std::atomic<bool> busy{true};
    std::thread chatter([&] {
        std::uint64_t card = 0;
        while (busy.load()) {
            for (std::size_t i = 1; i < stations_.size(); ++i)
                stations_[i]->station->Send(sim::AnswerUpload(++card, 0, 0x11));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    DeviceRecord* record = LookupDevice(probe.device);
    const Bytes mark = sim::UploadFrame(UPLOAD_RAW, FromHex("5A A5"));
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(StartRecvThread(probe.device), RES_OK);
        probe.station->Send(sim::AnswerUpload(7, 0, 0x11));
        ASSERT_TRUE(Eventually([&] { return AnswerLenBytes(record).size() == 18; })) << round;
        ASSERT_EQ(StopRecvThread(probe.device), RES_OK);
        probe.station->Send(mark);
        std::uint8_t buffer[64];
        std::uint32_t got = 0;
        Bytes read;
        while (read.size() < mark.size()) {
            ASSERT_TRUE(DirectRead(*record, buffer, sizeof buffer, &got, 1000));
            if (got == 0) break;
            read.insert(read.end(), buffer, buffer + got);
        }
        EXPECT_EQ(read, mark) << round;
    }
    busy.store(false);
    chatter.join();
}

// A callback that throws ends the reading of its own port only.
TEST_F(ReaderTest, ACallbackThatThrowsEndsOnlyItsOwnPort) {
    PtyStation& bad = Add();
    PtyStation& good = Add();
    static std::atomic<int> bad_device{0};
    bad_device.store(bad.device);
    ZREDU_SetCallbackAddr([](int device, int type, int, const char*) {
        if (type == EVENT_RAW_FRAME && device == bad_device.load())
            throw std::runtime_error("host bug");
    });
    bad.station->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01")));
    DeviceRecord* bad_record = LookupDevice(bad.device);
    ASSERT_TRUE(Eventually([&] { return bad_record->Connected.load() == 0; }));
    bad.station->Send(sim::AnswerUpload(1, 0, 0x11));
    good.station->Send(sim::AnswerUpload(2, 0, 0x11));
    DeviceRecord* good_record = LookupDevice(good.device);
    ASSERT_TRUE(Eventually([&] { return AnswerLenBytes(good_record).size() == 18; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(AnswerLenBytes(bad_record).empty());
    EXPECT_EQ(good_record->Connected.load(), 1);
    EXPECT_EQ(StopRecvThread(bad.device), RES_OK);
}

// ------------------------------------------------- requests beside the window

// The station's own round trip over its pseudo-terminal, with no library in
// between: the firmware-version request written to the port and the whole
// reply read back.  Microseconds; -1 when the reply did not come.
long long StationRoundTripUs(platform::Handle port) {
    std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, CMD_GET_FIRMWARE_VER, 0};
    frame[4] = FrameChecksum(frame, 4);
    const auto start = Clock::now();
    std::uint32_t written = 0;
    if (!platform::SerialWrite(port, frame, sizeof frame, &written) || written != sizeof frame)
        return -1;
    std::uint8_t reply[258];
    std::uint32_t got = 0;
    while (got < 3 || got < reply[2] + 3u) {
        if (!platform::SerialWaitReadable(port, 1000)) return -1;
        std::uint32_t n = 0;
        if (!platform::SerialRead(port, reply + got, sizeof reply - got, &n)) return -1;
        got += n;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

long long Median(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct RoundTripCase {
    const char* name;
    int uploaders;  // other stations uploading all along
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class ReaderRoundTripTest : public ReaderTest,
                            public ::testing::WithParamInterface<RoundTripCase> {};

// Requests one after another are each read as soon as the reply comes, not
// after the gathering window the reader keeps for uploads, also while other
// stations keep it loaded (and their answers all still arrive).  The
// station's own round trip over the same pseudo-terminal, measured under the
// same load, is the yardstick.
TEST_P(ReaderRoundTripTest, ARequestIsReadAsSoonAsItsReplyComes) {
    constexpr int kWarmUp = 10, kRequests = 200;
    PtyStation& target = Add(false);
    ASSERT_NE(target.device, 0);
    for (int i = 0; i < GetParam().uploaders; ++i) ASSERT_NE(Add().device, 0);
    std::atomic<bool> busy{true};
    std::vector<std::size_t> sent(stations_.size(), 0);
    std::thread chatter([&] {
        std::uint64_t card = 0;
        while (busy.load()) {
            for (std::size_t i = 1; i < stations_.size(); ++i) {
                stations_[i]->station->Send(sim::AnswerUpload(++card, 0, 0x11));
                ++sent[i];
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::vector<long long> station, request;
    for (int i = 0; i < kWarmUp + kRequests; ++i) {
        const long long us = StationRoundTripUs(target.port);
        ASSERT_GE(us, 0) << i;
        if (i >= kWarmUp) station.push_back(us);
    }
    ASSERT_EQ(StartRecvThread(target.device), RES_OK);
    ASSERT_NE(LookupDevice(target.device)->Reader, nullptr);
    for (int i = 0; i < kWarmUp + kRequests; ++i) {
        unsigned char major = 0, minor = 0;
        const auto start = Clock::now();
        ASSERT_EQ(ZREDU_GetFirmwareVer(target.device, &major, &minor), RES_OK) << i;
        const auto took = Clock::now() - start;
        if (i >= kWarmUp)
            request.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    busy.store(false);
    chatter.join();

    const long long own = Median(station), through = Median(request);
    // Waiting out the 500 us window after each sweep made every request take
    // 500 us or more.  Read at once, a request takes about the station's own
    // round trip, which is itself long on a slow machine or under a
    // sanitizer: twice it and 200 us more are allowed then.
    const long long bound = std::max(400LL, 2 * own + 200);
    EXPECT_LT(through, bound) << "request median " << through << " us, the station's own " << own
                              << " us";
    for (std::size_t i = 1; i < stations_.size(); ++i) {
        DeviceRecord* record = LookupDevice(stations_[i]->device);
        EXPECT_TRUE(Eventually([&] { return AnswerLenBytes(record).size() == sent[i] * 18; }))
            << "station " << i << ": " << AnswerLenBytes(record).size() / 18 << " of " << sent[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, ReaderRoundTripTest,
                         ::testing::Values(RoundTripCase{"Alone", 0},
                                           RoundTripCase{"BesideThreeUploadingStations", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------- calls from a raw-frame callback

using Call = InsideCall;

struct InsideCase {
    const char* name;
    Call call;
    int result;
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

std::mutex gInsideLock;
std::function<void(int device)> gInside;

void ZREDU_CDECL CallInside(int device, int type, int, const char*) {
    if (type != EVENT_RAW_FRAME) return;
    std::function<void(int)> call;
    {
        std::lock_guard<std::mutex> lock(gInsideLock);
        call = gInside;
    }
    if (call) call(device);
}

class ReaderInsideTest : public LibraryTest, public ::testing::WithParamInterface<InsideCase> {
protected:
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(gInsideLock);
            gInside = nullptr;
        }
        EXPECT_EQ(ZREDU_Release(), RES_OK);
        EventLog::Get().Install();
        LibraryTest::TearDown();
    }
    Deadline deadline_{60};
};

// The callback of a raw frame runs as its port's receive thread: a call that
// would wait for that is refused at once, one about another station is
// carried out (a request to it is answered).
TEST_P(ReaderInsideTest, CallsFromARawFrameCallback) {
    const InsideCase& c = GetParam();
    auto own = std::make_shared<sim::SimBaseStation>();
    auto other = std::make_shared<sim::SimBaseStation>();
    sim::SimPty own_pty(own), other_pty(other);
    ASSERT_EQ(ZREDU_OpenDevice(own_pty.SlaveName().c_str()), RES_OK);    // 1
    ASSERT_EQ(ZREDU_OpenDevice(other_pty.SlaveName().c_str()), RES_OK);  // 2
    ASSERT_NE(LookupDevice(1)->Reader, nullptr);
    std::atomic<int> result{1000};
    std::atomic<long long> took_ms{-1};
    {
        std::lock_guard<std::mutex> lock(gInsideLock);
        gInside = [&](int device) {
            if (device != 1 || took_ms.load() >= 0) return;
            const auto start = Clock::now();
            result = CallFromInside(c.call, device, 2);
            took_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        };
    }
    ZREDU_SetCallbackAddr(CallInside);
    own->Send(sim::UploadFrame(UPLOAD_RAW, FromHex("01")));
    ASSERT_TRUE(Eventually([&] { return took_ms.load() >= 0; }));
    EXPECT_EQ(result.load(), c.result);
    EXPECT_LT(took_ms.load(), 500);
    ASSERT_NE(LookupDevice(1), nullptr);
    EXPECT_EQ(LookupDevice(1)->RecvRunning.load(), 1);
    EXPECT_EQ(LookupDevice(2) == nullptr, c.call == Call::CloseOther);
    if (c.call == Call::CommandOther) {
        EXPECT_EQ(other->CountOf(CMD_RESET), 1u);
    }
    // The port is still read.
    own->Send(sim::AnswerUpload(5, 0, 0x11));
    DeviceRecord* record = LookupDevice(1);
    EXPECT_TRUE(Eventually([&] { return AnswerLenBytes(record).size() == 18; }));
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderInsideTest,
    ::testing::Values(InsideCase{"CloseOwn", Call::CloseOwn, ZREDU_ERR_IN_CALLBACK},
                      InsideCase{"Release", Call::Release, ZREDU_ERR_IN_CALLBACK},
                      InsideCase{"StopOwn", Call::StopReceiveOwn, ZREDU_ERR_IN_CALLBACK},
                      InsideCase{"CloseOther", Call::CloseOther, RES_OK},
                      InsideCase{"CommandOwn", Call::CommandOwn, ZREDU_ERR_IN_CALLBACK},
                      InsideCase{"CommandOther", Call::CommandOther, RES_OK}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
