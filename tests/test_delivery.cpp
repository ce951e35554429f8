// The delivery threads: passes, batches, device events, keep-alive, and how
// the threads start and end.
#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "support.h"

using namespace vorlanic;
using namespace testsupport;
using sim::Bytes;

namespace {

// The text expected with every allocation failure, written as byte escapes so that the comparison
// doesn't depend on the encoding of this source file.
const std::string kAllocFailedText = "\xC4\xDA\xB4\xE6\xB7\xD6\xC5\xE4\xCA\xA7\xB0\xDC";
// The whole frame as it must appear on the wire. The third byte counts the bytes after it, here 2,
// and the last one brings the sum of all five to 0x300, whose low byte is 0.
const Bytes kKeepAlive = sim::FromHex("A1 FF 02 F0 6E");
// Comes to 0x20C00005. The low byte holds one bit a mark: 0x05 sets bits 0 and 2, so A and C
// appear and B, bit 1, does not.
constexpr std::uint32_t kMarkAC = (1u << 29) | (3u << 22) | 0x05;  // Type 1, BigNum 3, "A C "

// The text of one answer object of kMarkAC / one plain hand raise.
std::string AnswerObject(std::uint64_t card) {
    // Room to spare: with a ten-digit card the object is 126 characters, and the 20 digits of the
    // largest 64-bit number would make it 136. The card is padded with zeros to at least ten
    // digits, so 1 becomes 0000000001.
    char text[200];
    std::snprintf(text, sizeof text,
                  R"({"CardID":"%010llu","RepeatFlag":"00","Version":"1.2","Answer":"A C ",)"
                  R"("Type":"1","BigNum":"3","SmallNum":"0","IsDigit":"0"})",
                  static_cast<unsigned long long>(card));
    return text;
}
std::string HandObject(std::uint64_t card) {
    char text[100];
    std::snprintf(text, sizeof text,
                  R"({"CardID":"%010llu","RepeatFlag":"00","Version":"1.2","Hand":"1"})",
                  static_cast<unsigned long long>(card));
    return text;
}
std::string Array(const std::vector<std::string>& objects) {
    std::string text = "[";
    // A size above 1 means that something already follows the opening bracket, so the comma goes
    // between objects only and an empty list gives "[]".
    for (const std::string& o : objects) text += (text.size() > 1 ? "," : "") + o;
    return text + "]";
}
// Joins records back to back with nothing between them, as they lie in a device buffer or in a
// single upload.
Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every event also notes the library thread it came from.
struct Seen {
    // Kept beside the EventLog, whose Event has no thread field. Record writes here first, so once
    // a test has seen an event in the log, its entry here exists too.
    LibraryThread thread;
    int device;
    int type;
};
std::mutex gSeenLock;
std::vector<Seen> gSeen;

// While set, the callback of this event type blocks until the gate opens.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    int type = -1;
    bool open = true;
    std::atomic<int> entered{0};
    void Close(int event_type) {
        std::lock_guard<std::mutex> g(lock);
        type = event_type;
        open = false;
        // Starts the count afresh, so a test that waits for entered to reach 1 knows that the
        // thread was caught by this Close and not by an earlier one.
        entered = 0;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        cv.notify_all();
    }
    void Pass(int event_type) {
        std::unique_lock<std::mutex> g(lock);
        if (open || event_type != type) return;
        // Counted before the wait and under the lock. A test that reads 1 knows that the callback
        // has begun and can't return until Open.
        ++entered;
        // The predicate covers a spurious wakeup, and also an Open that comes between the count
        // above and the wait.
        cv.wait(g, [&] { return open; });
    }
} gGate;

// An extra action run inside the callback (on the library's thread).
std::function<void(int device, int type)> gInside;
std::mutex gInsideLock;

// The callback that the tests register. It runs on the library's delivery threads, so all it
// shares with a test is under a lock. The order matters: the thread is noted first, then the extra
// action runs, then the gate may block, and the EventLog gets the event last. An event seen in the
// log therefore means that its action has finished.
void ZREDU_CDECL Record(int device, int type, int length, const char* data) {
    {
        std::lock_guard<std::mutex> g(gSeenLock);
        gSeen.push_back({CurrentLibraryThread(), device, type});
    }
    // Copied under the lock and run outside it, so that the action may take its time, or call back
    // into the library, without holding up SetInside.
    std::function<void(int, int)> inside;
    {
        std::lock_guard<std::mutex> g(gInsideLock);
        inside = gInside;
    }
    if (inside) inside(device, type);
    // With the gate closed for this type the event is not in the log yet. Tests that hold a
    // callback must watch gGate.entered and not the EventLog.
    gGate.Pass(type);
    // A std::string can't be built from a null pointer, so null becomes an empty text, and the
    // last field keeps null apart from a real empty text.
    EventLog::Get().Add(
        Event{device, type, length, data ? std::string(data) : std::string(), data == nullptr});
}

std::vector<Seen> SeenEvents() {
    std::lock_guard<std::mutex> g(gSeenLock);
    return gSeen;
}

// Keeps the order of the log. Answers and hands taken by the answer thread share the type
// EVENT_ANSWERS, so a result may hold batches of both kinds.
std::vector<Event> EventsOf(int device, int type) {
    std::vector<Event> found;
    for (const Event& e : EventLog::Get().OfType(type))
        if (e.device == device) found.push_back(e);
    return found;
}

enum class Buffer { Answers, Hands };

