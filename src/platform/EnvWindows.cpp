#include "platform/EnvWindows.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/CodePages.h"
#include "platform/Exceptions.h"
#include "platform/ModulePath.h"
#include "platform/StaleFiles.h"
#include "platform/WindowsNames.h"

namespace sitedrop {

namespace windows {

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace windows

namespace {

using windows::AdoptWindowsStagedFile;
using windows::IsDirectory;
using windows::NewWindowsStagedFile;
using windows::TStagingEnv;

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

DWORD Attributes(const std::string& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesA(path.c_str());
}

// The wide form of a path below a settings root: the root in the ANSI code page, as the A functions would
// read it, the client's tail in UTF-8, joined in UTF-16.
std::wstring WidePath(const TClientPath& path) { return WideFromAnsi(path.Root) + WideFromUtf8(path.Tail); }

DWORD Attributes(const TClientPath& path) {
  const std::wstring wide = WidePath(path);
  return wide.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide.c_str());
}

// Whether the system keeps the last name of a client path. It is the tail's (the upload's tails hold a
// backslash), but a root without a separator at its end would lend its last name's start.
bool KeepsLastName(const TClientPath& path) {
  return WindowsKeepsUtf8FileName(LastPathComponent(AnsiToUtf8(path.Root) + path.Tail));
}

TFileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& data) {
  TFileInfo info;
  info.Volume = data.dwVolumeSerialNumber;
  info.Index = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info.Size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  const uint64_t ticks =
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  info.ModifiedNanos = static_cast<int64_t>(ticks) * 100;  // 100 ns ticks since 1601
  return info;
}

// Only files on disk count: a device (CON, NUL) or a pipe is no file of ours.
bool InfoOfOpenFile(HANDLE file, TFileInfo& info) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  info = InfoOf(data);
  return true;
}

class TWindowsEnv : public TEnv, public TStagingEnv {
 public:
  explicit TWindowsEnv(TCallFilter* filter) : filter_(filter) {}

  // True when the filter fails this call; GetLastError then answers its error.
  bool Fails(TEnvCall call) override {
    if (filter_ == nullptr) return false;
    const int error = filter_->Before(call);
    if (error == 0) return false;
    ::SetLastError(static_cast<DWORD>(error));
    return true;
  }

  // A name that the system would take for another (a device, or a name it cuts) names no file of ours.
  bool FileExists(const std::string& path) override {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           WindowsKeepsFileName(LastPathComponent(path));
  }

  bool DirectoryExists(const std::string& path) override {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  // No flush for durable: Windows offers none for a directory's entries.
  bool CreateDir(const std::string& path, bool /*durable*/) override {
    return !path.empty() && !Fails(TEnvCall::Mkdir) && ::CreateDirectoryA(path.c_str(), nullptr) != 0;
  }

  bool RemoveDir(const std::string& path) override {
    return !path.empty() && !Fails(TEnvCall::Rmdir) && ::RemoveDirectoryA(path.c_str()) != 0;
  }

  bool TryReadFile(const std::string& path, std::string& bytes, TFileInfo* info) override {
    if (path.empty() || Fails(TEnvCall::Open)) return false;
    // Others may read at the same time but not write: a file held open for writing cannot be opened.
    THandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return false;
    TFileInfo opened;
    if (!InfoOfOpenFile(file.Get(), opened) || opened.Size < 0) return false;
    std::string data;
    // One byte more than the size, so that a file read whole ends with a read of 0 without growing.
    data.resize(static_cast<size_t>(opened.Size) + 1);
    size_t have = 0;
    for (;;) {
      if (have == data.size()) data.resize(data.size() * 2);
      const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - have, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(file.Get(), data.data() + have, want, &got, nullptr)) return false;
      if (got == 0) break;
      have += got;
    }
    data.resize(have);
    bytes = std::move(data);
    if (info != nullptr) *info = opened;
    return true;
  }

