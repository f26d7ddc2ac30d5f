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

#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "platform/ModulePath.h"
#include "platform/StaleFiles.h"

namespace sitedrop {
namespace {

// Closes a descriptor on every path out of a scope.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Writeback of a large file is started every this many bytes, and the range before the last one is waited
// for, so that at most two such ranges are dirty when the bytes are flushed at the end.
constexpr uint64_t kWritebackRange = 8u << 20;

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

// The name by which an unnamed file's descriptor can be linked without privileges.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Unnamed files can only be named through /proc; without it they are never made.
bool CanLinkUnnamedFiles() {
#ifdef O_TMPFILE
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
#else
  return false;
#endif
}

// Whether a failed link or rename may succeed when tried again. GlusterFS answers ENOTCONN or ESTALE to a
// rename onto a name that other clients rename onto at the same moment, with every brick up; EAGAIN is
// the answer of file systems that are briefly busy.
bool Transient(int error) { return error == ENOTCONN || error == ESTALE || error == EAGAIN; }

// Runs call (one link or rename: true when done, errno set otherwise) until it is done, fails otherwise
// than transiently, or was made kPlaceAttempts times, waiting a little longer after each transient
// failure. transient tells whether a try failed transiently: on a network file system such a try may
// have been done all the same, its answer lost, and the caller reads a later failure in that light.
// errno holds the last failure's error when it returns false.
template <class TCall>
bool TryPlacing(TCall call, bool& transient) {
  transient = false;
  for (int attempt = 1;; ++attempt) {
    if (call()) return true;
    const int error = errno;
    if (!Transient(error) || attempt == kPlaceAttempts) {
      errno = error;
      return false;
    }
    transient = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 << (attempt - 1)));
  }
}

// Whether path names the very file that st describes (another name of it).
bool IsSameFile(const struct stat& st, const std::string& path) {
  struct stat other;
  return ::lstat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class TPosixEnv;

class TPosixStagedFile : public TStagedFile::TImpl {
 public:
  TPosixStagedFile(TPosixEnv& env, const std::string& dir, const std::string& target, bool durable);
  // The complete file at existing (system form), placed by its name.
  TPosixStagedFile(TPosixEnv& env, const std::string& existing, const std::string& dir, const std::string& target,
                   bool durable);
  ~TPosixStagedFile() override { Discard(); }
  TPosixStagedFile(const TPosixStagedFile&) = delete;
  TPosixStagedFile& operator=(const TPosixStagedFile&) = delete;

  void Write(const void* data, size_t count) override;
  TStagedFile::TPlaceResult Place(bool replace) override;

 private:
  bool CreateUnnamed();
  bool CreateNamed();
  void StartWriteback();
  bool LinkUnnamed(const std::string& path);
  TStagedFile::TPlaceResult PlaceUnnamed(bool replace);
  TStagedFile::TPlaceResult PlaceNamed(bool replace);
  TStagedFile::TPlaceResult FlushDirectory(bool replace);
  [[noreturn]] void FailWrite();
  [[noreturn]] void FailCreate();
  void Discard() noexcept;

  TPosixEnv& env_;
  std::string dir_;     // system form; "." for the current directory
  std::string target_;  // system form
  bool durable_;
  int fd_ = -1;
  std::string tempPath_;    // the temporary name while the file has one
  bool done_ = false;       // placed, or failed and discarded
  bool remadeDir_ = false;  // the directory was made again once (LinkUnnamed)
  uint64_t written_ = 0;
  uint64_t writebackFrom_ = 0;  // start of the range not yet handed to writeback
  uint64_t waitFrom_ = 0;       // start of the range handed to writeback and not yet waited for
};

class TPosixEnv : public TEnv {
 public:
  // The client-path forms are the base's: the joined path.
  using TEnv::CreateDir;
  using TEnv::DirectoryExists;
  using TEnv::FileExists;
  using TEnv::NewStagedFile;
  using TEnv::RemoveDir;

  explicit TPosixEnv(TCallFilter* filter) : filter_(filter) {}

  // True when the filter fails this call; errno then holds its error.
  bool Fails(TEnvCall call) {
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
    TStagedFile file(std::make_unique<TPosixStagedFile>(*this, dir, target, durable));
    const std::string systemDir = SystemPath(dir);
    sweeper_.Request(systemDir.empty() ? "." : systemDir);
    return file;
  }

  TStagedFile AdoptStagedFile(const std::string& existing, const TClientPath& dir, const TClientPath& target,
                              bool durable) override {
    return TStagedFile(std::make_unique<TPosixStagedFile>(*this, existing, dir.Joined(), target.Joined(), durable));
  }

  std::string ModuleFileName() override { return SystemModuleFileName(); }

  // Makes the entries of the directory at dir (in the system's form) durable. False when it cannot.
  bool FlushDir(const std::string& dir) {
    if (Fails(TEnvCall::DirFlush)) return false;
    TFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Get() >= 0 && ::fsync(fd.Get()) == 0;
  }

 private:
  static bool StatPath(const std::string& path, struct stat& st) {
    const std::string p = SystemPath(path);
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
  }

  TCallFilter* const filter_;
  TStaleFileSweeper sweeper_{[](const std::string& dir) { SweepStaleFiles(dir); }};
};

TPosixStagedFile::TPosixStagedFile(TPosixEnv& env, const std::string& dir, const std::string& target, bool durable)
    : env_(env), dir_(SystemPath(dir)), target_(SystemPath(target)), durable_(durable) {
  if (dir_.empty()) dir_ = ".";
  if (!CreateUnnamed() && !CreateNamed()) FailCreate();
}

TPosixStagedFile::TPosixStagedFile(TPosixEnv& env, const std::string& existing, const std::string& dir,
                                   const std::string& target, bool durable)
    : env_(env), dir_(SystemPath(dir)), target_(SystemPath(target)), durable_(durable) {
  if (dir_.empty()) dir_ = ".";
  const std::string path = SystemPath(existing);
  // Read-only is enough to flush its bytes; the descriptor is only for that.
  if (!env_.Fails(TEnvCall::Open)) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    done_ = true;
    throw EFCreateError(messages::CannotCreateFile(target_));
  }
  tempPath_ = path;
}

