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
// never mix. Not copyable.
class TAccessLog {
 public:
  // target: a file name, "-" for standard output, "off" for none. Throws std::runtime_error when the file
  // cannot be opened.
  explicit TAccessLog(const std::string& target);
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  // host - - [day/month/year:hh:mm:ss +0000] "request line" status bytes; bytes is "-" for 0, and the
  // request line "-" when none was read.
  void Write(std::string_view remoteAddress, std::time_t when, std::string_view requestLine, unsigned status,
             uint64_t bodyBytes);

  // The line Write would print, without its line end.
  static std::string FormatLine(std::string_view remoteAddress, std::time_t when, std::string_view requestLine,
                                unsigned status, uint64_t bodyBytes);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool owned_ = false;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_ACCESSLOG_H
