#include "platform/module.h"

#include <mutex>

#include "platform/win32/win32.h"

namespace platform {

void KeepModuleLoaded() {
    static std::once_flag pinned;
    std::call_once(pinned, [] {
        // The module this function lives in, pinned: FreeLibrary no longer
        // unloads it, and the process's end alone does.
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&KeepModuleLoaded), &self);
    });
}

}  // namespace platform
