#include "StaticAnswer.h"

#include <errno.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "HttpText.h"

namespace sitedropserver {
namespace {

using TKind = TStaticTarget::TKind;
using TBody = TStaticAnswer::TBody;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

TStaticAnswer PageAnswer(unsigned status, std::string headers = {}) {
  TStaticAnswer answer;
  answer.Status = status;
  answer.Headers = std::move(headers);
  return answer;
}

// The path with runs of slashes made one and "." segments dropped, as the file system reads it.
std::string Normalised(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      out += '/';
      out += segment;
    }
    start = end + 1;
  }
  if (path.size() > 1 && path.back() == '/') out += '/';
  return out.empty() ? "/" : out;
}

bool Below(std::string_view path, std::string_view prefix) {
  return prefix.empty() || path == prefix ||
         (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
}

// Whether the file is uploaded content: by the path asked for, or by where the file really lies below the
// root (a symbolic link elsewhere in the site may lead into an upload folder).
bool Untrusted(const TStaticSite& site, const std::string& requestPath, const std::string& realPath) {
  if (site.UntrustedPrefixes.empty()) return false;
  const std::string asked = Normalised(requestPath);
  const std::string_view below = std::string_view(realPath).substr(site.RealRoot.size());
  for (const std::string& prefix : site.UntrustedPrefixes)
    if (Below(asked, prefix) || Below(below, prefix)) return true;
  return false;
}

// A run of decimal digits, saturating at UINT64_MAX (which lies beyond any file's end).
std::optional<uint64_t> Digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

struct TRange {
  enum class TKind { Ignored, Unsatisfiable, Bytes } Kind = TKind::Ignored;
  uint64_t First = 0, Last = 0;  // inclusive, for Bytes
};

// One "bytes=" range of a file of size bytes (size > 0).
TRange RangeOf(std::string_view value, uint64_t size) {
  TRange range;
  value = Trim(value);
  const size_t equals = value.find('=');
  if (equals == std::string_view::npos || !EqualsNoCase(Trim(value.substr(0, equals)), "bytes")) return range;
  const std::string_view rangeSet = Trim(value.substr(equals + 1));
  const size_t dash = rangeSet.find('-');
  if (dash == std::string_view::npos || rangeSet.find(',') != std::string_view::npos) return range;
  const std::optional<uint64_t> first = Digits(rangeSet.substr(0, dash));
  const std::optional<uint64_t> last = Digits(rangeSet.substr(dash + 1));
  if (!first && !last) return range;
  if (!first) {  // the last N bytes
    if (*last == 0) {
      range.Kind = TRange::TKind::Unsatisfiable;
      return range;
    }
    range.Kind = TRange::TKind::Bytes;
    range.First = *last >= size ? 0 : size - *last;
    range.Last = size - 1;
    return range;
  }
  if (dash + 1 < rangeSet.size() && !last) return range;  // "A-junk"
  if (last && *last < *first) return range;
  if (*first >= size) {
    range.Kind = TRange::TKind::Unsatisfiable;
    return range;
  }
  range.Kind = TRange::TKind::Bytes;
  range.First = *first;
  range.Last = last && *last < size ? *last : size - 1;
  return range;
}

// Whether an If-None-Match list names the tag, by weak comparison (W/ aside). An element that does not
// parse ends the list.
bool ListNamesTag(std::string_view list, std::string_view tag) {
  for (;;) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return false;
    if (list.front() == '*') return true;
    if (list.substr(0, 2) == "W/") list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    const size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(0, close + 1) == tag) return true;
    list.remove_prefix(close + 1);
  }
}

bool NotModified(const TStaticRequest& request, const TStaticFile& file, std::string_view tag, std::time_t now) {
  if (request.IfNoneMatch) return ListNamesTag(*request.IfNoneMatch, tag);
  if (!request.IfModifiedSince) return false;
  const std::optional<std::time_t> since = ParseHttpDate(Trim(*request.IfModifiedSince));
  // A date later than the server's time is no date the server gave.
  return since && *since <= now && file.Modified() <= *since;
}

// Whether If-Range (absent, an entity tag, or a date) lets the range apply.
bool RangeStillApplies(const TStaticRequest& request, const TStaticFile& file, std::string_view tag) {
  if (!request.IfRange) return true;
  const std::string_view value = Trim(*request.IfRange);
  if (!value.empty() && (value.front() == '"' || value.substr(0, 2) == "W/")) return value == tag;
  const std::optional<std::time_t> date = ParseHttpDate(value);
  return date && *date == file.Modified();
}

void AppendNumber(std::string& out, uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// EntityTag's text, in text: "<seconds>.<nanoseconds>-<size>" in lower-case hexadecimal, without leading
// zeros.
std::string_view TagOf(const TStaticFile& file, char (&text)[64]) {
  char* at = text;
  auto hex = [&at](uint64_t value) { at = std::to_chars(at, at + 16, value, 16).ptr; };
  *at++ = '"';
  hex(static_cast<uint64_t>(file.Modified()));
  *at++ = '.';
  hex(static_cast<unsigned long>(file.ModifiedNanoseconds()));
  *at++ = '-';
  hex(file.Size());
  *at++ = '"';
  return std::string_view(text, static_cast<size_t>(at - text));
}

}  // namespace

