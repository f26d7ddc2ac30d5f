#include "StaticFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "HttpText.h"

namespace sitedropserver {
namespace {

using TKind = TStaticTarget::TKind;

bool Below(const std::string& realRoot, const std::string& path) {
  return path == realRoot || (path.size() > realRoot.size() && path.compare(0, realRoot.size(), realRoot) == 0 &&
                              path[realRoot.size()] == '/');
}

bool HasHiddenSegment(const std::string& path) {
  for (size_t i = 0; i + 1 < path.size(); ++i)
    if (path[i] == '/' && path[i + 1] == '.') return true;
  return false;
}

// The real path of an existing entry below the root; empty when it does not exist or lies outside.
std::string RealBelow(const std::string& realRoot, const std::string& path, TKind& failure) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) {
    failure = TKind::NotFound;
    return {};
  }
  std::string real = resolved;
  if (!Below(realRoot, real)) {
    failure = TKind::Forbidden;
    return {};
  }
  return real;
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
  std::string real = RealBelow(realRoot, realRoot + decodedPath, failure);
  if (real.empty()) {
    target.Kind = failure;
    return target;
  }
  struct stat info {};
  if (stat(real.c_str(), &info) != 0) return target;
  if (S_ISDIR(info.st_mode)) {
    if (decodedPath.back() != '/') {
      target.Kind = TKind::Redirect;
      return target;
    }
    real = RealBelow(realRoot, real + "/index.html", failure);
    if (real.empty()) {
      // A directory without its index is not listed.
      target.Kind = TKind::Forbidden;
      return target;
    }
    if (stat(real.c_str(), &info) != 0) return target;
  }
  if (!S_ISREG(info.st_mode)) {
    target.Kind = TKind::Forbidden;
    return target;
  }
  target.Kind = TKind::File;
  target.Path = real;
  return target;
}

std::optional<TStaticFile> TStaticFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return TStaticFile(fd, static_cast<uint64_t>(info.st_size), info.st_mtime);
}

TStaticFile::TStaticFile(TStaticFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modified_(other.modified_) {}

TStaticFile& TStaticFile::operator=(TStaticFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modified_ = other.modified_;
  }
  return *this;
}

TStaticFile::~TStaticFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t TStaticFile::Read(char* data, size_t size) {
  ssize_t n = ::read(fd_, data, size);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace sitedropserver
