// The staged file on POSIX: an unnamed file (O_TMPFILE) linked at its name once complete where the file
// system has them, else a named temporary file renamed (or linked, when nothing may be replaced).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/EnvPosix.h"
#include "platform/Exceptions.h"

namespace sitedrop::posix {
namespace {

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

// Gives a fresh temporary name in dir (system form) to make, which makes it (true) or fails with errno set;
// a name already taken (EEXIST) or an interrupted call draws another, up to 16 names. Returns the name
// made, or nothing, errno telling why.
template <class TMake>
std::string WithTemporaryName(const std::string& dir, TMake make) {
  const std::string base = dir.back() == '/' ? dir : dir + '/';
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = base + TStagedFile::TemporaryName();
    if (make(candidate)) return candidate;
    if (errno != EEXIST && errno != EINTR) break;
  }
  return std::string();
}

// Whether path names the very file that st describes (another name of it).
bool IsSameFile(const struct stat& st, const std::string& path) {
  struct stat other;
  return ::lstat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// The file's writes start on multiples of this many bytes once it is past its first ones (Write).
constexpr size_t kWriteAlign = 64 * 1024;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class TPosixStagedFile : public TStagedFile::TImpl {
 public:
  TPosixStagedFile(TStagingEnv& env, const std::string& dir, const std::string& target, bool durable);
  // The complete file at existing (system form), placed by its name.
  TPosixStagedFile(TStagingEnv& env, const std::string& existing, const std::string& dir, const std::string& target,
                   bool durable);
  ~TPosixStagedFile() override { Discard(); }
  TPosixStagedFile(const TPosixStagedFile&) = delete;
  TPosixStagedFile& operator=(const TPosixStagedFile&) = delete;

  void Write(const void* data, size_t count) override;
  TStagedFile::TPlaceResult Place(bool replace) override;

 private:
  void WriteOut(const char* data, size_t count);
  void Flush();
  bool CreateUnnamed();
  bool CreateNamed();
  bool LinkUnnamed(const std::string& path);
  TStagedFile::TPlaceResult PlaceUnnamed(bool replace);
  TStagedFile::TPlaceResult PlaceNamed(bool replace);
  TStagedFile::TPlaceResult FlushDirectory(bool replace);
  [[noreturn]] void FailWrite();
  [[noreturn]] void FailCreate();
  void Discard() noexcept;

  TStagingEnv& env_;
  std::string dir_;     // system form; "." for the current directory
  std::string target_;  // system form
  bool durable_;
  int fd_ = -1;
  std::string tempPath_;    // the temporary name while the file has one
  bool done_ = false;       // placed, or failed and discarded
  bool remadeDir_ = false;  // the directory was made again once (LinkUnnamed)
  uint64_t written_ = 0;  // bytes the file holds, those in carry_ not included
  // The bytes past the file's last multiple of kWriteAlign, held for the next write to start there
  // (Write); fewer than kWriteAlign.
  std::unique_ptr<char[]> carry_;
  size_t carried_ = 0;
  TWriteback writeback_;
};

TPosixStagedFile::TPosixStagedFile(TStagingEnv& env, const std::string& dir, const std::string& target, bool durable)
    : env_(env), dir_(SystemPath(dir)), target_(SystemPath(target)), durable_(durable) {
  if (dir_.empty()) dir_ = ".";
  if (!CreateUnnamed() && !CreateNamed()) FailCreate();
}

TPosixStagedFile::TPosixStagedFile(TStagingEnv& env, const std::string& existing, const std::string& dir,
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
  tempPath_ = WithTemporaryName(dir_, [&](const std::string& candidate) {
    if (env_.Fails(TEnvCall::Create)) return false;
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd_ >= 0;
  });
  return !tempPath_.empty();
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

// A write that starts inside a block of kWriteAlign bytes and goes past its end makes the page cache
// build the file from small pieces; one that starts on a block's first byte gets large ones, which costs
// the system about a quarter less per byte. So a write that crosses a block's end writes up to the last
// block's end it reaches and holds the rest back, to go out ahead of the next one (or at Place). A write
// that stays inside its block, with nothing held, goes out at once: small files are written as before.
void TPosixStagedFile::Write(const void* data, size_t count) {
  if (done_) throw EWriteError(messages::kWriteError);
  const char* p = static_cast<const char*>(data);
  const uint64_t start = written_ + carried_;
  const uint64_t end = start + count;
  const uint64_t blockEnd = end - end % kWriteAlign;
  if (carried_ == 0 && blockEnd <= written_) {
    WriteOut(p, count);
    return;
  }
  if (blockEnd <= written_) {  // still inside the block of the bytes held
    std::memcpy(carry_.get() + carried_, p, count);
    carried_ += count;
    return;
  }
  // Out go the bytes held and those of this write up to blockEnd, in calls of at most kLargestWrite that
  // each end on a block's end.
  size_t now = static_cast<size_t>(blockEnd - start);
  while (carried_ > 0 || now > 0) {
    if (env_.Fails(TEnvCall::Write)) FailWrite();
    // The bytes held (fewer than kWriteAlign) always fit in a call.
    const size_t limit = kLargestWrite - written_ % kWriteAlign;
    struct iovec parts[2] = {{carry_.get(), carried_}, {const_cast<char*>(p), std::min(now, limit - carried_)}};
    const int first = carried_ > 0 ? 0 : 1;
    const ssize_t n = ::writev(fd_, parts + first, 2 - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailWrite();
    size_t done = static_cast<size_t>(n);
    written_ += done;
    const size_t fromCarry = std::min(done, carried_);
    if (fromCarry > 0) {
      std::memmove(carry_.get(), carry_.get() + fromCarry, carried_ - fromCarry);
      carried_ -= fromCarry;
      done -= fromCarry;
    }
    p += done;
    now -= done;
  }
  const size_t rest = static_cast<size_t>(end - blockEnd);
  if (rest > 0) {
    if (!carry_) carry_ = std::make_unique<char[]>(kWriteAlign);
    std::memcpy(carry_.get(), p, rest);
    carried_ = rest;
  }
  if (durable_) writeback_.Written(fd_, written_);
}

// Writes count bytes at the file's end.
void TPosixStagedFile::WriteOut(const char* p, size_t count) {
  while (count > 0) {
    if (env_.Fails(TEnvCall::Write)) FailWrite();
    const ssize_t n = ::write(fd_, p, std::min<size_t>(count, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailWrite();
    p += n;
    count -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  if (durable_) writeback_.Written(fd_, written_);
}

// The bytes held go out.
void TPosixStagedFile::Flush() {
  const size_t count = std::exchange(carried_, 0);
  if (count > 0) WriteOut(carry_.get(), count);
}

TStagedFile::TPlaceResult TPosixStagedFile::Place(bool replace) {
  if (done_) throw EWriteError(messages::kWriteError);
  Flush();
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
  tempPath_ = WithTemporaryName(dir_, [&](const std::string& candidate) { return LinkUnnamed(candidate); });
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

std::unique_ptr<TStagedFile::TImpl> NewPosixStagedFile(TStagingEnv& env, const std::string& dir,
                                                       const std::string& target, bool durable) {
  return std::make_unique<TPosixStagedFile>(env, dir, target, durable);
}

std::unique_ptr<TStagedFile::TImpl> AdoptPosixStagedFile(TStagingEnv& env, const std::string& existing,
                                                         const std::string& dir, const std::string& target,
                                                         bool durable) {
  return std::make_unique<TPosixStagedFile>(env, existing, dir, target, durable);
}

}  // namespace sitedrop::posix
