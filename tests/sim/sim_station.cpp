/*
 * Plays a base station over any transport that passes it bytes: Feed takes what the host writes,
 * cuts it into requests, records them and queues what Answer makes of each one; WaitReadable and
 * Read give the queued bytes back once they are due. Tests change the answers through the Set
 * methods, inject frames with Send and SendSplit, and look at the recorded requests. One mutex
 * guards this state, and one condition variable wakes waiters for new requests, new output and a
 * vanished station. The free functions build frames and convert hex text.
 */
#include "sim/sim_station.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "vorlanic_settings.h"

namespace sim {
namespace {

std::uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Commands a station answers without being asked to in the default set-up:
// the ones the library writes without awaiting a reply stay unanswered.
bool AnsweredByDefault(std::uint8_t cmd) {
    return cmd != 0x85 && cmd != 0xF0 && cmd != 0x33 && cmd != 0x8B && cmd != 0x78;
}

}  // namespace

// The two's complement of the sum, so that a whole frame adds up to 0 modulo 256. For B1 00 02 00
// the sum is B3 and the checksum 4D.
std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return static_cast<std::uint8_t>(0u - sum);
}

Bytes WithChecksum(Bytes bytes) {
    bytes.push_back(Checksum(bytes.data(), bytes.size()));
    return bytes;
}

Bytes ReplyFrame(std::uint8_t status, const Bytes& payload) {
    // The length byte counts status, payload and checksum, which makes the frame L + 3 bytes long.
    // A two-byte payload gives L = 4 and 7 bytes. Being one byte, it limits the payload to 253.
    Bytes frame{0xB1, 0x00, static_cast<std::uint8_t>(payload.size() + 2), status};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return WithChecksum(frame);
}

Bytes UploadFrame(std::uint8_t kind, const Bytes& payload) {
    Bytes frame{0xB1, 0x00, static_cast<std::uint8_t>(payload.size() + 3), 0x80, kind};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return WithChecksum(frame);
}

Bytes AnswerUpload(std::uint64_t card, std::uint8_t repeat, std::uint32_t answer_word,
                   std::uint8_t version, std::uint8_t kind) {
    // Five card bytes, repeat, four answer bytes, version and a zero make 12 bytes, and
    // UploadFrame adds six for the 18 of a full record. Multi-byte values go high byte first; card
    // bits above 40 are dropped.
    Bytes payload;
    for (int i = 4; i >= 0; --i) payload.push_back(static_cast<std::uint8_t>(card >> (8 * i)));
    payload.push_back(repeat);
    for (int i = 3; i >= 0; --i)
        payload.push_back(static_cast<std::uint8_t>(answer_word >> (8 * i)));
    payload.push_back(version);
    payload.push_back(0x00);
    return UploadFrame(kind, payload);
}

Bytes HandUpload(std::uint64_t card, std::uint8_t repeat, std::uint8_t mark, std::uint8_t version) {
    // The mark becomes the first of the four answer bytes and the other three are 0: mark 0x05
    // gives 05 00 00 00.
    return AnswerUpload(card, repeat, static_cast<std::uint32_t>(mark) << 24, version, 0x62);
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char piece[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        text += piece;
    }
    return text;
}

// Characters that are not hex digits are skipped, even inside a pair, and a last single digit is
// dropped: "B1 0" gives only B1.
Bytes FromHex(const std::string& text) {
    Bytes bytes;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) continue;
        value = value * 16 + static_cast<unsigned>(v);
        if (++digits == 2) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

std::array<std::uint8_t, 60> DefaultUsageMask() {
    std::array<std::uint8_t, 60> mask{};
    mask[0] = 0xFF;
    mask[1] = 0x80;
    mask[2] = 0xFF;
    mask[6] = 0xFF;
    mask[10] = 0xFF;
    std::memcpy(mask.data() + 39, vorlanic::ExpectedModel, sizeof vorlanic::ExpectedModel - 1);
    return mask;
}

SimBaseStation::SimBaseStation() : mask_(DefaultUsageMask()) {}

void SimBaseStation::SetFirmware(std::uint8_t major, std::uint8_t minor) {
    std::lock_guard<std::mutex> lock(mutex_);
    major_ = major;
    minor_ = minor;
}

void SimBaseStation::SetUsageMask(const std::array<std::uint8_t, 60>& mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    mask_ = mask;
}

std::array<std::uint8_t, 60> SimBaseStation::UsageMask() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mask_;
}

void SimBaseStation::SetModel(const std::string& model) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing all 21 bytes first keeps the tail of a longer old name from showing behind a
    // shorter one; names over 21 bytes are cut.
    std::memset(mask_.data() + 39, 0, 21);
    std::memcpy(mask_.data() + 39, model.data(), std::min<std::size_t>(model.size(), 21));
}

void SimBaseStation::SetStatus(std::uint8_t cmd, std::uint8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_[cmd] = status;
}

