// The base-station service: library state, the device table and its
// records, and the internal operations the service's files share.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "link/link.h"
#include "platform/sync.h"
#include "vorlanic.h"

namespace vorlanic {

inline constexpr int MaxDevices = 100;
inline constexpr std::uint32_t RecordBufferSize = 262144;  // AnswerBuf, HandBuf
inline constexpr std::uint32_t WorkBufferSize = 4096;      // the receive thread's buffers
inline constexpr std::uint32_t AnswerRecordSize = 18;
inline constexpr int UsageMaskSize = 60;
inline constexpr int ModelStringOffset = 39;

// ----------------------------------------------------------- command codes
inline constexpr std::uint8_t CMD_RESET = 0x21;
inline constexpr std::uint8_t CMD_GET_FIRMWARE_VER = 0x22;
inline constexpr std::uint8_t CMD_SET_READER_ID = 0x25;
inline constexpr std::uint8_t CMD_QUERY_READER_ID = 0x26;
inline constexpr std::uint8_t CMD_PROGRAM_FILE_SIZE = 0x31;
inline constexpr std::uint8_t CMD_PROGRAM_FILE = 0x32;
inline constexpr std::uint8_t CMD_PROGRAM_OVER = 0x33;
inline constexpr std::uint8_t CMD_PROGRAM_HANDSHAKE = 0x34;
inline constexpr std::uint8_t CMD_WHITELIST_ADD_ONE = 0x70;
inline constexpr std::uint8_t CMD_WHITELIST_REMOVE_ONE = 0x71;
inline constexpr std::uint8_t CMD_WHITELIST_REMOVE_ALL = 0x72;
inline constexpr std::uint8_t CMD_WHITELIST_ENABLE = 0x73;
inline constexpr std::uint8_t CMD_WHITELIST_DISABLE = 0x74;
inline constexpr std::uint8_t CMD_WHITELIST_ADD_MANY = 0x75;
inline constexpr std::uint8_t CMD_WHITELIST_GET = 0x78;
inline constexpr std::uint8_t CMD_QUERY_STATE_79 = 0x79;
inline constexpr std::uint8_t CMD_ANSWER_START = 0x80;
inline constexpr std::uint8_t CMD_ANSWER_STOP = 0x81;
inline constexpr std::uint8_t CMD_HEARTBEAT = 0x82;
inline constexpr std::uint8_t CMD_AUTO_TEST = 0x83;
inline constexpr std::uint8_t CMD_CONCURRENT_TEST = 0x84;
inline constexpr std::uint8_t CMD_UPDATE_TIME = 0x85;
inline constexpr std::uint8_t CMD_UNLOCK_REGISTER = 0x86;
inline constexpr std::uint8_t CMD_SIGN_IN = 0x89;
inline constexpr std::uint8_t CMD_SIGN_IN_CLOSE = 0x8A;
inline constexpr std::uint8_t CMD_SIGN_IN_POLL = 0x8B;
inline constexpr std::uint8_t CMD_ATT_CARD = 0x90;
inline constexpr std::uint8_t CMD_ATT_ALL_START = 0x91;
inline constexpr std::uint8_t CMD_ATT_ALL_CLOSE = 0x92;
inline constexpr std::uint8_t CMD_ATT_ALL_INIT = 0x93;
inline constexpr std::uint8_t CMD_QUERY_STATE_94 = 0x94;
inline constexpr std::uint8_t CMD_GET_USAGE_MASK = 0xE8;
inline constexpr std::uint8_t CMD_ENCRYPT = 0xE9;
inline constexpr std::uint8_t CMD_ABOUT = 0xEA;
inline constexpr std::uint8_t CMD_KEEPALIVE = 0xF0;
inline constexpr std::uint8_t CMD_UPGRADE_SET_VERSION = 0xF1;
inline constexpr std::uint8_t CMD_UPGRADE_SET_FILE_SIZE = 0xF2;
inline constexpr std::uint8_t CMD_UPGRADE_FILE_BLOCK = 0xF3;
inline constexpr std::uint8_t CMD_UPGRADE_SET_KIND = 0xF4;
inline constexpr std::uint8_t CMD_UPGRADE_START = 0xF5;
inline constexpr std::uint8_t CMD_UPGRADE_STOP = 0xF6;
inline constexpr std::uint8_t CMD_UPGRADE_INIT = 0xF7;
inline constexpr std::uint8_t CMD_CARRIER_TEST_1 = 0xF8;
inline constexpr std::uint8_t CMD_CARRIER_TEST_2 = 0xF9;

// Upload frames: byte 3 is the marker, byte 4 the kind.
inline constexpr std::uint8_t UploadMarker = 0x80;
inline constexpr std::uint8_t UPLOAD_ANSWER = 0x61;
inline constexpr std::uint8_t UPLOAD_HAND = 0x62;
inline constexpr std::uint8_t UPLOAD_RAW = 0xF8;

// RecvError codes and DeliverBatch failures, sent as the length of EVENT_ERROR.
inline constexpr int RECV_ERR_RX = 0x65;
inline constexpr int RECV_ERR_STAGE = 0x66;
inline constexpr int RECV_ERR_FRAME = 0x67;
inline constexpr int DELIVER_ERR_RECORDS = 1;
inline constexpr int DELIVER_ERR_REMAINDER = 2;  // never sent: a tail moves in place
inline constexpr int DELIVER_ERR_TEXT = 3;

// ------------------------------------------------------------ device record

// A request waiting for its turn on a station (on the waiter's stack).
struct TurnWaiter {
    std::thread::id thread;
    TurnWaiter* next = nullptr;
};

// One per open base station: the table and the host calls in flight on it
// hold it (see References); the last of them frees it.
struct DeviceRecord : TransportRecord {
    // A COMn name (at most 11 characters) or, on POSIX, a device path (259).
    char ComName[260] = {};
    char HidPath[260] = {};

