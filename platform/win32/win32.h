// The Windows API as the platform layer includes it: the lean header, no
// min/max macros (libstdc++ may have asked for that already).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
