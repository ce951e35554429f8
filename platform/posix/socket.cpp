/*
 * Sends on and closes a connected socket through the POSIX calls, taking the handle's value as the
 * descriptor itself, without an offset.
 */
#include "platform/socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int SocketSend(Handle socket, const std::uint8_t* data, int count) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and by default
    // end the process.
    ssize_t n = ::send(static_cast<int>(socket), data, static_cast<size_t>(count), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

void SocketClose(Handle socket) { ::close(static_cast<int>(socket)); }

}  // namespace platform
