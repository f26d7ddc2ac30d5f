// The path of the library's own file, as the system tells it; the envs answer ModuleFileName with it.
#ifndef SITEDROP_PLATFORM_MODULEPATH_H
#define SITEDROP_PLATFORM_MODULEPATH_H

#include <string>

namespace sitedrop {

// The full path of the file that holds this code (the extension library, not the server that loaded it),
// in the system's own form: on POSIX its slashes are reported as backslashes, so that the directory ends
// at the last backslash as on Windows. Empty when the system cannot tell. Each system's source file
// defines it. Thread-safe.
std::string SystemModuleFileName();

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_MODULEPATH_H
