// SimBaseStation: a base station in software.  It takes the bytes the
// library writes, cuts them into request frames, records every frame and
// answers each command as a configured station would.  Tests can make it
// stay silent, answer late, answer with a wrong head or checksum, split its
// output at chosen bytes, upload frames on demand, or vanish.
//
// It attaches behind the simulated CH9326 and HID-to-UART libraries
// (sim_bridges.h) and on the far side of a pseudo-terminal (sim_pty.h).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t count);
// `bytes` followed by their checksum.
Bytes WithChecksum(Bytes bytes);
// B1 00 L status payload checksum.
Bytes ReplyFrame(std::uint8_t status, const Bytes& payload = {});
// B1 00 L 80 kind payload checksum.
Bytes UploadFrame(std::uint8_t kind, const Bytes& payload);
// An 18-byte answer (kind 0x61) or hand-raise (0x62) upload.
Bytes AnswerUpload(std::uint64_t card, std::uint8_t repeat, std::uint32_t answer_word,
                   std::uint8_t version = 0x12, std::uint8_t kind = 0x61);
Bytes HandUpload(std::uint64_t card, std::uint8_t repeat = 0, std::uint8_t mark = 0,
                 std::uint8_t version = 0x12);
std::string Hex(const Bytes& bytes);
Bytes FromHex(const std::string& text);

// What the station sends in answer to one request: pieces of output, each
// delivered no earlier than its delay after the request.  A read takes as
// many due pieces as fit, but never crosses into a piece marked `split`
// (the later parts of a frame split on purpose arrive in reads of their own).
struct Piece {
    Bytes bytes;
    std::uint32_t delay_ms = 0;
    bool split = false;
};
using Handler = std::function<std::vector<Piece>(const Bytes& request)>;

class SimBaseStation {
public:
    SimBaseStation();

    // ------------------------------------------------------ configuration
    void SetFirmware(std::uint8_t major, std::uint8_t minor);
    void SetUsageMask(const std::array<std::uint8_t, 60>& mask);
    std::array<std::uint8_t, 60> UsageMask() const;
    void SetModel(const std::string& model);  // written at byte 39 of the block
    // The status byte (reply byte 3) of the standard reply to `cmd`.
    void SetStatus(std::uint8_t cmd, std::uint8_t status);
    // The payload after the status byte of the standard reply to `cmd`.
    void SetPayload(std::uint8_t cmd, const Bytes& payload);
    // The whole answer to `cmd` (replaces the standard reply).  Handlers run
    // under the station's lock and must not call the station.
    void SetHandler(std::uint8_t cmd, Handler handler);
    void ClearHandler(std::uint8_t cmd);
    void SetSilent(std::uint8_t cmd, bool silent = true);
    // Answer `cmd` with the standard reply although a station leaves it
    // unanswered by default (the keep-alive, the time update, ...), as some
    // stations do.
    void SetAnswered(std::uint8_t cmd, bool answered = true);
    void SetSilentAll(bool silent = true);
    // Every answer to `cmd` comes this late.
    void SetDelay(std::uint8_t cmd, std::uint32_t delay_ms);
    // Corrupt the next answers to `cmd`.
    void SetWrongHead(std::uint8_t cmd, bool wrong = true);
    void SetWrongChecksum(std::uint8_t cmd, bool wrong = true);
    // Split the answers to `cmd` at these byte offsets.
    void SetSplit(std::uint8_t cmd, const std::vector<std::size_t>& offsets);

    // --------------------------------------------------------- on demand
    // Queue bytes the station sends on its own (one piece, or split).
    void Send(const Bytes& bytes, std::uint32_t delay_ms = 0);
    void SendSplit(const Bytes& bytes, const std::vector<std::size_t>& offsets);
    // The station disappears: its reads and writes fail from now on.
    void Vanish();
    bool Vanished() const;
    // The station takes no bytes (hung firmware, or its hardware flow
    // control held off): a bridge's write to it waits out the bridge's write
    // time-out and takes nothing.  Over a pseudo-terminal the line itself is
    // held off instead (see SimPty).
    void SetStuck(bool stuck = true);
    bool Stuck() const;
    // Drops what has arrived for the library (what is still delayed stays).
    void DropOutput();
    // Bytes sent and not yet read by the library (delayed ones included).
    std::size_t PendingBytes() const;
    // Reads made on the transport side so far: once it grows after the
    // output has drained, the reader has finished with what it read.
    std::size_t Reads() const;

    // ----------------------------------------------------------- recorded
    std::vector<Bytes> Requests() const;
    std::vector<Bytes> RequestsWith(std::uint8_t cmd) const;
    std::size_t CountOf(std::uint8_t cmd) const;
    Bytes Written() const;  // every byte the library wrote, in order
    void ClearRecord();
    // Waits until `count` requests with `cmd` were received.
    bool WaitForRequests(std::uint8_t cmd, std::size_t count, std::uint32_t timeout_ms) const;

    // ---------------------------------------------------- transport side
    // The library wrote these bytes.  false when the station vanished.
    bool Feed(const std::uint8_t* data, std::size_t count);
    // Copies at most `room` bytes that are due (never into a split piece);
    // -1 when the station vanished.
    long Read(std::uint8_t* buffer, std::size_t room);
    // Waits at most `timeout_ms` until bytes are due; true if some are.
    bool WaitReadable(std::uint32_t timeout_ms);

private:
    struct Chunk {
        Bytes bytes;
        std::uint64_t due_ms;
        bool split;
    };
    std::vector<Piece> Answer(const Bytes& request);  // under mutex_
    void QueueLocked(std::vector<Piece> pieces);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Bytes input_;
    Bytes written_;
    std::vector<Bytes> requests_;
    std::deque<Chunk> output_;
    bool vanished_ = false;
    bool stuck_ = false;
    std::size_t reads_ = 0;
    bool silent_all_ = false;
    std::uint8_t major_ = 2, minor_ = 1;
    std::array<std::uint8_t, 60> mask_{};
    std::map<std::uint8_t, std::uint8_t> status_;
    std::map<std::uint8_t, Bytes> payload_;
    std::map<std::uint8_t, Handler> handlers_;
    std::map<std::uint8_t, bool> silent_;
    std::map<std::uint8_t, bool> answered_;
    std::map<std::uint8_t, std::uint32_t> delay_;
    std::map<std::uint8_t, bool> wrong_head_, wrong_checksum_;
    std::map<std::uint8_t, std::vector<std::size_t>> split_;
};

// The capability block a default station reports: every feature, every
// mode and type, and the expected model text.
std::array<std::uint8_t, 60> DefaultUsageMask();

}  // namespace sim
