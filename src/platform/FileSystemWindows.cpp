#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/WindowsNames.h"

namespace sitedrop {
namespace {

// Closes a handle on every path out of a scope.
class THandle {
 public:
  explicit THandle(HANDLE handle) : handle_(handle) {}
  ~THandle() {
    if (Valid()) ::CloseHandle(handle_);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

const intptr_t kClosed = -1;  // INVALID_HANDLE_VALUE as a number

DWORD Attributes(const std::string& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesA(path.c_str());
}

}  // namespace

std::string SystemPath(const std::string& path) { return path; }

// A name that the system would take for another (a device, or a name it cuts) names no file of ours.
bool FileExists(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         WindowsKeepsFileName(LastPathComponent(path));
}

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDir(const std::string& path) { return !path.empty() && ::CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool TryReadFile(const std::string& path, std::string& bytes) {
  if (path.empty()) return false;
  // Others may read at the same time but not write: a file held open for writing cannot be opened.
  THandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
  if (!file.Valid()) return false;
  // Only files on disk are read: a device (CON, NUL) or a pipe is no template.
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0) return false;
  std::string data;
  data.resize(static_cast<size_t>(size.QuadPart));
  size_t have = 0;
  for (;;) {
    if (have == data.size()) data.resize(std::max<size_t>(4096, data.size() * 2));
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - have, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.Get(), data.data() + have, want, &got, nullptr)) return false;
    if (got == 0) break;
    have += got;
  }
  data.resize(have);
  bytes = std::move(data);
  return true;
}

std::string ReadFileBytes(const std::string& path) {
  std::string bytes;
  if (!TryReadFile(path, bytes)) throw EFOpenError(messages::CannotOpenFile(path));
  return bytes;
}

TStagedFile::TStagedFile(const std::string& dir, const std::string& target) : target_(target) {
  // Nothing is written under a name the system would store elsewhere: a.php. would become a.php, and
  // nul.txt would send the bytes to a device while the upload was reported stored.
  if (!WindowsKeepsFileName(LastPathComponent(target_))) throw EFCreateError(messages::CannotCreateFile(target_));
  std::string base = dir;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = base + TStagedFile::TemporaryName();
    // CREATE_NEW never opens an existing file; no other handle may share the file while it is written.
    const HANDLE file =
        ::CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      tempPath_ = candidate;
      handle_ = reinterpret_cast<intptr_t>(file);
      return;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  throw EFCreateError(messages::CannotCreateFile(target_));
}

TStagedFile::~TStagedFile() { Discard(); }

void TStagedFile::Discard() noexcept {
  if (handle_ != kClosed) {
    ::CloseHandle(AsHandle(handle_));
    handle_ = kClosed;
  }
  if (!tempPath_.empty()) {
    ::DeleteFileA(tempPath_.c_str());
    tempPath_.clear();
  }
}

void TStagedFile::Write(const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), p, want, &written, nullptr) || written == 0) {
      Discard();
      throw EWriteError(messages::kWriteError);
    }
    p += written;
    count -= written;
  }
}

TStagedFile::TPlaceResult TStagedFile::Place(bool replace) {
  // The bytes reach the disk before the name does, so a crash never leaves a short file under the name.
  const HANDLE file = AsHandle(handle_);
  handle_ = kClosed;
  const bool flushed = ::FlushFileBuffers(file) != 0;
  const bool closed = ::CloseHandle(file) != 0;
  if (!flushed || !closed) {
    Discard();
    throw EWriteError(messages::kWriteError);
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything stands at the target, so a file that
  // appeared after the overwrite test is never replaced.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (::MoveFileExA(tempPath_.c_str(), target_.c_str(), flags)) {
    tempPath_.clear();
    return TPlaceResult::Placed;
  }
  const DWORD error = ::GetLastError();
  Discard();
  if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) && !DirectoryExists(target_)) {
    return TPlaceResult::TargetExists;
  }
  throw EFCreateError(messages::CannotCreateFile(target_));
}

}  // namespace sitedrop