void SimBaseStation::SetPayload(std::uint8_t cmd, const Bytes& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    payload_[cmd] = payload;
}

// The handler runs inside Feed with the station's mutex held, so it must not call methods of the
// same station that lock it, or it deadlocks. It replaces the built-in reply, but silence, delay,
// damage and split settings still apply.
void SimBaseStation::SetHandler(std::uint8_t cmd, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[cmd] = std::move(handler);
}

void SimBaseStation::ClearHandler(std::uint8_t cmd) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(cmd);
}

void SimBaseStation::SetSilent(std::uint8_t cmd, bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_[cmd] = silent;
}

void SimBaseStation::SetAnswered(std::uint8_t cmd, bool answered) {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_[cmd] = answered;
}

void SimBaseStation::SetSilentAll(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_all_ = silent;
}

void SimBaseStation::SetDelay(std::uint8_t cmd, std::uint32_t delay_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_[cmd] = delay_ms;
}

void SimBaseStation::SetWrongHead(std::uint8_t cmd, bool wrong) {
    std::lock_guard<std::mutex> lock(mutex_);
    wrong_head_[cmd] = wrong;
}

void SimBaseStation::SetWrongChecksum(std::uint8_t cmd, bool wrong) {
    std::lock_guard<std::mutex> lock(mutex_);
    wrong_checksum_[cmd] = wrong;
}

void SimBaseStation::SetSplit(std::uint8_t cmd, const std::vector<std::size_t>& offsets) {
    std::lock_guard<std::mutex> lock(mutex_);
    split_[cmd] = offsets;
}

void SimBaseStation::Send(const Bytes& bytes, std::uint32_t delay_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    QueueLocked({Piece{bytes, delay_ms}});
}

// Offsets count from the start of bytes and must rise; others are skipped. Ten bytes cut at {3, 3,
// 7, 12} become pieces of 3, 4 and 3 bytes, all but the first marked split, so that Read returns
// them separately.
void SimBaseStation::SendSplit(const Bytes& bytes, const std::vector<std::size_t>& offsets) {
    std::vector<Piece> pieces;
    std::size_t start = 0;
    for (std::size_t cut : offsets) {
        if (cut <= start || cut >= bytes.size()) continue;
        pieces.push_back(Piece{
            Bytes(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(cut)),
            0, start != 0});
        start = cut;
    }
    pieces.push_back(
        Piece{Bytes(bytes.begin() + static_cast<long>(start), bytes.end()), 0, start != 0});
    std::lock_guard<std::mutex> lock(mutex_);
    QueueLocked(std::move(pieces));
}

// Waiters in WaitReadable wake and get true, so the following Read can report the loss as -1.
void SimBaseStation::Vanish() {
    std::lock_guard<std::mutex> lock(mutex_);
    vanished_ = true;
    cv_.notify_all();
}

void SimBaseStation::SetStuck(bool stuck) {
    std::lock_guard<std::mutex> lock(mutex_);
    stuck_ = stuck;
}

bool SimBaseStation::Stuck() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stuck_;
}

bool SimBaseStation::Vanished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vanished_;
}

void SimBaseStation::DropOutput() {
    // What has "arrived" is dropped; answers still on their way come later.
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the front is tested, so a due chunk behind a delayed one stays.
    const std::uint64_t now = NowMs();
    while (!output_.empty() && output_.front().due_ms <= now) output_.pop_front();
}

std::size_t SimBaseStation::Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

std::size_t SimBaseStation::PendingBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const Chunk& c : output_) total += c.bytes.size();
    return total;
}

std::vector<Bytes> SimBaseStation::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<Bytes> SimBaseStation::RequestsWith(std::uint8_t cmd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Bytes> found;
    // A request with length byte 0 has only three bytes and so no command to compare.
    for (const Bytes& r : requests_)
        if (r.size() > 3 && r[3] == cmd) found.push_back(r);
    return found;
}

std::size_t SimBaseStation::CountOf(std::uint8_t cmd) const { return RequestsWith(cmd).size(); }

Bytes SimBaseStation::Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

// Leaves input_ alone, so a request that has half arrived is still cut correctly when the rest
// comes.
void SimBaseStation::ClearRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    written_.clear();
}

bool SimBaseStation::WaitForRequests(std::uint8_t cmd, std::size_t count,
                                     std::uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts from the last ClearRecord, so requests that came before the call satisfy it at once;
    // false means the timeout passed first.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        std::size_t n = 0;
        for (const Bytes& r : requests_)
            if (r.size() > 3 && r[3] == cmd) ++n;
        return n >= count;
    });
}

