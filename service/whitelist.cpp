// The station's whitelist of card numbers: switch it on or off, add and
// remove card numbers, read it back.
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "service/service.h"

namespace vorlanic {
namespace {

constexpr int MaxGroup = 50;           // L = 5n + 3 must fit in one byte
constexpr int MaxWhitelistFrames = 4;  // frames of one read-back
constexpr int MaxWhitelistEntries = MaxWhitelistFrames * MaxGroup;
constexpr int LongWindowLimit = 30;    // a window above this many seconds...
constexpr int ShortWindowSeconds = 2;  // ...is taken as this many
// How long the read-back waits for its turn while another request is under
// way, and the longest single read of its window.
constexpr std::uint32_t ReadBackTurnWaitMs = 5000;
constexpr std::uint64_t ReadSliceMs = 100;
constexpr std::uint32_t FramePauseMs = 200;

bool WhitelistOffered(const DeviceRecord& record) { return HasCapability(record, 0, 0x40); }

// The two add requests answer with their own status codes.
int AddReplyTest(const Reply& reply) {
    if (reply.length < 5) return ERR_STATUS;
    switch (reply.bytes[3]) {
        case 0x00:
            return RES_OK;
        case 0xFE:
            return ERR_FAILED;
        case 0xFD:
            return ERR_WHITELIST_FD;
        case 0xFC:
            return ERR_TIMEOUT;
        default:
            return ERR_STATUS;
    }
}

// Sends one group of n (1..50) packed card numbers.
int HelpAddtoWhitelist(int device, const std::uint8_t* ids, int n, std::uint32_t timeout_ms) {
    VORLANIC_TRACE();
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    std::vector<std::uint8_t> frame;
    try {
        frame.assign(static_cast<std::size_t>(5 * n + 6), 0);
    } catch (const std::bad_alloc&) {
        return ERR_HEAP;
    }
    frame[0] = RequestHeader;
    frame[1] = 0xFF;
    std::uint32_t length = 0;
    if (n == 1) {
        frame[2] = 0x07;
        frame[3] = CMD_WHITELIST_ADD_ONE;
        std::memcpy(&frame[4], ids, 5);
        length = 10;
    } else {
        frame[2] = static_cast<std::uint8_t>(5 * n + 3);
        frame[3] = CMD_WHITELIST_ADD_MANY;
        frame[4] = static_cast<std::uint8_t>(n);
        std::memcpy(&frame[5], ids, static_cast<std::size_t>(5 * n));
        length = static_cast<std::uint32_t>(5 * n + 6);
    }
    return ExchangeCommand(*record, frame.data(), length, timeout_ms, AddReplyTest);
}

// Cuts the next card number text out of `*cursor` in place: skips empty
// pieces, overwrites the separator that ends the piece with NUL.  Null when
// the text holds no further piece.
char* NextPiece(char** cursor) {
    char* p = *cursor;
    while (*p == ';') ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* piece = p;
    while (*p != '\0' && *p != ';') ++p;
    if (*p == ';') *p++ = '\0';
    *cursor = p;
    return piece;
}

}  // namespace

bool TakeWhitelistFrame(std::uint8_t* RecvBuf, std::uint32_t* received, unsigned long long* out,
                        int* k) {
    if (*received < 6) return false;
    const std::uint32_t whole = WholeFrameLength(RecvBuf, *received);
    const std::uint32_t m = whole != 0 ? whole : *received;
    // The count byte as it stands once the frame's first five bytes are in.
    int count = RecvBuf[4];
    // Bytes 5 to m - 2: the card numbers.
    const std::uint32_t card_bytes = m > 6 ? m - 6 : 0;
    int fit = static_cast<int>(card_bytes / 5);
    if (fit > MaxGroup) fit = MaxGroup;
    if (count > fit) count = fit;
    for (int i = 0; i < count && *k < MaxWhitelistEntries; ++i)
        out[(*k)++] = GetCardNumber(RecvBuf + 5 + 5 * i);
    // What came after the frame is the start of the next one.
    const std::uint32_t next = NextFrameStart(RecvBuf, *received, m);
    std::memmove(RecvBuf, RecvBuf + next, *received - next);
    std::memset(RecvBuf + (*received - next), 0, next);
    *received -= next;
    return true;
}

namespace {

int Restart(int device, int result) {
    StartRecvThread(device);
    return result;
}

int AddtoWhitelist(int device, char* list, std::uint32_t timeout_ms) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (!WhitelistOffered(*record)) return ERR_UNSUPPORTED;
    if (list == nullptr) return ERR_FAILED;

    std::size_t pieces = 1;
    for (const char* p = list; *p != '\0'; ++p)
        if (*p == ';') ++pieces;
    std::vector<std::uint8_t> ids;
    try {
        ids.assign(pieces * 5, 0);
    } catch (const std::bad_alloc&) {
        return ERR_HEAP;
    }

    int count = 0;
    char* cursor = list;
    while (char* piece = NextPiece(&cursor)) {
        // A zero value is no card; a value whose low 40 bits are zero is.
        const std::int64_t value = CardNumberFromText(piece);
        if (value == 0) continue;
        PutCardNumber(static_cast<std::uint64_t>(value), &ids[static_cast<std::size_t>(count) * 5]);
        ++count;
    }
    if (count == 0) return ERR_FAILED;
    if (count <= MaxGroup) return HelpAddtoWhitelist(device, ids.data(), count, timeout_ms);