// Fixture for the delivery threads. A test either fills device buffers by hand with Put, or lets a
// simulated station and its receive thread fill them, then starts the answer thread, the monitor
// or both and checks what Record logged. Filling before the start puts everything in front of the
// first pass, which makes the number of batches predictable.
class DeliveryTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        {
            std::lock_guard<std::mutex> g(gSeenLock);
            gSeen.clear();
        }
        SetInside(nullptr);
        // Comes after the clearing above, so that nothing recorded through this callback can be
        // wiped by the set-up itself.
        ZREDU_SetCallbackAddr(Record);
    }
    void TearDown() override {
        // Must come first: a thread still held at the gate could not end, and EndDeliveryThreads
        // on the next line has to see both threads finish.
        gGate.Open();
        EXPECT_EQ(EndDeliveryThreads(), RES_OK);
        EXPECT_EQ(LiveAnswerThreads.load(), 0);
        EXPECT_EQ(LiveMonitorThreads.load(), 0);
        SetInside(nullptr);
        // The settings below are globals of the library. They go back to their defaults once the
        // threads have ended, so that no running pass sees them change and the next test starts
        // from known values.
        KeepAliveIntervalMs = DefaultKeepAliveIntervalMs;
        FailDeliveryAllocations = 0;
        DeliveryTextLimit = SIZE_MAX;
        LibraryTest::TearDown();
    }
    static void SetInside(std::function<void(int, int)> action) {
        std::lock_guard<std::mutex> g(gInsideLock);
        gInside = std::move(action);
    }

    // A registered device with its two buffers and no receive thread: the
    // test fills the buffers itself.
    int AddBufferedDevice() {
        // No transport and no handle, so nothing but Put adds records to this device. Numbers are
        // given out from 1, which some tests rely on when they name devices 1, 2 and 3 directly.
        const int device = RegisterDevice(TransportNone, 0);
        DeviceRecord* record = LookupDevice(device);
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        // The trailing parentheses zero the array. Both buffers are put in place under
        // DeviceMutex, the lock that Put and Held also take.
        record->AnswerBuf.reset(new std::uint8_t[RecordBufferSize]());
        record->HandBuf.reset(new std::uint8_t[RecordBufferSize]());
        return device;
    }
    // Appends at the current length and moves it on, both under DeviceMutex, because a running
    // thread may be draining the same buffer. There is no check against RecordBufferSize: the
    // caller must keep the total within it. No thread is woken either, so the records wait for the
    // next pass unless the test also calls MarkAppended and sets RecordsAppended.
    void Put(int device, Buffer which, const Bytes& bytes) {
        DeviceRecord* record = LookupDevice(device);
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        std::uint8_t* buffer =
            which == Buffer::Answers ? record->AnswerBuf.get() : record->HandBuf.get();
        std::uint32_t& length = which == Buffer::Answers ? record->AnswerLen : record->HandLen;
        std::copy(bytes.begin(), bytes.end(), buffer + length);
        length += static_cast<std::uint32_t>(bytes.size());
    }
    // Returns a copy taken under the lock, so a test can compare it while the threads go on
    // draining.
    Bytes Held(int device, Buffer which) {
        DeviceRecord* record = LookupDevice(device);
        std::lock_guard<std::recursive_timed_mutex> lock(record->DeviceMutex);
        const std::uint8_t* buffer =
            which == Buffer::Answers ? record->AnswerBuf.get() : record->HandBuf.get();
        const std::uint32_t length = which == Buffer::Answers ? record->AnswerLen : record->HandLen;
        return Bytes(buffer, buffer + length);
    }

    // A station behind the simulated CH9326 library, its receive thread
    // running.
    int AddStation(const std::shared_ptr<sim::SimBaseStation>& station, const std::string& path) {
        const platform::Handle handle = OpenSimCh9326(path, station);
        const int device = RegisterDevice(TransportHid, handle, HidLibrary::Ch9326);
        EXPECT_EQ(StartRecvThread(device), RES_OK);
        return device;
    }

    // A device whose read failed: every visit reports it, so its events
    // count the passes of the running threads.
    int AddPassClock() {
        const int device = AddBufferedDevice();
        // This alone makes each visit send EVENT_DISCONNECTED. With one delivery thread running,
        // one event is one pass; with both running, each thread adds its own.
        LookupDevice(device)->Connected = 0;
        return device;
    }
    // Counts from the reports already logged: with 4 of them and passes = 3 it returns at the 7th.
    // Ask for more than one, since the first new report can come from a pass that had already gone
    // by the device under test.
    void WaitPasses(int clock, std::size_t passes) {
        const std::size_t now = EventsOf(clock, EVENT_DISCONNECTED).size();
        ASSERT_TRUE(EventLog::Get().WaitFor([&](const std::vector<Event>& events) {
            return static_cast<std::size_t>(
                       std::count_if(events.begin(), events.end(), [&](const Event& e) {
                           return e.device == clock && e.type == EVENT_DISCONNECTED;
                       })) >= now + passes;
        }));
    }
    // Satisfied by count events or more. A test that must rule out extra events checks the exact
    // number afterwards.
    bool WaitForEvents(int device, int type, std::size_t count, int timeout_ms = 3000) {
        return EventLog::Get().WaitFor(
            [&](const std::vector<Event>& events) {
                return static_cast<std::size_t>(
                           std::count_if(events.begin(), events.end(), [&](const Event& e) {
                               return e.device == device && e.type == type;
                           })) >= count;
            },
            timeout_ms);
    }
};

// ------------------------------------------------------------- batches

TEST_F(DeliveryTest, ThreeAnswerUploadsArriveAsOneBatch) {
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = AddStation(station, "deliver-1");
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // All three go out in a single Send. The length of the event counts records, so it is 3
    // whatever the size of the text.
    station->Send(Concat({sim::AnswerUpload(1, 0, kMarkAC), sim::AnswerUpload(2, 0, kMarkAC),
                          sim::AnswerUpload(3, 0, kMarkAC)}));

    ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, 1));
    const std::vector<Event> batches = EventsOf(device, EVENT_ANSWERS);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].length, 3);
    EXPECT_EQ(batches[0].data, Array({AnswerObject(1), AnswerObject(2), AnswerObject(3)}));
    EXPECT_TRUE(Held(device, Buffer::Answers).empty());
}

// length counts the records taken from the buffer, while text holds only those that could be
// turned into objects. The two differ as soon as a batch contains an invalid record.
struct BatchCase {
    const char* name;
    std::vector<Bytes> records;
    int length;
    std::string text;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

// DeliveryTest already brings in the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring that base in a second time.
class DeliveredBatchTest : public DeliveryTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(DeliveredBatchTest, OneEventWithTheRecordsTaken) {
    const int device = AddBufferedDevice();
    // Filled before the thread starts, so that the first visit finds all the records and they
    // can't be split over two events.
    Put(device, Buffer::Answers, Concat(GetParam().records));
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, 1));
    const std::vector<Event> batches = EventsOf(device, EVENT_ANSWERS);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].length, GetParam().length);
    EXPECT_EQ(batches[0].data, GetParam().text);
    EXPECT_TRUE(Held(device, Buffer::Answers).empty());
}

