#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"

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

bool StatPath(const std::string& path, struct stat& st) {
  const std::string p = SystemPath(path);
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string SystemPath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return StatPath(path, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& path) {
  const std::string p = SystemPath(path);
  return !p.empty() && ::mkdir(p.c_str(), 0777) == 0;
}

bool TryReadFile(const std::string& path, std::string& bytes) {
  const std::string p = SystemPath(path);
  if (p.empty()) return false;
  // O_NONBLOCK keeps a FIFO at the path from stalling the open; only regular files are read.
  TFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return false;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    if (have == data.size()) data.resize(std::max<size_t>(4096, data.size() * 2));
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
  return true;
}

std::string ReadFileBytes(const std::string& path) {
  std::string bytes;
  if (!TryReadFile(path, bytes)) throw EFOpenError(messages::CannotOpenFile(SystemPath(path)));
  return bytes;
}

TStagedFile::TStagedFile(const std::string& dir, const std::string& target) : target_(target) {
  std::string base = SystemPath(dir);
  if (!base.empty() && base.back() != '/') base += '/';
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = base + TStagedFile::TemporaryName();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      tempPath_ = candidate;
      handle_ = fd;
      return;
    }
    if (errno != EEXIST && errno != EINTR) break;
  }
  throw EFCreateError(messages::CannotCreateFile(SystemPath(target_)));
}

TStagedFile::~TStagedFile() { Discard(); }

void TStagedFile::Discard() noexcept {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

void TStagedFile::Write(const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), p, std::min<size_t>(count, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Discard();
      throw EWriteError(messages::kWriteError);
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
}

TStagedFile::TPlaceResult TStagedFile::Place(bool replace) {
  // The bytes reach the disk before the name does, so a crash never leaves a short file under the name.
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  const bool flushed = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!flushed || !closed) {
    Discard();
    throw EWriteError(messages::kWriteError);
  }
  const std::string target = SystemPath(target_);
  if (replace) {
    if (::rename(tempPath_.c_str(), target.c_str()) != 0) {
      Discard();
      throw EFCreateError(messages::CannotCreateFile(target));
    }
    tempPath_.clear();
    return TPlaceResult::Placed;
  }
  // link never replaces: it fails with EEXIST when anything stands at the target.
  int rc = ::link(tempPath_.c_str(), target.c_str());
  int error = rc == 0 ? 0 : errno;
#ifdef RENAME_NOREPLACE
  if (rc != 0 && (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK)) {
    // File systems without hard links may still rename without replacing.
    rc = ::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    error = rc == 0 ? 0 : errno;
    if (rc == 0) {
      tempPath_.clear();
      return TPlaceResult::Placed;
    }
  }
#endif
  Discard();
  if (rc == 0) return TPlaceResult::Placed;
  if (error == EEXIST && !DirectoryExists(target_)) return TPlaceResult::TargetExists;
  throw EFCreateError(messages::CannotCreateFile(target));
}

}  // namespace sitedrop
