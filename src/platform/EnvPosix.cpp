#include "platform/EnvPosix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/Exceptions.h"
#include "platform/ModulePath.h"
#include "platform/StaleFiles.h"

namespace sitedrop {
namespace posix {

void TWriteback::Written(int fd, uint64_t written) {
  if (written - from_ < hand_) return;
  // What lies more than kWritebackRange behind is waited for; with ranges of that size, the range before.
  const uint64_t behind = written > kWritebackRange ? written - kWritebackRange : 0;
  const uint64_t waitTo = written - from_ >= kWritebackRange ? from_ : std::max(wait_, behind);
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd, static_cast<off64_t>(from_), static_cast<off64_t>(written - from_), SYNC_FILE_RANGE_WRITE);
  if (waitTo > wait_) {
    ::sync_file_range(fd, static_cast<off64_t>(wait_), static_cast<off64_t>(waitTo - wait_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
#else
  (void)fd;
#endif
  wait_ = std::max(wait_, waitTo);
  from_ = written;
}

bool TDirFlushes::Flush(const std::string& dir, const std::function<bool()>& flush) {
  std::unique_lock lock(mutex_);
  TDir* found = nullptr;
  std::shared_ptr<TFlush> mine;
  try {
    found = &dirs_[dir];
    if (!found->Next) found->Next = std::make_shared<TFlush>();
  } catch (const std::bad_alloc&) {
    // No memory to share: this caller flushes alone.
    if (found && found->Callers == 0 && !found->Next) dirs_.erase(dir);
    lock.unlock();
    return flush();
  }
  TDir& entry = *found;
  ++entry.Callers;
  mine = entry.Next;
  while (!mine->Done) {
    if (entry.Running) {
      entry.Ended.wait(lock);
      continue;
    }
    // This caller starts the flush it shares with those that wait for it.
    entry.Running = mine;
    entry.Next.reset();
    lock.unlock();
    bool ok = false;
    try {
      ok = flush();
    } catch (...) {
    }
    lock.lock();
    mine->Ok = ok;
    mine->Done = true;
    entry.Running.reset();
    entry.Ended.notify_all();
  }
  const bool ok = mine->Ok;
  if (--entry.Callers == 0) dirs_.erase(dir);
  return ok;
}

}  // namespace posix

namespace {

using posix::TFd;
using posix::TStagingEnv;

TFileInfo InfoOf(const struct stat& st) {
  TFileInfo info;
  info.Volume = static_cast<uint64_t>(st.st_dev);
  info.Index = static_cast<uint64_t>(st.st_ino);
  info.Size = static_cast<int64_t>(st.st_size);
  info.ModifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

// The directory that holds the last name of a path in the system's form (slashes at its end name nothing).
std::string ParentOf(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  const size_t parentEnd = path.find_last_not_of('/', slash);
  return parentEnd == std::string::npos ? "/" : path.substr(0, parentEnd + 1);
}

class TPosixEnv : public TEnv, public TStagingEnv {
 public:
  // The client-path forms are the base's: the joined path.
  using TEnv::CreateDir;
  using TEnv::DirectoryExists;
  using TEnv::FileExists;
  using TEnv::NewStagedFile;
  using TEnv::RemoveDir;

  explicit TPosixEnv(TCallFilter* filter) : filter_(filter) {}

  // True when the filter fails this call; errno then holds its error.
  bool Fails(TEnvCall call) override {
    if (filter_ == nullptr) return false;
    const int error = filter_->Before(call);
    if (error == 0) return false;
    errno = error;
    return true;
  }

  bool FileExists(const std::string& path) override {
    struct stat st;
    return StatPath(path, st) && !S_ISDIR(st.st_mode);
  }

  bool DirectoryExists(const std::string& path) override {
    struct stat st;
    return StatPath(path, st) && S_ISDIR(st.st_mode);
  }

  bool CreateDir(const std::string& path, bool durable) override {
    const std::string p = SystemPath(path);
    if (p.empty() || Fails(TEnvCall::Mkdir) || ::mkdir(p.c_str(), 0777) != 0) return false;
    if (durable && !FlushDir(ParentOf(p))) {
      ::rmdir(p.c_str());  // only while empty: a file another upload placed there meanwhile keeps it
      throw EWriteError(messages::kWriteError);
    }
    return true;
  }

  bool RemoveDir(const std::string& path) override {
    const std::string p = SystemPath(path);
    return !p.empty() && !Fails(TEnvCall::Rmdir) && ::rmdir(p.c_str()) == 0;
  }

  bool TryReadFile(const std::string& path, std::string& bytes, TFileInfo* info) override {
    const std::string p = SystemPath(path);
    if (p.empty() || Fails(TEnvCall::Open)) return false;
    // O_NONBLOCK keeps a FIFO at the path from stalling the open; only regular files are read.
    TFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) return false;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string data;
    // One byte more than the size, so that a file read whole ends with a read of 0 without growing.
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    for (;;) {
      if (have == data.size()) data.resize(data.size() * 2);
      const ssize_t n = ::read(fd.Get(), data.data() + have, data.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    data.resize(have);
    bytes = std::move(data);
    if (info != nullptr) *info = InfoOf(st);
    return true;
  }

  bool FileInfo(const std::string& path, TFileInfo& info) override {
    struct stat st;
    if (!StatPath(path, st) || !S_ISREG(st.st_mode)) return false;
    info = InfoOf(st);
    return true;
  }

  TStagedFile NewStagedFile(const std::string& dir, const std::string& target, bool durable) override {
    TStagedFile file(NewPosixStagedFile(*this, dir, target, durable));
    const std::string systemDir = SystemPath(dir);
    sweeper_.Request(systemDir.empty() ? "." : systemDir);
    return file;
  }

  TStagedFile AdoptStagedFile(const std::string& existing, const TClientPath& dir, const TClientPath& target,
                              bool durable) override {
    return TStagedFile(AdoptPosixStagedFile(*this, existing, dir.Joined(), target.Joined(), durable));
  }

  std::string ModuleFileName() override { return SystemModuleFileName(); }

  bool WaitIdle(std::chrono::milliseconds timeout) override { return sweeper_.WaitIdle(timeout); }

  // Makes the entries of the directory at dir (in the system's form) durable. False when it cannot.
  // Uploads that place their files in one directory at once share its flushes (TDirFlushes).
  bool FlushDir(const std::string& dir) override {
    if (Fails(TEnvCall::DirFlush)) return false;
    return dirFlushes_.Flush(dir, [&] {
      TFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return fd.Get() >= 0 && ::fsync(fd.Get()) == 0;
    });
  }

 private:
  static bool StatPath(const std::string& path, struct stat& st) {
    const std::string p = SystemPath(path);
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
  }

  TCallFilter* const filter_;
  posix::TDirFlushes dirFlushes_;
  TStaleFileSweeper sweeper_{[](const std::string& dir) { SweepStaleFiles(dir); }};
};

}  // namespace

std::string SystemPath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

TEnv& DefaultEnv() {
  // An object rather than a pointer to one: an unloaded library takes it along instead of leaking it.
  static TPosixEnv env(nullptr);
  return env;
}

std::unique_ptr<TEnv> NewSystemEnv(TCallFilter& filter) { return std::make_unique<TPosixEnv>(&filter); }

std::string SystemHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

uint64_t ThisProcessId() { return static_cast<uint64_t>(::getpid()); }

bool ProcessRuns(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;  // no process of this system has it
  // A process of another user answers EPERM: it runs all the same.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int SweepStaleFiles(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return 0;
  const int fd = ::dirfd(stream);
  const std::string host = ThisHostName();
  const uint64_t pid = ThisProcessId();
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  int removed = 0;
  TTemporaryOwner owner;
  while (const struct dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (!ParseTemporaryName(name, owner)) continue;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t age = now - static_cast<int64_t>(st.st_mtime);
    if (IsStale(name, age, host, pid, ProcessRuns) && ::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

}  // namespace sitedrop