// What sitedrop-check asks of the system beyond what the library reads.
#ifndef SITEDROP_TOOLS_CHECK_DIRECTORYPROBE_H
#define SITEDROP_TOOLS_CHECK_DIRECTORYPROBE_H

#include <optional>
#include <string>

namespace sitedrop::check {

// Whether this process may make files in an existing directory.
enum class TDirectoryAccess {
  Writable,
  ReadOnlyFileSystem,  // the file system (or, on Linux, the mount the process sees: a service's sandbox) is read-only
  Denied,              // the user lacks the rights
};

// Whether the process may make files in the existing directory dir (in the system's form). POSIX asks
// access(W_OK | X_OK), EROFS telling a read-only file system; Windows makes a temporary file there and
// removes it again, since its access rules are not answered by the attributes alone, ERROR_WRITE_PROTECT
// telling a read-only medium. Thread-safe.
TDirectoryAccess DirectoryAccess(const std::string& dir);

// Whether the existing directories a and b (as the settings give them) lie on one file system, so that a
// file is moved from one into the other by a rename: POSIX compares stat's st_dev, Windows the volume
// serial numbers (GetFileInformationByHandle). None when either cannot be asked. Thread-safe.
std::optional<bool> SameFileSystem(const std::string& a, const std::string& b);

// path made absolute against the current directory (Windows' INI reader would look for a relative name in
// the Windows directory); unchanged when the system cannot tell.
std::string AbsolutePath(const std::string& path);

}  // namespace sitedrop::check

#endif  // SITEDROP_TOOLS_CHECK_DIRECTORYPROBE_H
