// Finding the file that a request path names below the site's root.
#ifndef SITEDROP_SERVER_STATICFILES_H
#define SITEDROP_SERVER_STATICFILES_H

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

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_STATICFILES_H
