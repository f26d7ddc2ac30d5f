/*
 * Answers the two directory questions with access and stat on the path in the system's form, so
 * nothing is created on disk.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DirectoryProbe.h"
#include "platform/Env.h"

namespace sitedrop::check {

TDirectoryAccess DirectoryAccess(const std::string& dir) {
  // Making a file in a directory takes the right to write and the right to search it, so both are
  // asked at once.
  if (::access(SystemPath(dir).c_str(), W_OK | X_OK) == 0) return TDirectoryAccess::Writable;
  return errno == EROFS ? TDirectoryAccess::ReadOnlyFileSystem : TDirectoryAccess::Denied;
}

std::optional<bool> SameFileSystem(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  if (::stat(SystemPath(a).c_str(), &first) != 0 || ::stat(SystemPath(b).c_str(), &second) != 0) return std::nullopt;
  return first.st_dev == second.st_dev;
}

// The POSIX reader takes a relative path against the current directory already.
std::string AbsolutePath(const std::string& path) { return path; }

}  // namespace sitedrop::check