// Works on its own copy and changes only the first byte. The record keeps its size, so the ones
// after it stay aligned.
Bytes WrongHead(Bytes record) {
    record[0] = 0xA1;
    return record;
}

// An invalid record is taken and counted, but leaves no object and no stray comma. In the first
// row 3 records give length 3 and the objects of cards 1 and 3. If none is valid the event still
// comes, here with length 2 and the text "[]".
INSTANTIATE_TEST_SUITE_P(Delivery, DeliveredBatchTest,
                         ::testing::Values(BatchCase{"InvalidRecordInTheMiddle",
                                                     {sim::AnswerUpload(1, 0, kMarkAC),
                                                      sim::AnswerUpload(2, 0, kMarkAC, 0xFF),
                                                      sim::AnswerUpload(3, 0, kMarkAC)},
                                                     3,
                                                     Array({AnswerObject(1), AnswerObject(3)})},
                                           BatchCase{"InvalidLastRecord",
                                                     {sim::AnswerUpload(1, 0, kMarkAC),
                                                      sim::AnswerUpload(2, 0, kMarkAC),
                                                      sim::AnswerUpload(3, 0, kMarkAC, 0xFF)},
                                                     3,
                                                     Array({AnswerObject(1), AnswerObject(2)})},
                                           BatchCase{"AllHeadsWrong",
                                                     {WrongHead(sim::AnswerUpload(1, 0, kMarkAC)),
                                                      WrongHead(sim::AnswerUpload(2, 0, kMarkAC))},
                                                     2,
                                                     "[]"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeliveryTest, TailWaitsForTheRestOfItsRecordWithoutEmptyEvents) {
    const int device = AddBufferedDevice();
    const int clock = AddPassClock();
    const Bytes third = sim::AnswerUpload(3, 0, kMarkAC);
    // Two whole records of 18 bytes and 4 bytes of a third make 40. The first batch takes 36 and
    // must leave the 4 where the rest of the record will be appended.
    Put(device, Buffer::Answers,
        Concat({sim::AnswerUpload(1, 0, kMarkAC), sim::AnswerUpload(2, 0, kMarkAC),
                Bytes(third.begin(), third.begin() + 4)}));
    ASSERT_EQ(StartAnswerThread(), RES_OK);

    ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, 1));
    EXPECT_EQ(Held(device, Buffer::Answers), Bytes(third.begin(), third.begin() + 4));
    // Gives the thread whole passes over a buffer that holds only the 4-byte tail. An event for
    // those passes would make the count at the end more than 2.
    WaitPasses(clock, 3);
    // The remaining 14 bytes complete the record, which shows that the tail had been kept at the
    // front of the buffer.
    Put(device, Buffer::Answers, Bytes(third.begin() + 4, third.end()));
    ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, 2));

    const std::vector<Event> batches = EventsOf(device, EVENT_ANSWERS);
    ASSERT_EQ(batches.size(), 2u);  // none of length 0 in between
    EXPECT_EQ(batches[0].length, 2);
    EXPECT_EQ(batches[0].data, Array({AnswerObject(1), AnswerObject(2)}));
    EXPECT_EQ(batches[1].length, 1);
    EXPECT_EQ(batches[1].data, Array({AnswerObject(3)}));
}

TEST_F(DeliveryTest, AnswersBeforeHandsAndDevicesInNumberOrderPassingGaps) {
    const int first = AddBufferedDevice();
    const int gap = AddBufferedDevice();
    const int third = AddBufferedDevice();
    // Leaves number 2 empty between 1 and 3. A pass must step over the hole and not end there.
    UnregisterDevice(gap);
    for (int device : {first, third}) {
        // Hands go in before answers, so the order expected below can only come from the delivery
        // and not from the order of filling.
        Put(device, Buffer::Hands, sim::HandUpload(static_cast<std::uint64_t>(device) * 10));
        Put(device, Buffer::Answers,
            sim::AnswerUpload(static_cast<std::uint64_t>(device), 0, kMarkAC));
    }
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // Without the monitor, the answer thread delivers the hand raises as well, and under
    // EVENT_ANSWERS, so two devices with two buffers each give four events of this one type.
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_ANSWERS, 4));

    const std::vector<Event> batches = EventLog::Get().OfType(EVENT_ANSWERS);
    ASSERT_EQ(batches.size(), 4u);
    const std::vector<std::pair<int, std::string>> expected = {{1, Array({AnswerObject(1)})},
                                                               {1, Array({HandObject(10)})},
                                                               {3, Array({AnswerObject(3)})},
                                                               {3, Array({HandObject(30)})}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(batches[i].device, expected[i].first) << i;
        EXPECT_EQ(batches[i].length, 1) << i;
        EXPECT_EQ(batches[i].data, expected[i].second) << i;
    }
}

TEST_F(DeliveryTest, MonitorAloneDeliversHandsOnlyAndSendsNoKeepAlive) {
    // So short that a keep-alive would be due during the passes waited for below. That gives the
    // check for none its meaning.
    KeepAliveIntervalMs = 1;
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = AddStation(station, "deliver-monitor");
    const int clock = AddPassClock();
    ASSERT_EQ(StartMonitorThread(), RES_OK);
    const Bytes answer = sim::AnswerUpload(1, 0, kMarkAC);
    // The answer is sent ahead of the hand raise, so once the raise has been delivered the answer
    // has been received too, and its absence from the events is no matter of timing.
    station->Send(Concat({answer, sim::HandUpload(7)}));

    ASSERT_TRUE(WaitForEvents(device, EVENT_HANDS, 1));
    WaitPasses(clock, 3);
    const std::vector<Event> hands = EventsOf(device, EVENT_HANDS);
    ASSERT_EQ(hands.size(), 1u);
    EXPECT_EQ(hands[0].length, 1);
    EXPECT_EQ(hands[0].data, Array({HandObject(7)}));
    EXPECT_TRUE(EventsOf(device, EVENT_ANSWERS).empty());
    // The monitor leaves the answer buffer alone: the record stays there byte for byte for an
    // answer thread to take.
    EXPECT_EQ(Held(device, Buffer::Answers), answer);
    EXPECT_EQ(station->CountOf(CMD_KEEPALIVE), 0u);
    for (const Seen& s : SeenEvents())
        if (s.device == device) {
            EXPECT_EQ(s.thread, LibraryThread::Monitor);
        }
}

