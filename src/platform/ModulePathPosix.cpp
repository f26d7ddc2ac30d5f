#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "platform/ModulePath.h"

namespace sitedrop {

// Defined here so that its address lies inside whichever file this code was linked into.
std::string SystemModuleFileName() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&SystemModuleFileName), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  std::string path = info.dli_fname;
  // dladdr reports the name the loader was given; a relative one is made absolute.
  if (!path.empty() && path.front() != '/') {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  }
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace sitedrop
