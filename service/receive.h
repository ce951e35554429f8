// The work of one read, shared by a device's receive thread and the reader
// of the serial ports: read what the transport has, cut it into frames, route
// each by its bytes 3 and 4, stage the uploads, append them for delivery.
// (RecvState and TakeReceived, the receive thread's whole cycle, are in
// service.h.)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "service/service.h"

namespace vorlanic {

// Where a raw frame goes: the host's callback, at once or later.
using RawFrameSink = void (*)(void* context, DeviceRecord& record, const std::uint8_t* frame,
                              std::uint32_t n);

struct ReadResult {
    bool ok = true;     // false: the read failed, the device is reported lost
    bool full = false;  // the read filled its room: there may be more
    std::uint32_t got = 0;
};
// One read of the transport to RxBuffer + RxLen.  A failed read clears
// Connected and nudges delivery.
ReadResult ReadOnce(DeviceRecord& record, RecvState& s);
// Cuts the frames that `got` more bytes complete and routes each: a reply to
// the armed requester, a raw frame to `raw`, an upload to its stage.
void RouteReceived(DeviceRecord& record, RecvState& s, std::uint32_t got, RawFrameSink raw,
                   void* context);

inline constexpr int kAppendedAnswers = 1;
inline constexpr int kAppendedHands = 2;
inline constexpr int kAppendBusy = 4;  // DeviceMutex was taken: the stages wait
// Appends the stages to AnswerBuf and HandBuf (answers first) under
// DeviceMutex, and marks the device for delivery.  With `wait` false only
// when the mutex is free at once.  What does not fit is dropped whole records
// at a time and counted.  The kAppended bits of what was appended, or
// kAppendBusy.
int AppendStages(DeviceRecord& record, RecvState& s, bool wait);
bool StagesEmpty(const RecvState& s);

// Ends the delivery threads' pauses after appends (with WaitsEndEarly).
void SignalAppended(bool hands);

// ---------------------------------------------------------------- reader

// The port of `record` is to be read by the reader, not by a thread of its
// own: a serial port, with WaitsEndEarly.  (Where the platform cannot wait on
// many ports at once ReaderAdd refuses it.)
bool ReaderCanServe(const DeviceRecord& record);
// Adds the started port to the reader (under the record's RecvLifecycle).
// RES_OK; otherwise nothing was added and the port gets a thread of its own.
int ReaderAdd(DeviceRecord& record);
// Removes it; returns once no sweep reads it and no callback of it runs
// (never called from that callback).
void ReaderRemove(DeviceRecord& record);
// Ends the reader's threads when no port is left (not from a callback), and
// closes its set.
void EndIdleReader();
// A request on `record` was just armed (AwaitingReply raised): the reader,
// should it be gathering, reads that port as soon as its bytes come.
void ReaderRequestArmed(const DeviceRecord& record);
// Tests only: while set, the reader's set cannot be made, as when the
// process has no descriptor left.
extern std::atomic<bool> FailPortSetOpen;

}  // namespace vorlanic
