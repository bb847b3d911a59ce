// The loaded module's own identity, stored by its start-up hook when the
// module is attached to the host process. The hook sits beside the
// dispatcher (dispatch.cpp), which every module links.
#pragma once

#include <string>

namespace tessaly::host {

// The module's load address (its instance, one per loaded module); null
// before the start-up hook has run.
const void* moduleInstance();

// Full path of the module's file; the Information panel and the help
// launcher find the module's folder through it. Empty when unknown.
std::string moduleFile();

}  // namespace tessaly::host
