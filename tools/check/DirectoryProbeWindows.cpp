#include <windows.h>

#include <string>

#include "DirectoryProbe.h"

namespace sitedrop::check {

TDirectoryAccess DirectoryAccess(const std::string& dir) {
  std::string probe = dir;
  if (!probe.empty() && probe.back() != '\\' && probe.back() != '/') probe += '\\';
  probe +=
      ".sitedrop-check-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()) + ".tmp";
  // Removed by the system when the handle closes, also if this process dies first.
  const HANDLE file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_WRITE_PROTECT ? TDirectoryAccess::ReadOnlyFileSystem : TDirectoryAccess::Denied;
  }
  ::CloseHandle(file);
  return TDirectoryAccess::Writable;
}

std::string AbsolutePath(const std::string& path) {
  char buffer[MAX_PATH];
  const DWORD length = ::GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  if (length == 0 || length >= sizeof buffer) return path;
  return std::string(buffer, length);
}

}  // namespace sitedrop::check
