// A connected stream socket (the TCP transport kind).
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// One send of `count` bytes with no flags; the bytes sent, or -1.
int SocketSend(Handle socket, const std::uint8_t* data, int count);
void SocketClose(Handle socket);

}  // namespace platform
