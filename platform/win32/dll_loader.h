// Run-time loading of a client library by file name: each operation is
// looked up by its exported name.  A library that is missing, or that lacks
// any one of the operations, counts as absent as a whole, so a half-loaded
// library is never called.
#pragma once

#include <cstdint>

#include "platform/win32/win32.h"

namespace platform::win32 {

class Imports {
public:
    explicit Imports(const char* file) : module_(::LoadLibraryA(file)), complete_(module_) {}
    Imports(const Imports&) = delete;
    Imports& operator=(const Imports&) = delete;

    // Looks `name` up and stores its address in `slot` (null when missing).
    template <class Fn>
    void Find(const char* name, Fn& slot) {
        FARPROC address = module_ ? ::GetProcAddress(module_, name) : nullptr;
        if (address == nullptr) complete_ = false;
        // Through void (*)(), the generic function pointer type.
        slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
    }

    // true when the library loaded and every name was found.  Otherwise the
    // library is unloaded again.  A complete library stays loaded for the
    // life of the process: it may run a reader thread of its own, and the
    // only other place to unload it, DllMain, must not.
    bool Complete() {
        if (!complete_ && module_ != nullptr) {
            ::FreeLibrary(module_);
            module_ = nullptr;
        }
        return complete_;
    }

private:
    HMODULE module_;
    bool complete_;
};

inline HANDLE ToNative(std::uintptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
inline std::uintptr_t FromNative(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace platform::win32