TEST_F(DeliveryTest, BothThreadsDeliverEveryHandRaiseExactlyOnce) {
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = AddStation(station, "deliver-both");
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_EQ(StartMonitorThread(), RES_OK);
    constexpr int kCards = 60;
    for (int group = 0; group < kCards / 5; ++group) {
        std::vector<Bytes> raises;
        // Group g carries cards 5g+1 to 5g+5, so the 12 groups cover 1 to 60 with no number used
        // twice.
        for (int k = 1; k <= 5; ++k)
            raises.push_back(sim::HandUpload(static_cast<std::uint64_t>(group * 5 + k)));
        station->Send(Concat(raises), static_cast<std::uint32_t>(group * 4));
    }

    // Adds up records and not events, because either thread may take a given raise and the batch
    // sizes depend on timing. Both event types count for the same reason.
    auto delivered = [&](const std::vector<Event>& events) {
        int records = 0;
        for (const Event& e : events)
            if (e.device == device && (e.type == EVENT_HANDS || e.type == EVENT_ANSWERS))
                records += e.length;
        return records;
    };
    ASSERT_TRUE(EventLog::Get().WaitFor(
        [&](const std::vector<Event>& events) { return delivered(events) >= kCards; }));
    // The total alone would hide one raise lost and another delivered twice. Counting by card
    // shows both.
    std::map<std::string, int> seen;
    for (const Event& e : EventLog::Get().All()) {
        if (e.device != device || (e.type != EVENT_HANDS && e.type != EVENT_ANSWERS)) continue;
        for (std::size_t at = e.data.find("\"CardID\":\""); at != std::string::npos;
             at = e.data.find("\"CardID\":\"", at + 1))
            ++seen[e.data.substr(at + 10, 10)];
    }
    EXPECT_EQ(delivered(EventLog::Get().All()), kCards);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCards));
    for (const auto& [card, times] : seen) EXPECT_EQ(times, 1) << card;
    // Hand batches as type 2 come from the answer thread, type 8 from the monitor.
    for (const Seen& s : SeenEvents()) {
        if (s.device != device) continue;
        if (s.type == EVENT_ANSWERS) {
            EXPECT_EQ(s.thread, LibraryThread::Answer);
        } else if (s.type == EVENT_HANDS) {
            EXPECT_EQ(s.thread, LibraryThread::Monitor);
        }
    }
}

TEST_F(DeliveryTest, NullCallbackDrainsAndDrops) {
    const int device = AddBufferedDevice();
    ZREDU_SetCallbackAddr(nullptr);
    Put(device, Buffer::Answers,
        Concat({sim::AnswerUpload(1, 0, kMarkAC), sim::AnswerUpload(2, 0, kMarkAC)}));
    Put(device, Buffer::Hands, sim::HandUpload(5));
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // Empty buffers are the only sign of progress here, as a delivery without a callback leaves
    // nothing in the log.
    ASSERT_TRUE(Eventually([&] {
        return Held(device, Buffer::Answers).empty() && Held(device, Buffer::Hands).empty();
    }));

    ZREDU_SetCallbackAddr(Record);
    Put(device, Buffer::Answers, sim::AnswerUpload(3, 0, kMarkAC));
    ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, 1));
    const std::vector<Event> all = EventLog::Get().All();
    // Card 3 is the sole event. The two answers and the hand raise drained before the callback was
    // set again are gone for good.
    ASSERT_EQ(all.size(), 1u);  // nothing was kept for the new callback
    EXPECT_EQ(all[0].length, 1);
    EXPECT_EQ(all[0].data, Array({AnswerObject(3)}));
}

// ------------------------------------------------------- device events

struct StateCase {
    const char* name;
    int connected;
    int recv_error;
    int type;
    int length;
    bool null_data;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class DeviceStateTest : public DeliveryTest, public ::testing::WithParamInterface<StateCase> {};

// Reported in every visit of both threads; the buffers are not drained.
TEST_P(DeviceStateTest, ReportedInEveryVisitOfBothThreads) {
    const StateCase& c = GetParam();
    const int device = AddBufferedDevice();
    Put(device, Buffer::Answers, sim::AnswerUpload(1, 0, kMarkAC));
    Put(device, Buffer::Hands, sim::HandUpload(2));
    // Set before either thread starts, so that even the first visit finds the state and doesn't
    // deliver the two records.
    LookupDevice(device)->Connected = c.connected;
    LookupDevice(device)->RecvError = c.recv_error;
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_EQ(StartMonitorThread(), RES_OK);

    auto from = [&](LibraryThread thread) {
        std::size_t n = 0;
        // Adds 1 for each entry that matches both device and thread, since a bool converts to 0 or
        // 1.
        for (const Seen& s : SeenEvents()) n += s.device == device && s.thread == thread;
        return n;
    };
    ASSERT_TRUE(Eventually(
        [&] { return from(LibraryThread::Answer) >= 3 && from(LibraryThread::Monitor) >= 3; }));
    // Goes over the whole log, so a batch event that slipped in would fail the type check.
    for (const Event& e : EventLog::Get().All()) {
        EXPECT_EQ(e.device, device);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.length, c.length);
        EXPECT_EQ(e.null_data, c.null_data);
        EXPECT_EQ(e.data, c.null_data ? "" : kAllocFailedText);
    }
    // One record of 18 bytes is still in each buffer after at least three visits by each thread.
    EXPECT_EQ(Held(device, Buffer::Answers).size(), 18u);
    EXPECT_EQ(Held(device, Buffer::Hands).size(), 18u);
}