std::string EntityTag(const TStaticFile& file) {
  char text[64];
  return std::string(TagOf(file, text));
}

TStaticAnswer AnswerStatic(const TStaticSite& site, const TStaticRequest& request, std::time_t now, TOpenFiles* files) {
  if (site.RealRoot.empty()) return PageAnswer(404);
  const bool head = request.Method == "HEAD";
  if (request.Method != "GET" && !head) return PageAnswer(405, "Allow: GET, HEAD\r\n");

  TStaticTarget target;
  std::optional<TStaticFile> file;
  // A file kept open is one the lookup below found for the very same path, after all its checks; it is
  // taken while the path still names it.
  if (files && files->Size() > 0) {
    std::string named = site.RealRoot + request.Path;
    if (!request.Path.empty() && request.Path.back() == '/') named += "index.html";
    if (const TOpenFiles::TKept* kept = files->Find(request.Path, named)) {
      target.Kind = TKind::File;
      target.Path = kept->RealPath;
      file = kept->File;
    }
  }
  for (int attempt = 1; !file; ++attempt) {
    target = ResolveStatic(site.RealRoot, request.Path);
    int error = 0;
    if (target.Kind == TKind::File) {
      file = TStaticFile::Open(target.Path, &error, site.Open);
      if (file) {
        if (files) files->Keep(request.Path, target.Path, *file);
        break;
      }
    }
    const bool passing = target.Kind == TKind::Unavailable || IsTransientFileError(error);
    if (passing && attempt < 2) continue;
    if (passing) return PageAnswer(503, "Retry-After: 1\r\n");
    switch (target.Kind) {
      case TKind::NotFound: return PageAnswer(404);
      case TKind::Forbidden: return PageAnswer(403);
      case TKind::Redirect: {
        // A path beginning "//" would be read by the client as another host's address.
        std::string_view path = request.RawPath;
        while (path.size() > 1 && path[1] == '/') path.remove_prefix(1);
        return PageAnswer(
            301, "Location: " + std::string(path) + "/" + (request.Query.empty() ? "" : "?" + request.Query) + "\r\n");
      }
      default:
        // Gone since it was found (a replacement on the way): not there. Anything else is not to be read.
        return PageAnswer(error == ENOENT ? 404 : 403);
    }
  }

  TStaticAnswer answer;
  answer.Path = std::move(target.Path);
  char tagText[64];
  const std::string_view tag = TagOf(*file, tagText);
  const bool untrusted = Untrusted(site, request.Path, answer.Path);
  // The lines every answer of the file ends with.
  auto appendValidators = [&](std::string& out) {
    out += "Last-Modified: ";
    AppendHttpDate(out, file->Modified());
    out += "\r\nETag: ";
    out += tag;
    out += "\r\n";
  };
  auto appendUntrusted = [&](std::string& out) {
    if (untrusted) out += "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";
  };
  answer.Headers.reserve(256);
  if (NotModified(request, *file, tag, now)) {
    answer.Status = 304;
    answer.Body = TBody::None;
    appendValidators(answer.Headers);
    appendUntrusted(answer.Headers);
    return answer;
  }
  const uint64_t size = file->Size();
  const std::string_view type = ContentTypeFor(answer.Path);
  auto appendType = [&](std::string& out) {
    out += "Content-Type: ";
    out += type;
    if (!site.Charset.empty() && type.compare(0, 5, "text/") == 0) {
      out += "; charset=";
      out += site.Charset;
    }
    out += "\r\n";
  };

  TRange range;
  // Range is defined for GET alone; an empty file has no byte to name.
  if (request.Range && !head && size > 0 && RangeStillApplies(request, *file, tag))
    range = RangeOf(*request.Range, size);
  if (range.Kind == TRange::TKind::Unsatisfiable)
    return PageAnswer(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
  if (range.Kind == TRange::TKind::Bytes) {
    answer.Status = 206;
    answer.Offset = range.First;
    answer.Length = range.Last - range.First + 1;
    appendType(answer.Headers);
    answer.Headers += "Content-Length: ";
    AppendNumber(answer.Headers, answer.Length);
    answer.Headers += "\r\nContent-Range: bytes ";
    AppendNumber(answer.Headers, range.First);
    answer.Headers += '-';
    AppendNumber(answer.Headers, range.Last);
    answer.Headers += '/';
    AppendNumber(answer.Headers, size);
    answer.Headers += "\r\n";
    appendValidators(answer.Headers);
    appendUntrusted(answer.Headers);
  } else {
    answer.Status = 200;
    answer.Length = size;
    appendType(answer.Headers);
    answer.Headers += "Content-Length: ";
    AppendNumber(answer.Headers, size);
    answer.Headers += "\r\n";
    appendValidators(answer.Headers);
    answer.Headers += "Accept-Ranges: bytes\r\n";
    appendUntrusted(answer.Headers);
  }
  if (head) {
    answer.Body = TBody::None;
    answer.Length = 0;
  } else {
    answer.Body = TBody::File;
    answer.File = std::move(file);
  }
  return answer;
}

}  // namespace sitedropserver