    std::atomic<int> RecvRunning{0};
    std::atomic<int> Connected{1};
    std::atomic<int> RecvError{0};
    std::thread RecvThread;

    // Present while the receive thread is started; guarded by DeviceMutex.
    std::unique_ptr<std::uint8_t[]> AnswerBuf;
    std::uint32_t AnswerLen = 0;
    std::unique_ptr<std::uint8_t[]> HandBuf;
    std::uint32_t HandLen = 0;
    std::recursive_timed_mutex DeviceMutex;

    // Reply hand-off.  The receive thread writes LastReply under ReplyLock
    // before it sets ReplyEvent; the requester copies it out under the lock.
    std::atomic<int> AwaitingReply{0};
    std::atomic<std::uint8_t> ExpectedCmd{0};
    std::mutex ReplyLock;
    std::unique_ptr<std::uint8_t[]> LastReply;
    std::uint32_t LastReplyLen = 0;
    platform::Event ReplyEvent{platform::Event::Mode::Manual};

    std::uint8_t ThreadDataStarted = 0;
    int DeviceNo = 0;

    // This station's own capability block and firmware major (every
    // capability check reads the named device's copy, through
    // CapabilityByte: the open stores the block after registering).
    std::uint8_t UsageMask[UsageMaskSize] = {};
    mutable std::mutex UsageMaskLock;
    std::atomic<std::uint8_t> FirmwareMajor{0};

    // Uploads the receive thread could not stage: a length other than a
    // record's, or no room left.  Read by tests and diagnostics.
    std::atomic<std::uint32_t> DroppedUploads{0};

    // When this device's last keep-alive was written (or left for the next
    // interval), steady milliseconds.  Written by whichever thread writes
    // the keep-alive, always in the station's turn; read by the answer thread.
    std::atomic<std::uint64_t> KeepAliveMs{0};
    // The run of the answer thread (KeepAliveRound) that found this device's
    // keep-alive due and left it to be written by the thread that holds the
    // station's turn, as that thread gives the turn back; 0 when none is due.
    std::atomic<std::uint32_t> KeepAliveDue{0};
    // Delivery threads inside a visit of this device; the close waits for 0.
    std::atomic<int> Visitors{0};

