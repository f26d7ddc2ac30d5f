// The access log: one line per request in the Common Log Format.
#ifndef SITEDROP_SERVER_ACCESSLOG_H
#define SITEDROP_SERVER_ACCESSLOG_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace sitedropserver {

// Writes to a file (appending), to standard output, or nowhere. Thread-safe: lines of concurrent requests
// never mix, and Reopen may run while requests are logged. Not copyable.
class TAccessLog {
 public:
  // target: a file name, "-" for standard output, "off" for none. Throws std::runtime_error when the file
  // cannot be opened.
  explicit TAccessLog(const std::string& target);
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  // host - - [day/month/year:hh:mm:ss +0000] "request line" status bytes; bytes is "-" for 0, and the
  // request line "-" when none was read. A note that is not empty (what an extension asked to append to
  // the request's entry) follows as one more field in double quotes, escaped as the request line is.
  void Write(std::string_view remoteAddress, std::time_t when, std::string_view requestLine, unsigned status,
             uint64_t bodyBytes, std::string_view note = {});

  // The line Write would print, without its line end.
  static std::string FormatLine(std::string_view remoteAddress, std::time_t when, std::string_view requestLine,
                                unsigned status, uint64_t bodyBytes, std::string_view note = {});

  // Adds an extension's text to a request's note: texts of one request are joined by "; ", and the note
  // stops growing at kNoteLimit bytes, so that an extension cannot make a request's line unbounded.
  static void AppendNote(std::string& note, std::string_view text);
  static constexpr size_t kNoteLimit = 4096;

  // Opens the file anew under its name (after a rotation moved the old one away) and writes there from now
  // on; the old file is closed. Standard output and "off" are left as they are. Returns false, and keeps
  // writing to the old file, when the name cannot be opened.
  bool Reopen();

 private:
  std::mutex mutex_;
  std::string target_;
  bool enabled_ = false;       // fixed at construction, so that Write may test it without the lock
  std::FILE* file_ = nullptr;  // guarded by mutex_, since Reopen replaces it
  bool owned_ = false;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_ACCESSLOG_H
