// The path of the library's own file.
#ifndef SITEDROP_PLATFORM_MODULEPATH_H
#define SITEDROP_PLATFORM_MODULEPATH_H

#include <string>

namespace sitedrop {

// The full path of the file that holds this code (the extension library, not the server that loaded it),
// in the system's own form: on POSIX its slashes are reported as backslashes, so that the directory ends
// at the last backslash as on Windows. Empty when the system cannot tell.
//
// When SetModuleFileNameOverride has been given a non-empty path, that path is answered instead.
// Thread-safe.
std::string ModuleFileName();

// The system's own answer, without the override; each system's source file defines it.
std::string SystemModuleFileName();

// Lets tests make the settings step look for its file elsewhere; the empty text restores the real path.
// Thread-safe, but meant to be set before the requests that use it.
void SetModuleFileNameOverride(const std::string& path);

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_MODULEPATH_H
