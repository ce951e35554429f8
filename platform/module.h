// The library's own code module (the DLL or the shared object) and how long
// it stays in memory.
#pragma once

namespace platform {

// Keeps the library's module mapped until the process ends, whatever the
// host unloads.  Call it before the library starts its first thread: a host
// may unload the library without ending its threads, and a thread whose code
// is unmapped under it crashes the host.  Safe to call any number of times
// from any thread; after the first call it does nothing.  Never fails in a
// way the caller must handle: if the module cannot be kept, unloading stays
// as the host asks.
void KeepModuleLoaded();

}  // namespace platform
