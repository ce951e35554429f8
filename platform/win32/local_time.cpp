/*
 * Gives the system's local wall-clock time as a LocalTime, to the second.
 */
#include "platform/sync.h"
#include "platform/win32/win32.h"

namespace platform {

LocalTime GetLocalTime() {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

}  // namespace platform