// The second row sets both conditions at once: Connected at 0 wins, and the receive error is not
// reported. The last two rows stay connected, so there the error itself is the event.
INSTANTIATE_TEST_SUITE_P(
    Delivery, DeviceStateTest,
    ::testing::Values(
        StateCase{"ReadFailed", 0, 0, EVENT_DISCONNECTED, 0, true},
        StateCase{"ReadFailedBeforeRecvError", 0, RECV_ERR_STAGE, EVENT_DISCONNECTED, 0, true},
        StateCase{"RxBufferMissing", 1, RECV_ERR_RX, EVENT_ERROR, RECV_ERR_RX, false},
        StateCase{"FrameBufferMissing", 1, RECV_ERR_FRAME, EVENT_ERROR, RECV_ERR_FRAME, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeliveryTest, VanishedStationIsReportedAsDisconnected) {
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = AddStation(station, "deliver-vanish");
    station->Vanish();
    // No delivery thread runs yet, so it isn't a delivery pass that finds the loss. The monitor
    // started afterwards only reports what it reads in the record.
    ASSERT_TRUE(Eventually([&] { return LookupDevice(device)->Connected.load() == 0; }));
    ASSERT_EQ(StartMonitorThread(), RES_OK);
    ASSERT_TRUE(WaitForEvents(device, EVENT_DISCONNECTED, 3));
    for (const Event& e : EventLog::Get().All()) {
        EXPECT_EQ(e.type, EVENT_DISCONNECTED);
        EXPECT_EQ(e.length, 0);
        EXPECT_TRUE(e.null_data);
    }
}

// ------------------------------------------------- allocation failures

TEST_F(DeliveryTest, RecordsCopyFailureKeepsTheBatchForLater) {
    const int device = AddBufferedDevice();
    const Bytes records =
        Concat({sim::AnswerUpload(1, 0, kMarkAC), sim::AnswerUpload(2, 0, kMarkAC)});
    Put(device, Buffer::Answers, records);
    // One bit for each error code, so a single kind of allocation can be made to fail. The bit
    // stays set until the test clears it, and every retry fails as well.
    FailDeliveryAllocations = 1u << DELIVER_ERR_RECORDS;
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // The second error shows that the thread tries again. The batch must still be complete then,
    // because the copy fails before anything is taken from the buffer.
    ASSERT_TRUE(WaitForEvents(device, EVENT_ERROR, 2));
    EXPECT_EQ(Held(device, Buffer::Answers), records);

    // From here on the same thread succeeds with the records it kept, without a new Put or a new
    // start.
    FailDeliveryAllocations = 0;
    ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, 1));
    for (const Event& e : EventsOf(device, EVENT_ERROR)) {
        EXPECT_EQ(e.length, DELIVER_ERR_RECORDS);
        EXPECT_EQ(e.data, kAllocFailedText);
    }
    const std::vector<Event> batches = EventsOf(device, EVENT_ANSWERS);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].length, 2);
    EXPECT_EQ(batches[0].data, Array({AnswerObject(1), AnswerObject(2)}));
}

TEST_F(DeliveryTest, TextFailureLosesTheBatchAndSaysSo) {
    const int device = AddBufferedDevice();
    Put(device, Buffer::Answers,
        Concat({sim::AnswerUpload(1, 0, kMarkAC), sim::AnswerUpload(2, 0, kMarkAC)}));
    FailDeliveryAllocations = 1u << DELIVER_ERR_TEXT;
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // One error is all there can be: by the time the text fails, the records have left the buffer,
    // and later visits find nothing to try again.
    ASSERT_TRUE(WaitForEvents(device, EVENT_ERROR, 1));
    // Cleared before card 3 goes in, or that batch would be lost in the same way.
    FailDeliveryAllocations = 0;
    EXPECT_TRUE(Held(device, Buffer::Answers).empty());

    Put(device, Buffer::Answers, sim::AnswerUpload(3, 0, kMarkAC));
    ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, 1));
    const std::vector<Event> errors = EventsOf(device, EVENT_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].length, DELIVER_ERR_TEXT);
    EXPECT_EQ(errors[0].data, kAllocFailedText);
    const std::vector<Event> batches = EventsOf(device, EVENT_ANSWERS);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].data, Array({AnswerObject(3)}));
}

// A full buffer of the longest records goes out as one batch on a host that
// has no free block above 4 MiB (a 32-bit host well into its address space):
// the text takes what its records need, not kilobytes a record.
TEST_F(DeliveryTest, AFullBacklogOfLongestRecordsNeedsOnlyTheRoomOfItsText) {
    // The division drops the remainder, so that only whole records go in and Put stays within the
    // buffer.
    constexpr std::uint32_t kRecords = RecordBufferSize / AnswerRecordSize;  // 14,563
    // Type 7, BigNum 127, SmallNum 127, all eight marks.
    constexpr std::uint32_t kAllMarksWord = 0xFFFF80FF;
    // Each answer object below is 149 bytes, 150 with its comma, so the full text is 2,184,451
    // bytes and fits below 4,194,304. A builder that reserved more than about 288 bytes a record
    // would exceed the limit.
    DeliveryTextLimit = std::size_t{4} << 20;
    const int device = AddBufferedDevice();
    Bytes answers, hands;
    std::vector<std::string> answer_objects, hand_objects;
    for (std::uint32_t k = 0; k < kRecords; ++k) {
        const std::uint64_t card = 0xFFFFFFFFFFull - k;  // 13 digits each
        // 0xFE shows up as version 15.14, one number for each half of the byte: both have two
        // digits, which makes the text as long as a valid record allows. 0xFF would make the
        // record invalid, as the batch cases show.
        const Bytes answer = sim::AnswerUpload(card, 0xFF, kAllMarksWord, 0xFE);
        const Bytes hand = sim::HandUpload(card, 0xFF, 0, 0xFE);
        answers.insert(answers.end(), answer.begin(), answer.end());
        hands.insert(hands.end(), hand.begin(), hand.end());
        const std::string id = std::to_string(card);
        // The part with the marks is an ordinary literal because \x escapes are not processed in a
        // raw string. Cards have 13 digits here, so the padding to ten adds nothing and
        // std::to_string is enough.
        answer_objects.push_back(R"({"CardID":")" + id +
                                 R"(","RepeatFlag":"FF","Version":"15.14","Answer":)"
                                 "\"A B C D E F \xA1\xC1 \xA1\xCC \","
                                 R"("Type":"7","BigNum":"127","SmallNum":"127","IsDigit":"0"})");
        hand_objects.push_back(R"({"CardID":")" + id +
                               R"(","RepeatFlag":"FF","Version":"15.14","Hand":"1"})");
    }
    Put(device, Buffer::Answers, answers);
    Put(device, Buffer::Hands, hands);
    ASSERT_EQ(StartAnswerThread(), RES_OK);

    // Both batches, or the first lost one.
    ASSERT_TRUE(EventLog::Get().WaitFor(
        [&](const std::vector<Event>& events) {
            return std::count_if(events.begin(), events.end(),
                                 [&](const Event& e) {
                                     return e.device == device && e.type == EVENT_ANSWERS;
                                 }) == 2 ||
                   std::any_of(events.begin(), events.end(),
                               [](const Event& e) { return e.type == EVENT_ERROR; });
        },
        20000));
    // Turns each reported loss into a failure that shows its code, before the count below ends the
    // test.
    for (const Event& e : EventsOf(device, EVENT_ERROR)) ADD_FAILURE() << "lost: " << e.length;
    const std::vector<Event> batches = EventsOf(device, EVENT_ANSWERS);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].length, static_cast<int>(kRecords));
    EXPECT_TRUE(batches[0].data == Array(answer_objects));  // 2 MB: no dump on failure
    EXPECT_EQ(batches[1].length, static_cast<int>(kRecords));
    EXPECT_TRUE(batches[1].data == Array(hand_objects));
    EXPECT_TRUE(Held(device, Buffer::Answers).empty());
    EXPECT_TRUE(Held(device, Buffer::Hands).empty());
}

