#include "platform/module.h"

namespace platform {

// The shared object is linked so that it is never unloaded (-z nodelete):
// nothing is left to do at run time.
void KeepModuleLoaded() {}

}  // namespace platform
