// Finding the file that a request path names below the site's root, and reading it.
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
    Forbidden  // outside the root, a directory without index.html, or no regular file
  };
  TKind Kind = TKind::NotFound;
  std::string Path;  // the file's real path, for File
};

// Resolves a decoded request path ("/photos/cat.jpg", no ".." segment, no zero byte) against the real
// path of the root (no final slash). A directory gives its index.html. Symbolic links are followed only
// while they stay below the root; names beginning with a dot are not served. Thread-safe.
TStaticTarget ResolveStatic(const std::string& realRoot, const std::string& decodedPath);

// A regular file open for reading, with its size and time of change as of the opening. Movable, not
// copyable; used on one thread.
class TStaticFile {
 public:
  // Opens path without following a final symbolic link. Nothing when it cannot be opened or is no regular
  // file.
  static std::optional<TStaticFile> Open(const std::string& path);
  TStaticFile(TStaticFile&& other) noexcept;
  TStaticFile& operator=(TStaticFile&& other) noexcept;
  TStaticFile(const TStaticFile&) = delete;
  TStaticFile& operator=(const TStaticFile&) = delete;
  ~TStaticFile();

  uint64_t Size() const { return size_; }
  std::time_t Modified() const { return modified_; }
  // Reads the next bytes into data; returns how many, 0 at the end or on a read failure.
  size_t Read(char* data, size_t size);

 private:
  TStaticFile(int fd, uint64_t size, std::time_t modified) : fd_(fd), size_(size), modified_(modified) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::time_t modified_ = 0;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_STATICFILES_H
