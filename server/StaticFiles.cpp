#include "StaticFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "HttpText.h"

namespace sitedropserver {
namespace {

using TKind = TStaticTarget::TKind;

bool Below(const std::string& realRoot, const std::string& path) {
  return path == realRoot || (path.size() > realRoot.size() && path.compare(0, realRoot.size(), realRoot) == 0 &&
                              path[realRoot.size()] == '/');
}

// A segment that begins with a dot is hidden, but for one made only of dots beyond ".." (the ".." segment
// itself is refused before): "..." is a name the extension stores like any other.
bool HasHiddenSegment(const std::string& path) {
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] != '/' || path[i + 1] != '.') continue;
    size_t end = path.find('/', i + 1);
    if (end == std::string::npos) end = path.size();
    const size_t length = end - i - 1;
    if (length < 3 || path.find_first_not_of('.', i + 1) < end) return true;
  }
  return false;
}

TKind FailureOf(int error) { return IsTransientFileError(error) ? TKind::Unavailable : TKind::NotFound; }

// The real path of an existing entry (realpath(3)) and its status; empty when it does not exist or lies
// outside the root.
std::string RealPathBelow(const std::string& realRoot, const std::string& path, struct stat& info, TKind& failure) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) {
    failure = FailureOf(errno);
    return {};
  }
  std::string real = resolved;
  if (!Below(realRoot, real)) {
    failure = TKind::Forbidden;
    return {};
  }
  if (stat(real.c_str(), &info) != 0) {
    failure = FailureOf(errno);
    return {};
  }
  return real;
}

// The real path of the entry that below (a path beginning with a slash, no ".." segment) names below the
// root, and its status; empty when it does not exist or lies outside. The root is a real path already, so
// only the names below it are looked at, one lstat each, which also gives the status; at the first
// symbolic link the whole path goes to realpath, which follows it.
std::string RealBelow(const std::string& realRoot, std::string_view below, struct stat& info, TKind& failure) {
  std::string path = realRoot;
  path.reserve(realRoot.size() + below.size());
  bool named = false;
  for (size_t start = 0; start < below.size();) {
    size_t end = below.find('/', start);
    if (end == std::string_view::npos) end = below.size();
    const std::string_view name = below.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    path += '/';
    path += name;
    named = true;
    if (lstat(path.c_str(), &info) != 0) {
      failure = FailureOf(errno);
      return {};
    }
    if (S_ISLNK(info.st_mode)) return RealPathBelow(realRoot, realRoot + std::string(below), info, failure);
  }
  if (!named && stat(path.c_str(), &info) != 0) {
    failure = FailureOf(errno);
    return {};
  }
  // As realpath has it: a final slash names a directory.
  if (!below.empty() && below.back() == '/' && !S_ISDIR(info.st_mode)) {
    failure = TKind::NotFound;
    return {};
  }
  return path;
}

}  // namespace

TStaticTarget ResolveStatic(const std::string& realRoot, const std::string& decodedPath) {
  TStaticTarget target;
  if (decodedPath.empty() || decodedPath.front() != '/' || HasDotDotSegment(decodedPath)) {
    target.Kind = TKind::Forbidden;
    return target;
  }
  if (HasHiddenSegment(decodedPath)) return target;  // NotFound
  TKind failure = TKind::NotFound;
  struct stat info {};
  std::string real = RealBelow(realRoot, decodedPath, info, failure);
  if (real.empty()) {
    target.Kind = failure;
    return target;
  }
  if (S_ISDIR(info.st_mode)) {
    if (decodedPath.back() != '/') {
      target.Kind = TKind::Redirect;
      return target;
    }
    real = RealBelow(realRoot, real.substr(realRoot.size()) + "/index.html", info, failure);
    if (real.empty()) {
      // A directory without its index is not listed.
      target.Kind = failure == TKind::Unavailable ? failure : TKind::Forbidden;
      return target;
    }
  }
  if (!S_ISREG(info.st_mode)) {
    target.Kind = TKind::Forbidden;
    return target;
  }
  target.Kind = TKind::File;
  target.Path = real;
  return target;
}

bool IsTransientFileError(int error) { return error == ESTALE || error == ENOTCONN || error == EAGAIN; }

std::optional<TStaticFile> TStaticFile::Open(const std::string& path, int* error, TOpenCall open) {
  int failure = 0;
  int fd = open ? open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
      failure = errno;
    } else if (S_ISREG(info.st_mode)) {
      std::shared_ptr<TDescriptor> descriptor;
      try {
        descriptor = std::make_shared<TDescriptor>(fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      return TStaticFile(std::move(descriptor), info);
    }
    ::close(fd);
  } else {
    failure = errno;
  }
  if (error) *error = failure;
  return std::nullopt;
}

TStaticFile::TStaticFile(std::shared_ptr<TDescriptor> fd, const struct stat& info)
    : fd_(std::move(fd)),
      size_(static_cast<uint64_t>(info.st_size)),
      modified_(info.st_mtim.tv_sec),
      modifiedNs_(info.st_mtim.tv_nsec),
      device_(info.st_dev),
      inode_(info.st_ino),
      changed_(info.st_ctim.tv_sec),
      changedNs_(info.st_ctim.tv_nsec) {}

TStaticFile::TDescriptor::~TDescriptor() {
  if (Fd >= 0) ::close(Fd);
}

bool TStaticFile::SameAs(const struct stat& info) const {
  return S_ISREG(info.st_mode) && info.st_dev == device_ && info.st_ino == inode_ &&
         static_cast<uint64_t>(info.st_size) == size_ && info.st_mtim.tv_sec == modified_ &&
         info.st_mtim.tv_nsec == modifiedNs_ && info.st_ctim.tv_sec == changed_ && info.st_ctim.tv_nsec == changedNs_;
}

bool TStaticFile::OnLocalFileSystem() const {
  struct statfs info {};
  if (fstatfs(fd_->Fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x794C7630:  // overlayfs
      return true;
    default: return false;
  }
}

ssize_t TStaticFile::ReadAt(char* data, size_t size, uint64_t offset) const {
  for (;;) {
    const ssize_t n = ::pread(fd_->Fd, data, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

size_t TStaticFile::Read(char* data, size_t size) {
  ssize_t n = ::read(fd_->Fd, data, size);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

TSendResult TStaticFile::SendTo(int socket, uint64_t offset, size_t count) const {
  // sendfile moves at most this much in one call anyway.
  constexpr size_t kMostPerCall = 0x7ffff000;
  TSendResult result;
  off_t position = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::sendfile(socket, fd_->Fd, &position, std::min(count, kMostPerCall));
    if (n > 0) {
      result.Count = static_cast<size_t>(n);
      return result;
    }
    if (n == 0) {
      result.Status = count == 0 ? TSendResult::TStatus::Sent : TSendResult::TStatus::Ended;
      return result;
    }
    if (errno == EINTR) continue;
    result.Error = errno;
    result.Status =
        errno == EAGAIN || errno == EWOULDBLOCK ? TSendResult::TStatus::WouldBlock : TSendResult::TStatus::Failed;
    return result;
  }
}

}  // namespace sitedropserver