// ------------------------------------------------------------ keep-alive

TEST_F(DeliveryTest, KeepAliveReachesEveryConnectedDevice) {
    KeepAliveIntervalMs = 30;
    auto first = std::make_shared<sim::SimBaseStation>();
    auto second = std::make_shared<sim::SimBaseStation>();
    AddStation(first, "keepalive-1");
    AddStation(second, "keepalive-2");
    ASSERT_EQ(StartAnswerThread(), RES_OK);

    for (const auto& station : {first, second}) {
        ASSERT_TRUE(station->WaitForRequests(CMD_KEEPALIVE, 3, 3000));
        // Nothing else is sent in this test, so every request a station received must be the
        // keep-alive, byte for byte.
        for (const Bytes& frame : station->Requests())
            EXPECT_EQ(sim::Hex(frame), sim::Hex(kKeepAlive));
    }
    // A keep-alive doesn't count as a request in progress, so the device mustn't be left waiting
    // for a reply.
    for (int device : {1, 2}) EXPECT_EQ(LookupDevice(device)->AwaitingReply.load(), 0);
}

// A keep-alive never falls between the chunks of a host's frame.
TEST_F(DeliveryTest, KeepAliveNeverSplitsAHostFrame) {
    KeepAliveIntervalMs = 1;
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = AddStation(station, "keepalive-split");
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // 64 bytes: three CH9326 writes.
    Bytes long_frame = {RequestHeader, 0xFF, 61, CMD_ATT_CARD};
    long_frame.resize(64, 0x11);
    const auto deadline = platform::SteadyMs() + 3000;
    std::size_t written = 0;
    // Runs until five keep-alives have gone out between the host frames. The deadline keeps the
    // test from hanging if none is sent; the count at the end then fails.
    while (station->CountOf(CMD_KEEPALIVE) < 5 && platform::SteadyMs() < deadline) {
        // A fresh copy each time, because WriteFrame stores the checksum in the last byte of the
        // frame it is given.
        Bytes frame = long_frame;
        ASSERT_EQ(WriteFrame(*LookupDevice(device), frame.data(), 64), 1);
        long_frame.back() = frame.back();  // the checksum the writer stored
        ++written;
    }
    // The thread has to be gone before the bytes are read, so that no keep-alive is being written
    // while the record is examined.
    ASSERT_EQ(StopAnswerThread(3000), RES_OK);

    const Bytes all = station->Written();
    std::size_t at = 0, frames = 0, keepalives = 0;
    // Walks the written bytes as a sequence of whole frames. A keep-alive inside a host frame
    // would fit neither pattern at that position, and the test stops there.
    while (at < all.size()) {
        if (std::equal(kKeepAlive.begin(), kKeepAlive.end(), all.begin() + at)) {
            at += kKeepAlive.size();
            ++keepalives;
        } else {
            // Makes sure that 64 bytes are left before they are compared, or a frame cut short at
            // the end would be read past the buffer.
            ASSERT_LE(at + 64, all.size());
            ASSERT_TRUE(std::equal(long_frame.begin(), long_frame.end(), all.begin() + at))
                << "a frame was split at byte " << at;
            at += 64;
            ++frames;
        }
    }
    EXPECT_EQ(frames, written);
    EXPECT_GE(keepalives, 5u);
}

// A station that answers keep-alives: no answer to one is ever taken for
// the answer to a host request (the station refuses every request here).
TEST_F(DeliveryTest, AKeepAliveAnswerNeverCompletesARequest) {
    KeepAliveIntervalMs = 1;
    auto station = std::make_shared<sim::SimBaseStation>();
    const int device = AddStation(station, "keepalive-answered");
    station->SetAnswered(CMD_KEEPALIVE);
    station->SetDelay(CMD_KEEPALIVE, 2);
    // Each reset is refused, so ERR_STATUS is the one right result. A RES_OK could only come from
    // an answer that belonged to something else.
    station->SetStatus(CMD_RESET, 5);
    // The refusal takes 15 ms and a keep-alive answer 2 ms, so a keep-alive answer can well arrive
    // while the request is still waiting for its own.
    station->SetDelay(CMD_RESET, 15);
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    DeviceRecord* record = LookupDevice(device);
    int accepted = 0;
    for (int i = 0; i < 60; ++i) {
        std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, CMD_RESET, 0};
        const int result = ExchangeCommand(*record, frame, sizeof frame, 1000);
        if (result == RES_OK) ++accepted;
        EXPECT_EQ(result, ERR_STATUS) << "request " << i;
        // Pauses of 0 to 6 ms shift each request against the keep-alive interval, so that the two
        // meet at different points over the 60 rounds.
        platform::SleepMs(static_cast<std::uint32_t>(i % 7));
    }
    EXPECT_EQ(accepted, 0);
    // Keep-alives went out all along, between the requests.
    EXPECT_GE(station->CountOf(CMD_KEEPALIVE), 3u);
}

