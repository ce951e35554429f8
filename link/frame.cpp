// Request frames, the checksum and the writers of the three transports.
#include <algorithm>

#include "link/link.h"
#include "platform/ch9326.h"
#include "platform/serial.h"
#include "platform/slab_hid_uart.h"
#include "platform/socket.h"

namespace vorlanic {

std::uint8_t FrameChecksum(const std::uint8_t* bytes, int count) {
    std::uint8_t sum = 0;
    for (int i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return static_cast<std::uint8_t>(0u - sum);
}

int WriteFrame(TransportRecord& record, std::uint8_t* frame, std::uint32_t length) {
    // One lock per device: a host command and the answer thread's keep-alive
    // never interleave their bytes (on a CH9326 bridge a frame goes in pieces).
    std::lock_guard<std::mutex> lock(record.WriteLock);
    switch (record.TransportKind) {
        case TransportCom:
            return ComWrite(record.ComHandle, frame, length);
        case TransportHid:
            return HidWrite(record.HidHandle, record.HidOpener, frame, static_cast<int>(length));
        case TransportTcp:
            return TcpWrite(record.TcpSocket, frame, static_cast<int>(length));
        default:
            return 0;
    }
}

int WriteFrameNow(TransportRecord& record, std::uint8_t* frame, std::uint32_t length) {
    // The service writes every frame in its station's turn, which the
    // caller holds, so the lock is free; it only keeps the frames of a writer
    // outside the turns apart from this one.
    std::lock_guard<std::mutex> lock(record.WriteLock);
    switch (record.TransportKind) {
        case TransportCom:
            if (length == 0) return -1;
            frame[length - 1] = FrameChecksum(frame, static_cast<int>(length) - 1);
            switch (platform::SerialWriteNow(record.ComHandle, frame, length)) {
                case platform::WriteNowResult::Written:
                    return 1;
                case platform::WriteNowResult::NoRoom:
                    return 0;
                case platform::WriteNowResult::Failed:
                    break;
            }
            return -1;
        case TransportHid:
            // One piece: the bridge takes all of it or nothing.
            if (record.HidOpener == HidLibrary::Ch9326 && length > Ch9326ChunkSize) return 0;
            return HidWrite(record.HidHandle, record.HidOpener, frame, static_cast<int>(length));
        case TransportTcp:
            return TcpWrite(record.TcpSocket, frame, static_cast<int>(length));
        default:
            return 0;
    }
}

bool WritesAtOnce(const TransportRecord& record) {
    return record.TransportKind == TransportCom && platform::SerialWritesAtOnce();
}

int ComWrite(Handle port, std::uint8_t* frame, std::uint32_t length) {
    if (length == 0) return -1;
    frame[length - 1] = FrameChecksum(frame, static_cast<int>(length) - 1);
    std::uint32_t LengthSent = 0;
    if (!platform::SerialWrite(port, frame, length, &LengthSent) || LengthSent != length) return -1;
    return 1;
}

int HidWrite(Handle hid, HidLibrary opener, std::uint8_t* frame, int length) {
    if (length <= 0) return -1;
    frame[length - 1] = FrameChecksum(frame, length - 1);
    if (opener == HidLibrary::SiliconLabs) {
        std::uint32_t BytesWritten = 0;
        return platform::HidUart_Write(hid, frame, static_cast<std::uint32_t>(length),
                                       &BytesWritten) == 0
                   ? 1
                   : -1;
    }
    if (opener != HidLibrary::Ch9326) return -1;
    const Handle event = platform::MakeIoEvent();
    int result = 1;
    for (int start = 0; start < length; start += static_cast<int>(Ch9326ChunkSize)) {
        const auto piece =
            static_cast<std::uint32_t>(std::min<int>(length - start, Ch9326ChunkSize));
        if (platform::CH9326WriteData(hid, frame + start, piece, event) == 0) {
            result = -1;
            break;
        }
    }
    platform::CloseIoEvent(event);
    return result;
}

int TcpWrite(Handle socket, std::uint8_t* frame, int length) {
    if (socket == kInvalidHandle) return 0;
    if (length <= 0) return -1;
    frame[length - 1] = FrameChecksum(frame, length - 1);
    return platform::SocketSend(socket, frame, length) == length ? 1 : -1;
}

void TcpClose(Handle socket) { platform::SocketClose(socket); }

}  // namespace vorlanic
