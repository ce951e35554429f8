// Opaque handles shared by every platform layer.
#pragma once

#include <cstdint>

namespace platform {

// A handle is one machine word; what it means belongs to the layer that made it.
using Handle = std::uintptr_t;

// All bits set: the invalid handle value of both bridge libraries and of a
// socket that is not connected.
inline constexpr Handle kInvalidHandle = ~Handle{0};

}  // namespace platform
