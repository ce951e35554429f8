// The TCP transport on Windows Sockets.  The host owns the socket layer:
// the library never calls WSAStartup or WSACleanup.
#include "platform/socket.h"

#include <winsock2.h>

#include "platform/win32/win32.h"

namespace platform {

int SocketSend(Handle socket, const std::uint8_t* data, int count) {
    const int n =
        ::send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data), count, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void SocketClose(Handle socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace platform