  bool FileInfo(const std::string& path, TFileInfo& info) override {
    if (path.empty()) return false;
    // Opened for no access at all: it neither waits for nor blocks anyone else's handle.
    THandle file(::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.Valid() && InfoOfOpenFile(file.Get(), info);
  }

  TStagedFile NewStagedFile(const std::string& dir, const std::string& target, bool durable) override {
    return TStagedFile(NewWindowsStagedFile(*this, WideFromAnsi(dir), WideFromAnsi(target), target,
                                            WindowsKeepsFileName(LastPathComponent(target)), durable));
  }

  // The client's names go to the wide functions with their true characters: through the A functions they
  // would be read in the ANSI code page, and a name sent in UTF-8 would be stored as its bytes' letters.
  bool FileExists(const TClientPath& path) override {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && KeepsLastName(path);
  }

  bool DirectoryExists(const TClientPath& path) override {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  bool CreateDir(const TClientPath& path, bool /*durable*/) override {
    const std::wstring wide = WidePath(path);
    return !wide.empty() && !Fails(TEnvCall::Mkdir) && ::CreateDirectoryW(wide.c_str(), nullptr) != 0;
  }

  bool RemoveDir(const TClientPath& path) override {
    const std::wstring wide = WidePath(path);
    return !wide.empty() && !Fails(TEnvCall::Rmdir) && ::RemoveDirectoryW(wide.c_str()) != 0;
  }

  TStagedFile NewStagedFile(const TClientPath& dir, const TClientPath& target, bool durable) override {
    return TStagedFile(
        NewWindowsStagedFile(*this, WidePath(dir), WidePath(target), target.Joined(), KeepsLastName(target), durable));
  }

  TStagedFile AdoptStagedFile(const std::string& existing, const TClientPath& /*dir*/, const TClientPath& target,
                              bool durable) override {
    return TStagedFile(AdoptWindowsStagedFile(*this, WideFromAnsi(existing), WidePath(target), target.Joined(),
                                              KeepsLastName(target), durable));
  }

  std::string ModuleFileName() override { return SystemModuleFileName(); }

  bool WaitIdle(std::chrono::milliseconds timeout) override { return sweeper_.WaitIdle(timeout); }

  void Placed(const std::wstring& dir) override { sweeper_.Request(Utf8FromWide(dir)); }

 private:
  TCallFilter* const filter_;
  TStaleFileSweeper sweeper_{[](const std::string& dir) { SweepStaleFiles(dir); }};
};

}  // namespace

std::string SystemPath(const std::string& path) { return path; }

TEnv& DefaultEnv() {
  // An object rather than a pointer to one: an unloaded library takes it along instead of leaking it.
  static TWindowsEnv env(nullptr);
  return env;
}

std::unique_ptr<TEnv> NewSystemEnv(TCallFilter& filter) { return std::make_unique<TWindowsEnv>(&filter); }

std::string SystemHostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!::GetComputerNameA(name, &size)) return std::string();
  return std::string(name, size);
}

uint64_t ThisProcessId() { return ::GetCurrentProcessId(); }

bool ProcessRuns(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFull) return false;
  THandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.Valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process: gone
  DWORD code = 0;
  return !::GetExitCodeProcess(process.Get(), &code) || code == STILL_ACTIVE;
}

// dir is the wide directory path in UTF-8, as NewStagedFile asks for it.
int SweepStaleFiles(const std::string& dir) {
  std::wstring base = WideFromUtf8(dir);
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW((base + L".sitedrop-*.tmp").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  FILETIME nowTime;
  ::GetSystemTimeAsFileTime(&nowTime);
  const auto seconds = [](const FILETIME& t) {
    return static_cast<int64_t>(((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000000u);
  };
  const int64_t now = seconds(nowTime);
  const std::string host = ThisHostName();
  const uint64_t pid = ThisProcessId();
  int removed = 0;
  do {
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    const std::string name = Utf8FromWide(data.cFileName);
    if (IsStale(name, now - seconds(data.ftLastWriteTime), host, pid, ProcessRuns) &&
        ::DeleteFileW((base + data.cFileName).c_str())) {
      ++removed;
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return removed;
}

}  // namespace sitedrop