    // Lifetime.  The table holds one reference and every host call in flight
    // on the device one more (see ClaimDevice); whoever drops the last one
    // closes the transport and frees the record.  Closing is set once, by the
    // close that emptied the entry: calls in flight see it and end.
    std::atomic<int> References{1};
    std::atomic<int> Closing{0};
    // Starts and stops of the receive thread, and the close's own stop, one
    // at a time.
    std::mutex RecvLifecycle;
    // The receive thread is inside the host callback (a raw frame).
    std::atomic<int> RecvInCallback{0};
    // The reader's state for this port while the reader reads it instead of
    // a receive thread (under RecvLifecycle).
    struct ReaderPort* Reader = nullptr;

    // Requests take turns: one thread at a time talks to the station and
    // awaits its answer (a thread may take its own turn again).  Waiting
    // requests queue in order; the turn passes to the first of them.
    std::mutex TurnLock;
    std::condition_variable TurnFree;
    std::thread::id TurnOwner;  // under TurnLock, as the rest
    int TurnDepth = 0;
    struct TurnWaiter* TurnQueue = nullptr;
    // The short wait for answers nothing is armed for: after a frame that
    // awaits none (the keep-alive, the clock, the end of programming) or a
    // request that timed out, the station may still answer.  The next
    // request, or direct read, waits until every such answer owed has come
    // or the wait is over, and drops them (see WaitOutStrayAnswers).
    std::mutex QuietLock;
    std::condition_variable QuietChanged;  // a stray frame came, or a close
    std::uint64_t QuietUntilMs = 0;        // steady ms; 0: nothing owed
    std::uint32_t QuietOwed = 0;           // answers that may still come
    std::uint64_t QuietBase = 0;           // StrayFrames when the wait began
    // Frames that are not uploads and came while nothing was armed, so far
    // (written under QuietLock): the receive path drops them, and so does a
    // direct read while it waits.
    std::atomic<std::uint64_t> StrayFrames{0};
    // StrayFrames when the turn was last taken or a wait last ended: an answer
    // to a frame written in the turn comes after it.
    std::atomic<std::uint64_t> QuietMark{0};
};

// ------------------------------------------------------------ library state
//
// Objects with a destructor that the library's threads use are made once and
// never destroyed (a reference to `*new T`): a host may exit or unload the
// library with stations open and its threads still running, and at exit no
// joinable std::thread may be destroyed and no thread may find its mutex or
// event destroyed under it.  Use Immortal<T>() for new ones.
template <class T, class... Args>
T& Immortal(Args&&... args) {
    return *new T(std::forward<Args>(args)...);
}

// Entry n holds device n (1..100); entry 0 is never used.  Entries are
// written under DeviceTableMutex and read without it.
extern std::array<std::atomic<DeviceRecord*>, MaxDevices + 1> DeviceTable;
extern int DeviceCount;  // under DeviceTableMutex
extern std::recursive_timed_mutex& DeviceTableMutex;
extern std::atomic<bool> Initialised;
extern std::atomic<EventCallback> CallbackAddr;
// Set once by the answer thread and once by the monitor thread as each ends.
extern platform::Event& ThreadDoneEvent;

extern std::atomic<int> AnswerThreadRun;
extern std::thread& AnswerThread;
extern std::atomic<int> MonitorThreadRun;
extern std::thread& MonitorThread;

// Library-wide copies from the station opened last (kept as the record of
// what was read; no check reads them: checks read the device's own copy).
extern std::atomic<std::uint8_t> FirmwareMajor;
extern std::uint8_t LastUsageMask[UsageMaskSize];
extern std::mutex& LastUsageMaskLock;

// Answer configuration, library-wide, kept across release.  Host threads
// configure and start stations at the same time, so the four values are
// written and read together through the two calls below (answer.cpp); a
// start never sees a configuration half replaced.  Read or write them
// directly only where no other thread can reach them (tests).
extern int WorkMode;
extern int QuestionCount;
extern int QuestionTypes[10];
extern std::uint32_t SessionTimeout;

struct AnswerConfig {
    int mode = 0;
    int count = 0;
    int types[10] = {};
    std::uint32_t timeout = 0;
};
// A consistent copy of the stored configuration.
AnswerConfig LoadAnswerConfig();
// Replaces the stored mode, count and types with `config`'s in one step; the
// stored time-out too when `with_timeout` (a refused configuration keeps the
// time-out stored before it).
void StoreAnswerConfig(const AnswerConfig& config, bool with_timeout);

// The pauses of the receive and delivery threads.  With WaitsEndEarly (the
// default) the receive cycle's 5 ms pause ends as soon as a serial port has
// bytes (where the port cannot be waited on, and on the HID bridges, the
// pause is short only while bytes come; a port is read only when its wait
// saw bytes), and a delivery pass's 10 ms pause as soon as a receive thread
// has appended records; without it both are plain sleeps.  The host sees
// the same events either way, only sooner.  Read at every pause.
extern std::atomic<bool> WaitsEndEarly;
// Auto-reset events a receive thread sets after an append while
// WaitsEndEarly holds: RecordsAppended after answers or hand raises (the
// answer thread drains both), HandsAppended after hand raises (the monitor).
extern platform::Event& RecordsAppended;
extern platform::Event& HandsAppended;
// Ends both delivery threads' pauses early (with WaitsEndEarly): a device
// opened, or its state changed to one a pass reports.  Their next passes
// visit every device.
void NudgeDelivery();
// Device `device` has new records in AnswerBuf (and in HandBuf when
// `hands`): the next pass of the threads that drain them visits it even when
// it visits only the devices that changed.  Called before RecordsAppended and
// HandsAppended are set.
void MarkAppended(int device, bool hands);

// Sign-in worker.  Tests only: while FailSignInWorker is set, making the
// worker's thread fails as when memory runs out.
extern std::atomic<bool> FailSignInWorker;
extern std::atomic<std::uint8_t> SignInRunning;
extern std::atomic<std::uint8_t> SignInWithTime;
extern std::mutex& SignInMutex;
extern std::condition_variable& SignInCondition;

// ---------------------------------------------------------------- helpers

// The record of device `device`, or null for a number outside 1..100 or an
// empty entry.  Inside a host call (see GuardExport) the record found is
// claimed for the rest of the call, so a close on another thread cannot free
// it under the call; a number whose record this call holds and that was
// closed meanwhile gives null, never the record of a station opened since.
DeviceRecord* LookupDevice(int device);

// Host calls in flight on this thread, and the records they hold.
// EnterExport/LeaveExport bracket every export (GuardExport does it); the
// claims made inside are given back on leaving, and the last reference of
// a closed record frees it.
struct ExportMark {
    int claims;
    int base;
};
ExportMark EnterExport();
void LeaveExport(ExportMark mark);
// How many claims this thread's calls hold on `record` (one per call at
// most).
int OwnClaims(const DeviceRecord* record);
// Drops one reference; the last one closes the transport and frees.
void ReleaseReference(DeviceRecord* record);

// The caller is inside the host callback (on any thread).
bool InCallback();

// A request's turn on its station, taken within `timeout_ms` (kInfinite: no
// limit).  RES_OK; ERR_TIMEOUT when another thread kept it all that time;
// RES_NO_DEVICE when the station was closed meanwhile.
int TakeTurn(DeviceRecord& record, std::uint32_t timeout_ms);
// Takes the turn only when it is free at once.
bool TryTurn(DeviceRecord& record);
void GiveTurn(DeviceRecord& record);
class Turn {
public:
    Turn(DeviceRecord& record, std::uint32_t timeout_ms)
        : record_(record), result_(TakeTurn(record, timeout_ms)) {}
    ~Turn() {
        if (result_ == RES_OK) GiveTurn(record_);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    int result() const { return result_; }
    explicit operator bool() const { return result_ == RES_OK; }

private:
    DeviceRecord& record_;
    int result_;
};

// Writes a frame that awaits no answer, in the station's turn (taken within
// `timeout_ms`), and notes it so that the next request does not take an
// answer to it for its own.  WriteFrame's result, or TakeTurn's failure.
inline constexpr std::uint32_t UnarmedTurnWaitMs = 1000;  // the clock, the end of programming
int WriteUnarmed(DeviceRecord& record, std::uint8_t* frame, std::uint32_t length,
                 std::uint32_t timeout_ms);
// Notes that a frame awaiting no answer went out to the station just now
// (the caller holds the station's turn): the next request, and the next
// direct read, wait out the station's answer to it should one come.
void NoteUnarmedWrite(DeviceRecord& record);

// The longest a station is given to answer a frame nothing is armed for (a
// frame that awaits no answer, or a request that timed out) before the next
// request arms.  A station answers within a few milliseconds if at all; an
// answer later than this can still be taken for the next request's own (the
// protocol has no request number).  Tests lengthen it.
inline constexpr std::uint32_t DefaultStrayAnswerWaitMs = 25;
extern std::atomic<std::uint32_t> StrayAnswerWaitMs;
// The receive path dropped a frame that is not an upload while nothing was
// armed: it may be an answer owed, and ends a wait that owed no more.
void NoteStrayFrame(DeviceRecord& record);
// In the station's turn, before a request arms: waits until the answers owed
// have come (the receive path drops them) or the wait is over.  Its time
// is the station's, not the request's.  RES_OK; RES_NO_DEVICE when the
// station is being closed.
int WaitOutStrayAnswers(DeviceRecord& record);
// The same for a direct read, in the turn and with the receive thread
// stopped: what the station still owes is read from its port here and
// dropped, and with it whatever else came meanwhile.  RES_OK; RES_NO_DEVICE
// when the station is being closed; ERR_FAILED when a read failed.
int DrainStrayAnswers(DeviceRecord& record);

// Wakes every wait of the calls in flight on a record being closed.
void WakeCallsInFlight(DeviceRecord& record);
// Wakes the request awaiting its reply and the wait for an owed answer
// (they then look at Closing and Connected).
void WakeReplyWaiters(DeviceRecord& record);

// The trace line "<function> function, in Brisquard file, <line> line",
// handed to WriteLog, which writes it nowhere.
int WriteLog(const char* line) noexcept;
void TraceLine(const char* function, int line) noexcept;
// Tests only: while set, WriteLog also hands every line to it, on the
// thread that traced.
using TraceSinkFunction = void (*)(const char* line);
extern std::atomic<TraceSinkFunction> TraceSink;

// VORLANIC_TRACE() names the function it is written in.  Inside a lambda
// (an export's guarded body) that name would be "operator()": there it does
// not compile, and the export traces before its guard or passes its own name
// to TraceLine.
constexpr bool NamesAFunction(std::string_view name) { return name != "operator()"; }
#define VORLANIC_TRACE()                                                                     \
    do {                                                                                     \
        static_assert(::vorlanic::NamesAFunction(__func__),                                  \
                      "VORLANIC_TRACE() inside a lambda: trace before GuardExport instead"); \
        ::vorlanic::TraceLine(__func__, __LINE__);                                           \
    } while (false)

// Sends one event through the callback read once; nothing while it is null.
void SendEvent(int device, int type, int length, const void* data);

// Which library thread the caller runs on.  A host call made from inside
// the callback must not wait for the thread it runs on.
enum class LibraryThread { Host, Receive, Answer, Monitor, SignIn };
LibraryThread CurrentLibraryThread();
void SetCurrentLibraryThread(LibraryThread kind, DeviceRecord* device = nullptr);
// The device whose receive thread the caller is, or null.
DeviceRecord* CurrentReceiveDevice();
// The device a delivery thread is visiting right now (set around each visit
// by the delivery threads), or null.
DeviceRecord* CurrentVisitedDevice();
void SetCurrentVisitedDevice(DeviceRecord* device);
// The caller is the receive thread of `record` (in its raw-frame callback) or
// a delivery thread visiting it: it must not wait for that receive thread,
// for the record's DeviceMutex or for its receive lifecycle.
bool ServingDevice(const DeviceRecord& record);

// "needs UsageMask byte b bit m" for this device.
bool HasCapability(const DeviceRecord& record, int byte, std::uint8_t bit);
// Byte `byte` of the device's block, and the store of a whole block read from
// the station.  The open stores it while other host threads may already ask
// the registered number.
std::uint8_t CapabilityByte(const DeviceRecord& record, int byte);
void StoreUsageMask(DeviceRecord& record, const std::uint8_t* block);

// Card number text: base-10 signed 64-bit with saturation (leading white
// space, optional sign, digits); its low 40 bits go on the wire big-endian.
std::int64_t CardNumberFromText(const char* text);
void PutCardNumber(std::uint64_t value, std::uint8_t* out5);
std::uint64_t GetCardNumber(const std::uint8_t* in5);

// ------------------------------------------------------- receive and reply

int StartRecvThread(int device);
int StopRecvThread(int device);
// The station is lost (its read failed, or its callback threw): Connected is
// cleared, the request waiting on it is woken (it ends with ERR_FAILED) and
// the delivery threads report it.
void MarkLost(DeviceRecord& record);
// The same for a record in hand (the close: its entry is already empty).
int StopRecvThreadOf(DeviceRecord& record);
void Thread_RecvData(DeviceRecord* record);
// Cuts one frame from the front of `buffer`; returns the bytes consumed and
// sets *frame_length (0 when no whole frame was cut).
std::uint32_t FindFrame(const std::uint8_t* buffer, std::uint32_t count, std::uint8_t* frame,
                        std::uint32_t* frame_length);

// Whole 18-byte records waiting to be appended to AnswerBuf or HandBuf.  It
// grows, as far as `limit`, while its records cannot be appended.
struct StageBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t len = 0;
    std::uint32_t room = 0;
    std::uint32_t limit = WorkBufferSize;
};
// A device's receive work, kept from read to read: RxBuffer and FrameBuffer
// are WorkBufferSize bytes each, the stages start at that size.
struct RecvState {
    std::unique_ptr<std::uint8_t[]> RxBuffer, FrameBuffer;
    std::uint32_t RxLen = 0;
    StageBuffer Answers, Hands;
};
// Allocates the buffers; the stages may grow to `stage_limit` bytes.  0, or
// the RecvError code of the buffer that could not be had.
int PrepareRecvState(RecvState& s, std::uint32_t stage_limit);
// The work of one receive cycle on what its read delivered (`got` bytes,
// read to RxBuffer + RxLen): cuts the frames and routes each (a raw frame to
// the host at once), then appends the staged uploads to AnswerBuf and
// HandBuf.
void TakeReceived(DeviceRecord& record, RecvState& s, std::uint32_t got);

// A reply frame as the requester sees it (a copy of LastReply).
struct Reply {
    std::uint8_t bytes[258] = {};
    std::uint32_t length = 0;  // L + 3
};
using ReplyTest = int (*)(const Reply& reply);
// Status byte 0: RES_OK; otherwise (or no status byte) ERR_STATUS.
int StandardReplyTest(const Reply& reply);

// Arm, write, wait, check head and checksum, run `test`.  The reply is
// copied to *reply when given.
int ExchangeCommand(DeviceRecord& record, std::uint8_t* frame, std::uint32_t length,
                    std::uint32_t timeout_ms, ReplyTest test = StandardReplyTest,
                    Reply* reply = nullptr);

int ZREDU_GetUsageMask(int device, std::uint8_t* out, std::uint32_t timeout_ms);

// ---------------------------------------------------------------- whitelist

// The whitelist read-back's buffer: up to four frames of at most 258 bytes
// arrive in it one after the other.
inline constexpr std::uint32_t WhitelistReadRoom = 1024;
// Takes the frame at the front of RecvBuf (WhitelistReadRoom bytes, the
// first `*received` of them read: the frame, whole or as much of it as its
// window brought, then whatever came after it).  Its card numbers go to
// out[*k] on, *k counting them (200 entries in all at most); what follows
// the frame, from its next 0xB1 on, moves to the front for the next frame.
// false, taking nothing, when fewer than 6 bytes came: the read-back ends.
bool TakeWhitelistFrame(std::uint8_t* RecvBuf, std::uint32_t* received, unsigned long long* out,
                        int* k);

// ------------------------------------------------------------------ sign-in

// The list in a poll answer of `count` bytes (one frame, at most 128): its
// card numbers as the host's text in `text` (8192 bytes), each with the local
// time when `with_time`; the result is how many.  -1 when the answer brings
// no list: its last byte is not the checksum of those before it, or byte 3
// is not the poll command.
int SignInList(const std::uint8_t* answer, std::uint32_t count, bool with_time, char* text);

// ----------------------------------------------------------------- delivery

// Renders a batch of 18-byte records (answers, or hand raises) into one JSON
// array text in `text` (room: JsonTextRoom(builder, count) bytes).  Result:
// the objects written; records with a wrong head or the invalid version byte
// 0xFF are skipped.  A count of 0 or less gives the empty text and 1.
int QM_ToJson(const std::uint8_t* records, int count, char* text);
int QM_ToHandJson(const std::uint8_t* records, int count, char* text);
using JsonBuilder = int (*)(const std::uint8_t* records, int count, char* text);

// The longest object each builder can write, without the "," or "]" behind
// it: 149 bytes for an answer, 73 for a hand raise.
extern const std::size_t QM_ToJsonLongestObject;
extern const std::size_t QM_ToHandJsonLongestObject;
// The bytes `builder` (QM_ToJson or QM_ToHandJson) can write for `count`
// records, its NUL included: "[", each object at its longest with the byte
// behind it, and the NUL; 1 for no records.
std::size_t JsonTextRoom(JsonBuilder builder, std::size_t count);

// The delivery threads' functions (run through the starts below).
void Thread_AnswerProcess();
void Thread_Monitor();

// Thread lifecycle (delivery.cpp).  StartAnswerThread: 1 when the answer
// thread runs (an earlier one told to stop is waited for first), or
// ERR_UNSUPPORTED when it cannot be created.  StopAnswerThread: clears the run
// flag and waits at most `timeout_ms` for the answer thread itself to end (1
// at once when none exists); 1 or ERR_STATUS.  StartMonitorThread: the same
// start for the monitor thread.  StopMonitorThread: clears its run flag
// without waiting.  EndDeliveryThreads: clears both flags and waits, without
// a limit, for both threads to end (release); 1.  Called on the thread they
// would wait for (from inside the callback), the starts and stops return
// ZREDU_ERR_IN_CALLBACK at once; a start on its own running thread gives 1.
// The monitor starts only while a device is open (1, and no thread, when
// none is).  Each flag is cleared under the lock that starts its thread.
int StartAnswerThread();
int StopAnswerThread(std::uint32_t timeout_ms);
int StartMonitorThread();
void StopMonitorThread();
// Joins a monitor thread told to stop, unless the caller is inside a
// callback (the next start or the release joins it then).
void JoinStoppedMonitorThread();
int EndDeliveryThreads();
// Ends the answer thread alone, as EndDeliveryThreads does (release).
int EndAnswerThread();

// Waits until no delivery thread visits `record`.  A close calls it after it
// has emptied the record's entry under DeviceTableMutex (and without that
// mutex), before it destroys the record.
void WaitUntilNoVisitors(DeviceRecord& record);

// The answer thread writes a keep-alive to a device once more than this many
// steady milliseconds have passed since that device's last one.  Tests
// shorten it.
inline constexpr std::uint32_t DefaultKeepAliveIntervalMs = 5000;
extern std::atomic<std::uint32_t> KeepAliveIntervalMs;
// Numbers the runs of the answer thread (it moves on as each starts and as
// each ends), so that a keep-alive marked due by a run that has ended is
// never written.
extern std::atomic<std::uint32_t> KeepAliveRound;
// A keep-alive is never written while a request on its station awaits its
// answer (that answer would be taken for the request's): it goes out in the
// station's turn.  The answer thread marks it due (KeepAliveDue) and, where
// the turn is free and the write cannot wait, takes the turn and writes it;
// otherwise the thread that holds the turn writes it as it gives the turn
// back (GiveTurn calls this, the turn still its own), and a station whose
// write may wait (a bridge, a Win32 port) has it written by its own receive
// thread, so that a stuck line holds up no other station.  Written at once
// or not at all (WriteFrameNow); either way the next is due an interval on.
void WriteDueKeepAlive(DeviceRecord& record);
// The receive thread's part: a keep-alive due on a transport whose write may
// wait, written in a turn this thread takes if it is free at once.
void WriteKeepAliveOfOwnStation(DeviceRecord& record);
// Tests only: while bit DELIVER_ERR_RECORDS or DELIVER_ERR_TEXT is set, that
// allocation of every batch fails.
extern std::atomic<std::uint32_t> FailDeliveryAllocations;
// Tests only: a batch's text of more bytes than this cannot be had, as on a
// host whose address space holds no larger free block.
extern std::atomic<std::size_t> DeliveryTextLimit;
// Delivery threads alive now, by kind (never more than one each).
extern std::atomic<int> LiveAnswerThreads;
extern std::atomic<int> LiveMonitorThreads;

// Runs the body of an export so that no exception crosses it: an
// allocation failure gives ERR_HEAP, a lock or thread failure ERR_LOCK,
// anything else ERR_FAILED.
template <class Body>
int GuardExport(Body&& body) noexcept {
    struct Scope {
        ExportMark mark = EnterExport();
        ~Scope() { LeaveExport(mark); }
    };
    try {
        Scope scope;
        return body();
    } catch (const std::bad_alloc&) {
        return ERR_HEAP;
    } catch (const std::system_error&) {
        return ERR_LOCK;
    } catch (...) {
        return ERR_FAILED;
    }
}

// The two station-state queries behind ZREDU_GetDeviceStatus (settings.cpp).
// QueryStatus79: 1 when the station answered 0, 0 for any other answer;
// QueryStatus94: 1 or 2 as answered, 0 for any other answer.  Both: 0 when
// the device is not open, ERR_UNSUPPORTED, or the exchange's failure.
int QueryStatus79(int device, std::uint32_t timeout_ms);
int QueryStatus94(int device, std::uint32_t timeout_ms);

// --------------------------------------------------- used across the service

// Empties a device's AnswerBuf and HandBuf under its DeviceMutex, then
// flushes its HID bridge (answer.cpp).
void EmptyAndFlush(DeviceRecord& record);

// Ends a running sign-in worker and makes sure it has ended (signin.cpp).
void EndSignInWorker();
// Ends the sign-in worker of `record`, if it serves that record, and waits
// for it (the close).  On the worker's own thread it is only told to end.
void EndSignInWorkerOf(DeviceRecord& record);
// The sign-in worker of `record` is inside the host callback.
bool SignInWorkerInCallback(const DeviceRecord& record);

// Registration and transport close (device.cpp).
// The device number, or the failure; *registered (when given) is the record
// registered under it, for the open to tell it from a station that took the
// number after a close on another thread.
int AddComDevice(const char* name, DeviceRecord** registered = nullptr);
int AddHidDevice(const char* name, DeviceRecord** registered = nullptr);
int CloseTransport(DeviceRecord& record);

}  // namespace vorlanic
