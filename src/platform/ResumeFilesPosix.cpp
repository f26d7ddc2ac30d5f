#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/Env.h"
#include "platform/EnvPosix.h"
#include "platform/Exceptions.h"
#include "platform/ResumeFiles.h"

namespace sitedrop {
namespace {

// The locked byte: far beyond the few bytes of any file that is locked, so that a file system whose locks
// are mandatory (SMB) never stops a read of the data.
constexpr off_t kLockOffset = static_cast<off_t>(1) << 40;

// The process's umask, read once. Linux tells it in /proc/self/status; umask() itself cannot be read
// without being set, which other threads would see. 022 where it cannot be told.
mode_t ProcessUmask() {
  static const mode_t mask = [] {
    mode_t found = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned int value = 0;
      while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          found = static_cast<mode_t>(value & 0777);
          break;
        }
      }
      std::fclose(status);
    }
    return found;
  }();
  return mask;
}

class TPosixResumeFile : public TResumeFile {
 public:
  explicit TPosixResumeFile(int fd) : fd_(fd) {}
  ~TPosixResumeFile() override { ::close(fd_); }
  TPosixResumeFile(const TPosixResumeFile&) = delete;
  TPosixResumeFile& operator=(const TPosixResumeFile&) = delete;

  int64_t Size() override {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }

  void Append(const void* data, size_t count) override {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
      const ssize_t n = ::write(fd_, p, std::min(count, posix::kLargestWrite));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EWriteError(messages::kWriteError);
      p += n;
      count -= static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
    }
    if (flushAhead_) writeback_.Written(fd_, written_);
  }

  void SetFlushAhead(bool on) override {
    flushAhead_ = on;
    if (on) {
      written_ = static_cast<uint64_t>(std::max<int64_t>(0, Size()));
      writeback_.Restart(written_);
    }
  }

  void Sync() override {
    if (::fdatasync(fd_) != 0) throw EWriteError(messages::kWriteError);
  }

  void Truncate(int64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw EWriteError(messages::kWriteError);
  }

  bool ReadAll(std::string& bytes) override {
    std::string data;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      data.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    bytes = std::move(data);
    return true;
  }

  bool TryLock() override {
#ifdef F_OFD_SETLK
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockOffset;
    lock.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
#else
    return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
  }

  int64_t ModifiedTime() override {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
  }

  bool MakePlaceable() override { return ::fchmod(fd_, 0666 & ~ProcessUmask()) == 0; }

  bool SameFileAs(const std::string& path) override {
    struct stat mine;
    struct stat there;
    return ::fstat(fd_, &mine) == 0 && ::stat(SystemPath(path).c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
           mine.st_ino == there.st_ino;
  }

 private:
  const int fd_;
  bool flushAhead_ = false;
  uint64_t written_ = 0;  // the file's end, as far as this object appended to it
  // A chunk is flushed before its answer: handed on every 1 MiB, most of an 8 MiB chunk is on its way to
  // the disk by its end, where 8 MiB at a time would leave all of it for the flush.
  posix::TWriteback writeback_{1u << 20};
};

}  // namespace

std::unique_ptr<TResumeFile> TResumeFile::Open(const std::string& path, TOpen mode) {
  const std::string p = SystemPath(path);
  if (p.empty()) return nullptr;
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (mode == TOpen::CreateNew ? O_CREAT | O_EXCL : 0);
  int fd;
  do {
    fd = ::open(p.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TPosixResumeFile>(fd);
}

void SystemRandomBytes(void* data, size_t count) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = ::getrandom(p, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception("getrandom failed");
    p += n;
    count -= static_cast<size_t>(n);
  }
}

bool RemoveFile(const std::string& path) {
  const std::string p = SystemPath(path);
  return !p.empty() && ::unlink(p.c_str()) == 0;
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  return ::rename(SystemPath(from).c_str(), SystemPath(to).c_str()) == 0;
}

bool SyncDirectory(const std::string& dir) {
  const int fd = ::open(SystemPath(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(SystemPath(dir).c_str());
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace sitedrop