TEST_F(DeliveryTest, NoKeepAliveBeforeAWholeInterval) {
    KeepAliveIntervalMs = 400;
    auto station = std::make_shared<sim::SimBaseStation>();
    AddStation(station, "keepalive-first");
    // Read before the thread starts, so the measured time includes the start itself and is never
    // shorter than the wait of the thread.
    const std::uint64_t started = platform::SteadyMs();
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_TRUE(station->WaitForRequests(CMD_KEEPALIVE, 1, 3000));
    EXPECT_GT(platform::SteadyMs() - started, 400u);
    // The second one is due another 400 ms later, so a count of 1 also rules out a burst at the
    // start.
    EXPECT_EQ(station->CountOf(CMD_KEEPALIVE), 1u);
}

// ------------------------------------------------------------- lifecycle

TEST_F(DeliveryTest, StopWithoutAnAnswerThreadSucceedsAtOnce) {
    ThreadDoneEvent.Reset();
    // The infinite timeout is the point: a call that waited for a thread that doesn't exist would
    // never return.
    EXPECT_EQ(StopAnswerThread(platform::kInfinite), RES_OK);
    EXPECT_FALSE(ThreadDoneEvent.IsSet());
}

TEST_F(DeliveryTest, OneAnswerThreadThatStopEndsItself) {
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // A second start also reports success, but must leave the running thread alone and not add
    // another.
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_TRUE(Eventually([] { return LiveAnswerThreads.load() == 1; }));
    EXPECT_EQ(LiveAnswerThreads.load(), 1);
    ThreadDoneEvent.Reset();
    EXPECT_EQ(StopAnswerThread(2000), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    // Stop leaves the signal pending for whoever waits on the event. A wait of 0 ms takes it, and
    // with that resets the event.
    EXPECT_TRUE(ThreadDoneEvent.Wait(0) == platform::WaitResult::Signalled);
    EXPECT_FALSE(ThreadDoneEvent.IsSet());  // set once, consumed once
}

// The monitor's end signal does not stand in for the answer thread's.
TEST_F(DeliveryTest, StopWaitsForTheAnswerThreadNotTheMonitorsSignal) {
    // The monitor runs while a device is open.
    const int device = AddBufferedDevice();
    ThreadDoneEvent.Reset();
    ASSERT_EQ(StartMonitorThread(), RES_OK);
    ASSERT_TRUE(MonitorThread.joinable());
    // Only asks the monitor to end, hence the wait for the live count on the next line.
    StopMonitorThread();
    ASSERT_TRUE(Eventually([] { return LiveMonitorThreads.load() == 0; }));
    ASSERT_TRUE(ThreadDoneEvent.IsSet());  // pending: nobody consumed it

    // Holds the answer thread in its callback, so that it is certainly still alive when Stop gives
    // up after 20 ms. A Stop that waited on ThreadDoneEvent would take the pending signal and
    // report success at once.
    gGate.Close(EVENT_ANSWERS);
    Put(device, Buffer::Answers, sim::AnswerUpload(1, 0, kMarkAC));
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_TRUE(Eventually([] { return gGate.entered.load() == 1; }));
    EXPECT_EQ(StopAnswerThread(20), ERR_STATUS);
    EXPECT_EQ(LiveAnswerThreads.load(), 1);

    gGate.Open();
    // A Stop that timed out can be repeated. Once the callback returns, the thread ends and this
    // call succeeds.
    EXPECT_EQ(StopAnswerThread(3000), RES_OK);
    EXPECT_EQ(LiveAnswerThreads.load(), 0);
    // A new start after that finds the old thread gone and makes one.
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_TRUE(Eventually([] { return LiveAnswerThreads.load() == 1; }));
}

TEST_F(DeliveryTest, CallsFromInsideTheCallbackNeverWaitForTheirOwnThread) {
    const int device = AddBufferedDevice();
    std::mutex lock;
    std::map<std::string, int> results;
    // Record runs this on the delivery thread itself, where a wait for that thread could never
    // end. The calls concerned must return ZREDU_ERR_IN_CALLBACK instead. The check for a stored
    // result limits each branch to one run.
    SetInside([&](int, int type) {
        std::lock_guard<std::mutex> g(lock);
        if (type == EVENT_ANSWERS && results.count("answer.stop") == 0) {
            results["answer.start"] = StartAnswerThread();  // it runs: nothing to wait for
            results["answer.end"] = EndDeliveryThreads();
            results["answer.stop"] = StopAnswerThread(platform::kInfinite);
        }
        if (type == EVENT_HANDS && results.count("monitor.start") == 0) {
            results["monitor.end"] = EndDeliveryThreads();
            // After this the old monitor is still running this very callback. A new start would
            // have to wait for it to end, which is why it is refused.
            StopMonitorThread();
            results["monitor.start"] = StartMonitorThread();  // would wait for itself
        }
    });
    Put(device, Buffer::Answers, sim::AnswerUpload(1, 0, kMarkAC));
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // The log gets the event only after the action has returned, so all three answer results are
    // stored by now.
    ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, 1));
    ASSERT_EQ(StopAnswerThread(3000), RES_OK);  // hand raises now go to the monitor
    Put(device, Buffer::Hands, sim::HandUpload(2));
    ASSERT_EQ(StartMonitorThread(), RES_OK);
    ASSERT_TRUE(WaitForEvents(device, EVENT_HANDS, 1));

    std::lock_guard<std::mutex> g(lock);
    const std::map<std::string, int> expected = {{"answer.start", RES_OK},
                                                 {"answer.end", ZREDU_ERR_IN_CALLBACK},
                                                 {"answer.stop", ZREDU_ERR_IN_CALLBACK},
                                                 {"monitor.end", ZREDU_ERR_IN_CALLBACK},
                                                 {"monitor.start", ZREDU_ERR_IN_CALLBACK}};
    EXPECT_EQ(results, expected);
}

