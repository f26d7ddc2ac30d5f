#include <errno.h>
#include <unistd.h>

#include "DirectoryProbe.h"
#include "platform/Env.h"

namespace sitedrop::check {

TDirectoryAccess DirectoryAccess(const std::string& dir) {
  if (::access(SystemPath(dir).c_str(), W_OK | X_OK) == 0) return TDirectoryAccess::Writable;
  return errno == EROFS ? TDirectoryAccess::ReadOnlyFileSystem : TDirectoryAccess::Denied;
}

// The POSIX reader takes a relative path against the current directory already.
std::string AbsolutePath(const std::string& path) { return path; }

}  // namespace sitedrop::check