    // Every group goes out, in order; the first failure is what the host
    // hears about, since a later success does not undo it.
    int result = RES_OK;
    for (int first = 0; first < count; first += MaxGroup) {
        const int n = count - first < MaxGroup ? count - first : MaxGroup;
        std::uint8_t TmpBuf[1024] = {};
        std::memcpy(TmpBuf, &ids[static_cast<std::size_t>(first) * 5],
                    static_cast<std::size_t>(n) * 5);
        const int group = HelpAddtoWhitelist(device, TmpBuf, n, timeout_ms);
        if (group != RES_OK && result == RES_OK) result = group;
    }
    return result;
}

int GetWhitelist(int device, unsigned long long* out, int seconds) {
    DeviceRecord* record = LookupDevice(device);
    if (record == nullptr) return RES_NO_DEVICE;
    if (!WhitelistOffered(*record)) return ERR_UNSUPPORTED;
    if (out == nullptr) return ERR_ARGUMENT;
    // It stops and restarts the station's reading, which a thread serving
    // the station cannot wait for.
    if (ServingDevice(*record)) return ZREDU_ERR_IN_CALLBACK;

    // The read-back is one turn on the station: no other request's answer
    // can be taken for a frame of the list, nor a frame for its answer.
    Turn turn(*record, ReadBackTurnWaitMs);
    if (!turn) return turn.result();
    // The frames are read here, so the receive thread must not read too; a
    // stop refused (from inside the callback) leaves everything as it was.
    const int stopped = StopRecvThread(device);
    if (stopped != RES_OK) return stopped;
    // An answer still owed to the clock or the keep-alive would be read as
    // the first frame of the list.
    const int drained = DrainStrayAnswers(*record);
    if (drained == RES_NO_DEVICE) return RES_NO_DEVICE;
    if (drained != RES_OK) return Restart(device, ERR_FAILED);

    std::uint8_t request[5] = {RequestHeader, 0xFF, 0x02, CMD_WHITELIST_GET, 0};
    const int written = WriteFrame(*record, request, sizeof request);
    if (written <= 0) return Restart(device, written);

    // One buffer for all frames: a read may bring the start of the next frame
    // with the end of this one, and those bytes stay for the next frame.
    std::uint8_t RecvBuf[WhitelistReadRoom] = {};
    std::uint32_t received = 0;
    int k = 0;
    for (int frame = 0; frame < MaxWhitelistFrames; ++frame) {
        if (seconds > LongWindowLimit) seconds = ShortWindowSeconds;
        const std::uint64_t window_ms =
            seconds > 0 ? static_cast<std::uint64_t>(seconds) * 1000 : 0;
        const std::uint64_t t0 = platform::SteadyMs();
        while (WholeFrameLength(RecvBuf, received) == 0 && received < sizeof RecvBuf) {
            const std::uint64_t elapsed = platform::SteadyMs() - t0;
            if (elapsed >= window_ms) break;
            // A close of the station ends the read-back within one slice.
            if (record->Closing.load() != 0) return RES_NO_DEVICE;
            std::uint64_t slice = window_ms - elapsed;
            if (slice > ReadSliceMs) slice = ReadSliceMs;
            std::uint32_t got = 0;
            if (!DirectRead(*record, RecvBuf + received, sizeof RecvBuf - received, &got,
                            static_cast<std::uint32_t>(slice)))
                return Restart(device, ERR_FAILED);
            received += got;
        }
        if (!TakeWhitelistFrame(RecvBuf, &received, out, &k)) break;
        platform::SleepMs(FramePauseMs);
    }
    const int restarted = StartRecvThread(device);
    if (restarted == RES_OK) return RES_OK;
    // Closed during the last pause: the station is gone, nothing failed.
    return restarted == RES_NO_DEVICE ? RES_NO_DEVICE : ERR_STATUS;
}

}  // namespace
}  // namespace vorlanic

using namespace vorlanic;

extern "C" int ZREDU_STDCALL ZREDU_EnableWhitelist(int device, int enable, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return RES_NO_DEVICE;
        if (!WhitelistOffered(*record)) return ERR_UNSUPPORTED;
        const std::uint8_t code = enable != 0 ? CMD_WHITELIST_ENABLE : CMD_WHITELIST_DISABLE;
        std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, code, 0};
        return ExchangeCommand(*record, frame, sizeof frame, timeout);
    });
}

extern "C" int ZREDU_STDCALL ZREDU_AddtoWhitelist(int device, char* cards, unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int { return AddtoWhitelist(device, cards, timeout); });
}

extern "C" int ZREDU_STDCALL ZREDU_RemovefromWhitelist(int device, const char* card,
                                                       unsigned int timeout) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int {
        DeviceRecord* record = LookupDevice(device);
        if (record == nullptr) return RES_NO_DEVICE;
        if (!WhitelistOffered(*record)) return ERR_UNSUPPORTED;
        if (card == nullptr) {
            std::uint8_t frame[5] = {RequestHeader, 0xFF, 0x02, CMD_WHITELIST_REMOVE_ALL, 0};
            return ExchangeCommand(*record, frame, sizeof frame, timeout);
        }
        // A text that converts to 0 is sent as it is: five zero bytes.
        std::uint8_t frame[10] = {RequestHeader, 0xFF, 0x07, CMD_WHITELIST_REMOVE_ONE};
        PutCardNumber(static_cast<std::uint64_t>(CardNumberFromText(card)), frame + 4);
        return ExchangeCommand(*record, frame, sizeof frame, timeout);
    });
}

extern "C" int ZREDU_STDCALL ZREDU_GetWhitelist(int device, unsigned long long* cards,
                                                int seconds) {
    VORLANIC_TRACE();
    return GuardExport([&]() -> int { return GetWhitelist(device, cards, seconds); });
}