// A close empties the entry, then waits for the visit in progress to end
// before the record may be destroyed.
TEST_F(DeliveryTest, CloseWaitsForTheVisitInProgress) {
    const int device = AddBufferedDevice();
    DeviceRecord* record = LookupDevice(device);
    gGate.Close(EVENT_ANSWERS);
    Put(device, Buffer::Answers, sim::AnswerUpload(1, 0, kMarkAC));
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    ASSERT_TRUE(Eventually([] { return gGate.entered.load() == 1; }));
    // The visit counts itself in for as long as the callback runs. This is the number that a close
    // waits on.
    EXPECT_EQ(record->Visitors.load(), 1);

    {
        // Takes the device out of the table first, so that no new visit can find the record. The
        // visit in progress already holds the pointer and is covered by Visitors alone.
        std::lock_guard<std::recursive_timed_mutex> table(DeviceTableMutex);
        DeviceTable[static_cast<std::size_t>(device)].store(nullptr);
        --DeviceCount;
    }
    std::atomic<bool> callback_done{false};
    // Launched as async so that it really runs beside the test. A deferred task would only start
    // at get(), and wait_for would not report a timeout.
    auto waiter = std::async(std::launch::async, [&] {
        WaitUntilNoVisitors(*record);
        return callback_done.load();
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    // Set before the gate opens. The waiter can read true only if WaitUntilNoVisitors returned
    // after this point; an early return would have read false.
    callback_done = true;
    gGate.Open();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(record->Visitors.load(), 0);
    delete record;  // no thread can reach it any more

    // The thread survives the removal and goes on to serve a device added afterwards.
    Put(AddBufferedDevice(), Buffer::Answers, sim::AnswerUpload(2, 0, kMarkAC));
    ASSERT_TRUE(EventLog::Get().WaitForType(EVENT_ANSWERS, 2));
    EXPECT_EQ(EventLog::Get().OfType(EVENT_ANSWERS)[1].data, Array({AnswerObject(2)}));
}

// ------------------------------------------- passes that visit what changed

// A thread's batch blocks are kept from batch to batch: batches that grow and
// shrink in turn each carry exactly their own objects.
TEST_F(DeliveryTest, BatchesLargerAndSmallerInTurnKeepTheirTexts) {
    const int device = AddBufferedDevice();
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    std::uint64_t card = 0;
    std::size_t events = 0;
    // The drops from 3 to 1, 40 to 2 and 120 to 1 matter most: text or records left in a kept
    // block would show up behind the shorter batch.
    for (int count : {3, 1, 40, 2, 120, 1}) {
        std::vector<Bytes> records;
        std::vector<std::string> objects;
        for (int k = 0; k < count; ++k) {
            // Card numbers run on from batch to batch, so an object left over from an earlier one
            // can't match what is expected.
            ++card;
            records.push_back(sim::AnswerUpload(card, 0, kMarkAC));
            objects.push_back(AnswerObject(card));
        }
        Put(device, Buffer::Answers, Concat(records));
        // Records first, then the mark, then the signal: a thread woken by the signal must find
        // the device marked and its records in place.
        MarkAppended(device, false);
        RecordsAppended.Set();
        // Waits for each batch before the next Put, so that two counts can't merge into one event.
        ASSERT_TRUE(WaitForEvents(device, EVENT_ANSWERS, ++events)) << count;
        const Event e = EventsOf(device, EVENT_ANSWERS).back();
        EXPECT_EQ(e.length, count);
        EXPECT_EQ(e.data, Array(objects)) << count;
    }
}

// Appends on one device keep every pass short, yet the other devices still
// get their keep-alives and a lost one is reported about every 10 ms.
TEST_F(DeliveryTest, AppendsElsewhereLeaveNoKeepAliveOrReportBehind) {
    KeepAliveIntervalMs = 40;
    auto idle = std::make_shared<sim::SimBaseStation>();
    AddStation(idle, "changed-idle");
    const int lost = AddPassClock();
    const int busy = AddBufferedDevice();
    ASSERT_EQ(StartAnswerThread(), RES_OK);
    // The counts start only after a first keep-alive and a first report, so that the start of the
    // thread isn't part of the measured window.
    ASSERT_TRUE(idle->WaitForRequests(CMD_KEEPALIVE, 1, 3000));
    ASSERT_TRUE(WaitForEvents(lost, EVENT_DISCONNECTED, 1));
    const std::size_t keepalives = idle->CountOf(CMD_KEEPALIVE);
    const std::size_t reports = EventsOf(lost, EVENT_DISCONNECTED).size();
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600)) {
        Put(busy, Buffer::Answers,
            sim::AnswerUpload(static_cast<std::uint64_t>(++sent), 0, kMarkAC));
        MarkAppended(busy, false);
        RecordsAppended.Set();
        // Far less than the 10 ms between reports, so the thread is woken again and again before a
        // quiet pass would be due.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    const std::size_t new_keepalives = idle->CountOf(CMD_KEEPALIVE) - keepalives;
    const std::size_t new_reports = EventsOf(lost, EVENT_DISCONNECTED).size() - reports;
    // The bounds allow for a slow machine but not for neglect. A window of 600 ms asks for 7 to 16
    // keep-alives at an interval of 40 ms, and for 20 to 62 reports at about 10 ms each. The upper
    // bounds catch a thread that sends on every wakeup.
    EXPECT_GE(new_keepalives, static_cast<std::size_t>(window / 80));
    EXPECT_LE(new_keepalives, static_cast<std::size_t>(window / 40 + 1));
    EXPECT_GE(new_reports, static_cast<std::size_t>(window / 30));
    EXPECT_LE(new_reports, static_cast<std::size_t>(window / 10 + 2));
    ASSERT_TRUE(EventLog::Get().WaitFor([&](const std::vector<Event>& events) {
        int records = 0;
        for (const Event& e : events)
            if (e.device == busy && e.type == EVENT_ANSWERS) records += e.length;
        // Exact on purpose: a lost record never reaches the sum and a record delivered twice goes
        // past it, so both end in a timeout. Lengths are added up because several appends may
        // share one batch.
        return records == sent;
    }));
}

}  // namespace
