// Finding the file that a request path names below the site's root, and sending it.
#ifndef SITEDROP_SERVER_STATICFILES_H
#define SITEDROP_SERVER_STATICFILES_H

#include <cstddef>
#include <cstdint>
#include <ctime>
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

// A regular file open for reading, with its size and time of change as of the opening. Movable, not
// copyable; used on one thread.
class TStaticFile {
 public:
  // Opens path without following a final symbolic link. Nothing when it cannot be opened or is no regular
  // file; error (when given) then holds the errno value of the failure, 0 for no regular file. open
  // stands in for open(2) when given.
  static std::optional<TStaticFile> Open(const std::string& path, int* error = nullptr, TOpenCall open = nullptr);
  TStaticFile(TStaticFile&& other) noexcept;
  TStaticFile& operator=(TStaticFile&& other) noexcept;
  TStaticFile(const TStaticFile&) = delete;
  TStaticFile& operator=(const TStaticFile&) = delete;
  ~TStaticFile();

  uint64_t Size() const { return size_; }
  std::time_t Modified() const { return modified_; }
  long ModifiedNanoseconds() const { return modifiedNs_; }  // the part of the time below the second
  // Reads the next bytes into data; returns how many, 0 at the end or on a read failure.
  size_t Read(char* data, size_t size);
  // Sends at most count bytes of the file from offset to the socket descriptor with sendfile(2), without
  // moving the file's own position, so that several ranges of one open file may be sent. A blocking socket
  // sends what it can before it returns; a non-blocking one may answer WouldBlock. Interrupted calls are
  // resumed.
  TSendResult SendTo(int socket, uint64_t offset, size_t count) const;

 private:
  TStaticFile(int fd, uint64_t size, std::time_t modified, long modifiedNs)
      : fd_(fd), size_(size), modified_(modified), modifiedNs_(modifiedNs) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::time_t modified_ = 0;
  long modifiedNs_ = 0;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_STATICFILES_H
