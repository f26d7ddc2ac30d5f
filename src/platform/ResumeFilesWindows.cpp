/*
 * Implements the resumable upload files and their directory helpers on Win32 handles. Open checks
 * what it opened and hands the handle to an object that closes it, which also ends a lock taken
 * through it. The handle has a single file pointer that appending, reading and truncating all
 * move, so each of them seeks first and none relies on where the last one stopped. Failed writes,
 * flushes and cuts throw, while the other file operations report failure in their result.
 */
#include <windows.h>
// <bcrypt.h> needs the types of <windows.h> first.
#include <bcrypt.h>

#include <algorithm>

#include "platform/Exceptions.h"
#include "platform/ResumeFiles.h"

namespace sitedrop {
namespace {

// The locked byte: far beyond the few bytes of any file that is locked. Windows' locks are mandatory, and
// one beyond the end of the data never stops a read or a write of it.
constexpr DWORD kLockOffsetHigh = 0x100;  // 2^40

// A file index is unique only within its volume, so the serial number is compared too. Both
// handles must be open while the data is fetched, since the index of a deleted file may be given
// to a new one.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

class TWindowsResumeFile : public TResumeFile {
 public:
  explicit TWindowsResumeFile(HANDLE file) : file_(file) {}
  ~TWindowsResumeFile() override { ::CloseHandle(file_); }
  TWindowsResumeFile(const TWindowsResumeFile&) = delete;
  TWindowsResumeFile& operator=(const TWindowsResumeFile&) = delete;

  int64_t Size() override {
    LARGE_INTEGER size;
    return ::GetFileSizeEx(file_, &size) ? static_cast<int64_t>(size.QuadPart) : -1;
  }

  void Append(const void* data, size_t count) override {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(file_, zero, nullptr, FILE_END)) throw EWriteError(messages::kWriteError);
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
      // WriteFile takes a 32-bit count, so larger data goes in pieces: 3 GiB is written as three
      // of 1 GiB. If a later piece fails, the earlier ones stay in the file.
      const DWORD want = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
      DWORD written = 0;
      // A write that succeeds with zero bytes counts as a failure too, or the loop would never
      // end.
      if (!::WriteFile(file_, p, want, &written, nullptr) || written == 0) throw EWriteError(messages::kWriteError);
      p += written;
      count -= written;
    }
  }

  void SetFlushAhead(bool /*on*/) override {}

  void Sync() override {
    if (!::FlushFileBuffers(file_)) throw EWriteError(messages::kWriteError);
  }

  void Truncate(int64_t size) override {
    LARGE_INTEGER at;
    at.QuadPart = size;
    // SetEndOfFile cuts at the file pointer, so the seek must come first. A size beyond the
    // present end lengthens the file.
    if (!::SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file_)) {
      throw EWriteError(messages::kWriteError);
    }
  }

  bool ReadAll(std::string& bytes) override {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN)) return false;
    // The content is gathered here and moved to bytes only once the end is reached, so a read that
    // fails midway leaves the caller's text alone.
    std::string data;
    char buffer[4096];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(file_, buffer, sizeof buffer, &got, nullptr)) return false;
      if (got == 0) break;
      data.append(buffer, got);
    }
    bytes = std::move(data);
    return true;
  }

  bool TryLock() override {
    // This structure only carries the lock's offset; the handle was not opened for overlapped
    // work, so the call completes before it returns.
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
  }

  int64_t ModifiedTime() override {
    FILETIME written{};
    if (!::GetFileTime(file_, nullptr, nullptr, &written)) return 0;
    const uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    // For example, 116444736000000000 ticks are 11644473600 seconds, which gives 0, the start of
    // 1970.
    return static_cast<int64_t>(ticks / 10000000) - 11644473600;  // 100 ns ticks since 1601
  }

  bool MakePlaceable() override { return true; }

  bool SameFileAs(const std::string& path) override {
    // Opened for no access: it neither waits for nor blocks anyone. A file whose removal is pending cannot
    // be opened at all, and counts as gone.
    HANDLE there = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (there == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const bool same =
        ::GetFileInformationByHandle(file_, &a) && ::GetFileInformationByHandle(there, &b) && SameFile(a, b);
    ::CloseHandle(there);
    return same;
  }

 private:
  const HANDLE file_;
};

}  // namespace

std::unique_ptr<TResumeFile> TResumeFile::Open(const std::string& path, TOpen mode) {
  if (path.empty()) return nullptr;
  HANDLE file =
      ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, mode == TOpen::CreateNew ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION data{};
  // CreateFileA also opens devices and pipes, such as NUL, so the type is asked of the handle
  // itself.
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<TWindowsResumeFile>(file);
}

void SystemRandomBytes(void* data, size_t count) {
  PUCHAR p = static_cast<PUCHAR>(data);
  while (count > 0) {
    // The length parameter is a ULONG, so the buffer is filled in pieces of at most 1 MiB; a count
    // of 0 asks for nothing.
    const ULONG n = static_cast<ULONG>(std::min<size_t>(count, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw Exception("BCryptGenRandom failed");
    }
    p += n;
    count -= n;
  }
}

bool RemoveFile(const std::string& path) { return !path.empty() && ::DeleteFileA(path.c_str()) != 0; }

bool MoveReplacing(const std::string& from, const std::string& to) {
  // Copying is not allowed for, so a move to another volume fails. Write-through makes the call
  // return only once the move has reached the disk.
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool SyncDirectory(const std::string& /*dir*/) { return true; }

std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::string pattern = dir;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  // The search call has already delivered the first entry, so it is handled before the next is
  // asked for.
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return names;
}

}  // namespace sitedrop