// An unnamed file in the target directory: a process killed while writing it leaves nothing behind, and
// making it takes no lock on the directory's entries. False when the file system or the kernel has none
// (EOPNOTSUPP; EISDIR or EINVAL from kernels that do not know the flag): the named file is made then.
// Every other failure (a missing directory, no access) is final and throws.
bool TPosixStagedFile::CreateUnnamed() {
#ifdef O_TMPFILE
  if (!CanLinkUnnamedFiles()) return false;
  if (!env_.Fails(TEnvCall::Create)) {
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return true;
  }
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
  FailCreate();
#else
  return false;
#endif
}

bool TPosixStagedFile::CreateNamed() {
  const std::string base = dir_.back() == '/' ? dir_ : dir_ + '/';
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = base + TStagedFile::TemporaryName();
    if (!env_.Fails(TEnvCall::Create)) {
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        tempPath_ = candidate;
        return true;
      }
    }
    if (errno != EEXIST && errno != EINTR) break;
  }
  return false;
}

void TPosixStagedFile::FailWrite() {
  Discard();
  throw EWriteError(messages::kWriteError);
}

void TPosixStagedFile::FailCreate() {
  Discard();
  throw EFCreateError(messages::CannotCreateFile(target_));
}

void TPosixStagedFile::Discard() noexcept {
  done_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

void TPosixStagedFile::Write(const void* data, size_t count) {
  if (done_) throw EWriteError(messages::kWriteError);
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    if (env_.Fails(TEnvCall::Write)) FailWrite();
    const ssize_t n = ::write(fd_, p, std::min<size_t>(count, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailWrite();
    p += n;
    count -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  if (durable_ && written_ - writebackFrom_ >= kWritebackRange) StartWriteback();
}

// Hands the bytes written since the last call to writeback, then waits for the range handed over the
// time before. The final flush then finds little left, and the dirty pages of one upload stay bounded.
// Only a hint: a failure here shows when the bytes are flushed.
void TPosixStagedFile::StartWriteback() {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd_, static_cast<off64_t>(writebackFrom_), static_cast<off64_t>(written_ - writebackFrom_),
                    SYNC_FILE_RANGE_WRITE);
  if (writebackFrom_ > waitFrom_) {
    ::sync_file_range(fd_, static_cast<off64_t>(waitFrom_), static_cast<off64_t>(writebackFrom_ - waitFrom_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  waitFrom_ = writebackFrom_;
  writebackFrom_ = written_;
#endif
}

TStagedFile::TPlaceResult TPosixStagedFile::Place(bool replace) {
  if (done_) throw EWriteError(messages::kWriteError);
  // The bytes reach the disk before the name does, so a crash never leaves a short file under the name.
  if (durable_ && (env_.Fails(TEnvCall::Flush) || ::fdatasync(fd_) != 0)) FailWrite();
  return tempPath_.empty() ? PlaceUnnamed(replace) : PlaceNamed(replace);
}

// Gives the unnamed file the name path in its directory. False, with errno telling why, when it cannot.
//
// An unnamed file leaves its directory looking empty, so an upload that made the directory and was then
// refused may have removed it again meanwhile (it removes only an empty one). The link then fails with
// ENOENT: the directory is made once more, one level as the upload made it and flushed as it would have
// been, and the link tried again; an unnamed file can be linked into any directory of its file system.
// Throws EWriteError when the directory made again cannot be made durable (it is removed again then).
bool TPosixStagedFile::LinkUnnamed(const std::string& path) {
  const std::string source = ProcFdPath(fd_);
  const auto link = [&] {
    bool transient = false;
    if (TryPlacing(
            [&] {
              return !env_.Fails(TEnvCall::Link) &&
                     ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
            },
            transient)) {
      return true;
    }
    // A try whose answer was lost may have given the name: then it names this very file.
    const int error = errno;
    struct stat own;
    if (error == EEXIST && transient && ::fstat(fd_, &own) == 0 && IsSameFile(own, path)) return true;
    errno = error;
    return false;
  };
  if (link()) return true;
  if (errno != ENOENT || remadeDir_) return false;
  remadeDir_ = true;
  try {
    // Another upload may have made it again first.
    if (!env_.CreateDir(dir_, durable_) && errno != EEXIST) return false;
  } catch (...) {
    Discard();
    throw;
  }
  return link();
}

TStagedFile::TPlaceResult TPosixStagedFile::PlaceUnnamed(bool replace) {
  if (!replace) {
    // linkat never replaces: it fails with EEXIST when anything stands at the target.
    if (!LinkUnnamed(target_)) {
      const int error = errno;
      Discard();
      if (error == EEXIST && !env_.DirectoryExists(target_)) return TStagedFile::TPlaceResult::TargetExists;
      throw EFCreateError(messages::CannotCreateFile(target_));
    }
    ::close(fd_);  // the bytes are on disk or, when not durable, left to the system's writeback
    fd_ = -1;
    return FlushDirectory(false);
  }
  // A rename replaces in one step, but needs a name to move: the file gets one only now, when it is
  // complete, so that a kill before this point leaves nothing.
  const std::string base = dir_.back() == '/' ? dir_ : dir_ + '/';
  for (int attempt = 0; attempt < 16 && tempPath_.empty(); ++attempt) {
    const std::string candidate = base + TStagedFile::TemporaryName();
    if (!LinkUnnamed(candidate)) {
      if (errno == EEXIST || errno == EINTR) continue;
      break;
    }
    tempPath_ = candidate;
  }
  if (tempPath_.empty()) FailCreate();
  ::close(fd_);
  fd_ = -1;
  return PlaceNamed(true);
}

TStagedFile::TPlaceResult TPosixStagedFile::PlaceNamed(bool replace) {
  if (fd_ >= 0) {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) FailWrite();
  }
  bool transient = false;
  if (replace) {
    const bool renamed = TryPlacing(
        [&] { return !env_.Fails(TEnvCall::Rename) && ::rename(tempPath_.c_str(), target_.c_str()) == 0; }, transient);
    // A try whose answer was lost may have moved the file: its temporary name is gone then, and only this
    // file had it.
    if (!renamed && !(errno == ENOENT && transient && !Exists(tempPath_) && Exists(target_))) FailCreate();
    tempPath_.clear();
    return FlushDirectory(true);
  }
  struct stat own;
  const bool haveOwn = ::lstat(tempPath_.c_str(), &own) == 0;
  // link never replaces: it fails with EEXIST when anything stands at the target.
  bool linked = TryPlacing(
      [&] { return !env_.Fails(TEnvCall::Link) && ::link(tempPath_.c_str(), target_.c_str()) == 0; }, transient);
  int error = linked ? 0 : errno;
  // A try whose answer was lost may have given the name: then it names this very file.
  if (!linked && error == EEXIST && transient && haveOwn && IsSameFile(own, target_)) {
    linked = true;
    error = 0;
  }
#ifdef RENAME_NOREPLACE
  if (!linked && (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK)) {
    // File systems without hard links may still rename without replacing.
    linked = TryPlacing(
        [&] {
          return !env_.Fails(TEnvCall::Rename) &&
                 ::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0;
        },
        transient);
    error = linked ? 0 : errno;
    if (linked) tempPath_.clear();
  }
#endif
  Discard();
  if (linked) return FlushDirectory(false);
  if (error == EEXIST && !env_.DirectoryExists(target_)) return TStagedFile::TPlaceResult::TargetExists;
  throw EFCreateError(messages::CannotCreateFile(target_));
}

// The name reaches the disk too, so that a success survives a power cut. When it cannot, a file that took
// a new name is removed again (nothing is reported stored); one that replaced another stays, as the old
// one is gone either way.
TStagedFile::TPlaceResult TPosixStagedFile::FlushDirectory(bool replaced) {
  done_ = true;
  if (!durable_) return TStagedFile::TPlaceResult::Placed;
  if (env_.FlushDir(dir_)) return TStagedFile::TPlaceResult::Placed;
  if (!replaced) ::unlink(target_.c_str());
  throw EWriteError(messages::kWriteError);
}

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