bool SimBaseStation::Feed(const std::uint8_t* data, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (vanished_) return false;
    written_.insert(written_.end(), data, data + count);
    input_.insert(input_.end(), data, data + count);
    // Cut request frames: A1 FF L ... (L + 3 bytes).  Bytes before a head
    // byte are noise and dropped.
    for (;;) {
        std::size_t head = 0;
        while (head < input_.size() && input_[head] != 0xA1) ++head;
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(head));
        // Three bytes are needed to know the length. An incomplete request stays in input_ for the
        // next Feed.
        if (input_.size() < 3) break;
        const std::size_t length = static_cast<std::size_t>(input_[2]) + 3;
        if (input_.size() < length) break;
        Bytes request(input_.begin(), input_.begin() + static_cast<long>(length));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(length));
        requests_.push_back(request);
        QueueLocked(Answer(request));
    }
    cv_.notify_all();
    return true;
}

// Runs under the mutex. Silence wins over everything else; then a handler, if set, or the built-in
// reply; then delay, damage and split are applied in that order.
std::vector<Piece> SimBaseStation::Answer(const Bytes& request) {
    const std::uint8_t cmd = request.size() > 3 ? request[3] : 0;
    if (silent_all_ || silent_[cmd]) return {};
    std::vector<Piece> pieces;
    if (auto h = handlers_.find(cmd); h != handlers_.end()) {
        pieces = h->second(request);
    } else {
        if (!AnsweredByDefault(cmd) && !answered_[cmd]) return {};
        Bytes payload;
        std::uint8_t status = 0;
        if (cmd == 0x22) payload = {major_, minor_};
        if (cmd == 0xE8) payload.assign(mask_.begin(), mask_.end());
        if (auto p = payload_.find(cmd); p != payload_.end()) payload = p->second;
        if (auto s = status_.find(cmd); s != status_.end()) status = s->second;
        pieces.push_back(Piece{ReplyFrame(status, payload), 0});
    }
    const std::uint32_t delay = delay_[cmd];
    for (Piece& piece : pieces) {
        piece.delay_ms += delay;
        if (piece.bytes.empty()) continue;
        if (wrong_head_[cmd]) piece.bytes[0] = 0xB2;
        if (wrong_checksum_[cmd]) piece.bytes.back() ^= 0x5A;
    }
    // An answer of several pieces, which only a handler can make, is left as it came.
    if (auto s = split_.find(cmd); s != split_.end() && pieces.size() == 1) {
        const Bytes whole = pieces[0].bytes;
        const std::uint32_t d = pieces[0].delay_ms;
        pieces.clear();
        std::size_t start = 0;
        for (std::size_t cut : s->second) {
            if (cut <= start || cut >= whole.size()) continue;
            pieces.push_back(Piece{Bytes(whole.begin() + static_cast<long>(start),
                                         whole.begin() + static_cast<long>(cut)),
                                   d, start != 0});
            start = cut;
        }
        pieces.push_back(
            Piece{Bytes(whole.begin() + static_cast<long>(start), whole.end()), d, start != 0});
    }
    return pieces;
}

// The caller holds the mutex. One time is taken for all pieces, so their delays count from the
// same moment. Output leaves in queue order: a piece with no delay behind one of 50 ms waits for
// it.
void SimBaseStation::QueueLocked(std::vector<Piece> pieces) {
    const std::uint64_t now = NowMs();
    for (Piece& piece : pieces) {
        if (piece.bytes.empty()) continue;
        output_.push_back(Chunk{std::move(piece.bytes), now + piece.delay_ms, piece.split});
    }
    cv_.notify_all();
}

long SimBaseStation::Read(std::uint8_t* buffer, std::size_t room) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    if (vanished_) return -1;
    const std::uint64_t now = NowMs();
    std::size_t total = 0;
    // Joins due chunks until the room is full, but stops before a split one unless it comes first.
    // Chunks of 4 and 3 bytes give one read of 7, or reads of 4 and 3 if the second is split.
    while (!output_.empty() && total < room && output_.front().due_ms <= now &&
           (total == 0 || !output_.front().split)) {
        Chunk& front = output_.front();
        const std::size_t n = std::min(room - total, front.bytes.size());
        std::memcpy(buffer + total, front.bytes.data(), n);
        total += n;
        if (n == front.bytes.size()) {
            output_.pop_front();
        } else {
            front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<long>(n));
            front.split = false;  // the rest continues where this read stopped
        }
    }
    return static_cast<long>(total);
}

bool SimBaseStation::WaitReadable(std::uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t deadline = NowMs() + timeout_ms;
    for (;;) {
        if (vanished_) return true;
        const std::uint64_t now = NowMs();
        if (!output_.empty() && output_.front().due_ms <= now) return true;
        if (now >= deadline) return false;
        // Sleeps until the deadline or the front chunk's due time, whichever is earlier. The extra
        // millisecond makes up for NowMs rounding down, so the loop does not spin just before the
        // due time. With now 100, due 120 and deadline 600 it asks for 21 ms.
        std::uint64_t until = deadline;
        if (!output_.empty()) until = std::min(until, output_.front().due_ms);
        cv_.wait_for(lock, std::chrono::milliseconds(until - now + 1));
    }
}

}  // namespace sim
