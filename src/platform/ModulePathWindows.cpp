#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/ModulePath.h"

namespace sitedrop {

// The module handle is taken from an address inside this function, so the answer is the file this code
// was linked into (the extension DLL), not the server's executable.
std::string SystemModuleFileName() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&SystemModuleFileName), &module)) {
    return std::string();
  }
  char path[260];
  const DWORD length = ::GetModuleFileNameA(module, path, sizeof path);
  // A path that does not fit is reported cut, with or without its zero byte depending on the version.
  const char* const end = std::find(path, path + std::min<DWORD>(length, sizeof path), '\0');
  return std::string(static_cast<const char*>(path), end);
}

}  // namespace sitedrop
