#include <unistd.h>

#include "DirectoryProbe.h"
#include "platform/FileSystem.h"

namespace sitedrop::check {

bool DirectoryWritable(const std::string& dir) { return ::access(SystemPath(dir).c_str(), W_OK | X_OK) == 0; }

// The POSIX reader takes a relative path against the current directory already.
std::string AbsolutePath(const std::string& path) { return path; }

}  // namespace sitedrop::check
