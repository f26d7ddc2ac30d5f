// The answer to a request for a static file, decided apart from the connection that sends it: the status,
// the header lines, and which bytes of which file make the body. Ranges, conditional requests, the
// validators, the headers of untrusted content and the file system's passing failures are settled here.
#ifndef SITEDROP_SERVER_STATICANSWER_H
#define SITEDROP_SERVER_STATICANSWER_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OpenFiles.h"
#include "StaticFiles.h"

namespace sitedropserver {

// How static files are served. Fixed at the start; read-only and thread-safe after.
struct TStaticSite {
  std::string RealRoot;  // the root's real path without a final slash; empty for no static files
  // Path prefixes (as --untrusted gives them, without a final slash; "" for the whole site) whose files
  // are uploaded content: served with nosniff and a sandboxing policy.
  std::vector<std::string> UntrustedPrefixes;
  std::string Charset;       // added to text/* types when not empty, as in "text/plain; charset=utf-8"
  TOpenCall Open = nullptr;  // open(2) when null; tests put a failing call here
};

// What the answer looks at of a request whose header passed the request checks.
struct TStaticRequest {
  std::string Method;   // as sent: "GET", "HEAD", ...
  std::string Path;     // decoded
  std::string RawPath;  // as sent, for a redirect's Location
  std::string Query;    // as sent, without '?'
  // The fields of those names; nothing when the request has none, several of one name joined by ", ".
  std::optional<std::string> Range, IfRange, IfNoneMatch, IfModifiedSince;
};

struct TStaticAnswer {
  enum class TBody {
    Page,  // a status the server answers with its page for it (or the --error-page file), Headers before
           // the page's own Content-Type and Content-Length
    None,  // the head alone: HEAD and 304
    File   // Length bytes of File from Offset (Length may be 0)
  };
  unsigned Status = 404;
  // Complete header lines, each ending in CR LF: for None and File every line after the server's own
  // (Date, Server, Connection), the empty line not included; for Page the lines it adds to the page's.
  std::string Headers;
  TBody Body = TBody::Page;
  std::optional<TStaticFile> File;  // for File only
  uint64_t Offset = 0, Length = 0;
  std::string Path;  // the file's real path, to name it should sending fail; empty when none was found
};

// Answers a static request under site, now being the server's time. Opens the file for a body, so it
// touches the file system, but no socket.
// - No root: 404. A method other than GET and HEAD: 405 with "Allow: GET, HEAD". A path that
//   ResolveStatic finds nothing, or nothing to serve, for: 404 or 403; a directory without its final slash:
//   301 to the path with one (leading slashes made one, the query kept).
// - A failure that passes (IsTransientFileError) on resolving or opening is tried once more; a second one
//   gives 503 with "Retry-After: 1".
// - A file: 200 with Content-Type (with the charset for text/*), Content-Length, Last-Modified, ETag
//   ("<seconds hex>.<nanoseconds hex>-<size hex>" of its time of change and size) and
//   "Accept-Ranges: bytes"; below an untrusted prefix also "X-Content-Type-Options: nosniff" and
//   "Content-Security-Policy: sandbox".
// - If-None-Match naming the ETag (or "*"; weak comparison) gives 304 with Last-Modified and ETag (and the
//   untrusted lines); when If-None-Match is absent, an If-Modified-Since date (RFC 9110's three forms, not
//   after now) at or after the file's time of change does the same.
// - For GET of a non-empty file, one byte range ("bytes=A-B", "bytes=A-", "bytes=-N") gives 206 with
//   Content-Range, or, when it starts at or beyond the end (or N is 0), 416 with
//   "Content-Range: bytes */SIZE". Several ranges, another unit or a malformed value are ignored (200), and
//   so is the range when If-Range names neither the ETag (strong comparison) nor the exact Last-Modified.
// files (may be null): the open files of the calling thread (OpenFiles.h), looked in first and given the
// file found. Thread-safe, but for files.
TStaticAnswer AnswerStatic(const TStaticSite& site, const TStaticRequest& request, std::time_t now,
                           TOpenFiles* files = nullptr);

// The ETag of a file: its time of change and its size.
std::string EntityTag(const TStaticFile& file);

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_STATICANSWER_H
