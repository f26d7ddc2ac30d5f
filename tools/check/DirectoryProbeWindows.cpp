/*
 * Answers the directory questions by opening handles: a short-lived file shows whether a directory
 * can be written, and the volume serial numbers of two directories show whether they share a file
 * system. A handle that was opened is closed before its function returns.
 */
#include <windows.h>

#include <string>

#include "DirectoryProbe.h"

namespace sitedrop::check {

TDirectoryAccess DirectoryAccess(const std::string& dir) {
  std::string probe = dir;
  // Without the separator the probe would be made beside the directory, under a name that starts
  // with the directory's own.
  if (!probe.empty() && probe.back() != '\\' && probe.back() != '/') probe += '\\';
  // Process id and tick count keep two runs from choosing the same name. CREATE_NEW fails on a
  // name that exists, so no present file is overwritten.
  probe +=
      ".sitedrop-check-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()) + ".tmp";
  // Removed by the system when the handle closes, also if this process dies first.
  const HANDLE file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // The error code is read straight after the failed call, before another system call can
    // replace it. A cause other than write protection counts as Denied.
    return ::GetLastError() == ERROR_WRITE_PROTECT ? TDirectoryAccess::ReadOnlyFileSystem : TDirectoryAccess::Denied;
  }
  ::CloseHandle(file);
  return TDirectoryAccess::Writable;
}

namespace {

std::optional<DWORD> VolumeSerial(const std::string& dir) {
  // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS; no access right is needed for its information.
  const HANDLE handle = ::CreateFileA(dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = ::GetFileInformationByHandle(handle, &information) != 0;
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  return information.dwVolumeSerialNumber;
}

}  // namespace

std::optional<bool> SameFileSystem(const std::string& a, const std::string& b) {
  const std::optional<DWORD> first = VolumeSerial(a), second = VolumeSerial(b);
  if (!first || !second) return std::nullopt;
  return *first == *second;
}

std::string AbsolutePath(const std::string& path) {
  char buffer[MAX_PATH];
  const DWORD length = ::GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  // When the buffer is too small, the call returns the size it needs instead of the length
  // written. A result of the buffer's size or more therefore means there is no usable text, and 0
  // means failure; both give the path back unchanged.
  if (length == 0 || length >= sizeof buffer) return path;
  return std::string(buffer, length);
}

}  // namespace sitedrop::check
