#include "common/host/module.h"

#include <dlfcn.h>

#include "platform/os.h"

namespace tessaly::host {
namespace {

const void* instance = nullptr;

// Start-up hook: runs when the module is attached to a process (and for a
// program linking this code statically, at its start). Whatever links
// moduleInstance() links this hook with it.
__attribute__((constructor)) void attachModule() {
    Dl_info info{};
    if (dladdr(&instance, &info) != 0) instance = info.dli_fbase;
}

}  // namespace

const void* moduleInstance() { return instance; }

std::string moduleFile() { return instance != nullptr ? os::moduleFileName(instance) : std::string{}; }

}  // namespace tessaly::host
