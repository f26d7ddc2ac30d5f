// Finding the file that a request path names below the site's root, and sending it.
#ifndef SITEDROP_SERVER_STATICFILES_H
#define SITEDROP_SERVER_STATICFILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace sitedropserver {

struct TStaticTarget {
  enum class TKind {
    File,      // Path is a regular file below the root
    Redirect,  // a directory named without its final slash: send the client to the path with one
    NotFound,
    Forbidden,   // outside the root, a directory without index.html, or no regular file
    Unavailable  // the file system failed in a way that passes (IsTransientFileError): try again
  };
  TKind Kind = TKind::NotFound;
  std::string Path;  // the file's real path, for File
};

// Resolves a decoded request path ("/photos/cat.jpg", no ".." segment, no zero byte) against the real
// path of the root (no final slash). A directory gives its index.html. Symbolic links are followed only
// while they stay below the root; names beginning with a dot are not served, but for names made of three
// dots or more ("...", a name like any other). Thread-safe.
TStaticTarget ResolveStatic(const std::string& realRoot, const std::string& decodedPath);

// True for the errors of a file-system call that a network file system gives while a name is being
// replaced or a server is briefly out of reach, and that a second try may not meet: ESTALE, ENOTCONN,
// EAGAIN. EIO is not among them: it usually means a failing disk, which a retry would only hide.
bool IsTransientFileError(int error);

// The call that opens a file: open(2), or a test's stand-in that fails on purpose.
using TOpenCall = int (*)(const char* path, int flags);

// How a TStaticFile::SendTo call went.
struct TSendResult {
  enum class TStatus {
    Sent,        // Count bytes (at least one) went to the socket
    WouldBlock,  // a non-blocking socket takes nothing now: wait until it can be written
    Ended,       // the file ends before the offset: it shrank since it was opened
    Failed       // Error (an errno value) says why: the file cannot be read, or the socket is gone
  };
  TStatus Status = TStatus::Sent;
  size_t Count = 0;
  int Error = 0;
};

// A regular file open for reading, with its size and times as of the opening. Copies share the one open
// descriptor, which closes with the last of them, so that a file kept open between requests stays open
// while any answer still sends from it. A copy may be used on one thread at a time.
class TStaticFile {
 public:
  // Opens path without following a final symbolic link. Nothing when it cannot be opened or is no regular
  // file; error (when given) then holds the errno value of the failure, 0 for no regular file. open
  // stands in for open(2) when given.
  static std::optional<TStaticFile> Open(const std::string& path, int* error = nullptr, TOpenCall open = nullptr);

  uint64_t Size() const { return size_; }
  std::time_t Modified() const { return modified_; }
  long ModifiedNanoseconds() const { return modifiedNs_; }  // the part of the time below the second
  // Whether the status of a path (stat(2), links followed) still names this very file as it was opened:
  // the same device and inode, size, time of change and time of status change (which a rename, a new
  // link, a change of mode or owner all move on).
  bool SameAs(const struct stat& info) const;
  // Whether the file lies on a local file system, where a name that still names the same file gives the
  // same bytes; a network file system is left out, since its status may be an old one it kept.
  bool OnLocalFileSystem() const;
  // Reads the next bytes into data; returns how many, 0 at the end or on a read failure.
  size_t Read(char* data, size_t size);
  // Reads at most size bytes from offset (pread(2), resumed when interrupted): how many, 0 at the end, or
  // -1 with errno set.
  ssize_t ReadAt(char* data, size_t size, uint64_t offset) const;
  // Sends at most count bytes of the file from offset to the socket descriptor with sendfile(2), without
  // moving the file's own position, so that several ranges of one open file may be sent. A blocking socket
  // sends what it can before it returns; a non-blocking one may answer WouldBlock. Interrupted calls are
  // resumed.
  TSendResult SendTo(int socket, uint64_t offset, size_t count) const;

 private:
  struct TDescriptor {
    int Fd = -1;
    explicit TDescriptor(int fd) : Fd(fd) {}
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    ~TDescriptor();
  };
  TStaticFile(std::shared_ptr<TDescriptor> fd, const struct stat& info);
  std::shared_ptr<TDescriptor> fd_;
  uint64_t size_ = 0;
  std::time_t modified_ = 0;
  long modifiedNs_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::time_t changed_ = 0;
  long changedNs_ = 0;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_STATICFILES_H
