// The server's command line.
#ifndef SITEDROP_SERVER_OPTIONS_H
#define SITEDROP_SERVER_OPTIONS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sitedropserver {

// One --mount: the requests whose path is Prefix or lies below it go to the library.
struct TMount {
  std::string Prefix;  // "/upload"; empty for a mount at "/"
  std::string Library;
};

// One --error-page: the page sent in place of the server's own for a status.
struct TErrorPage {
  unsigned Status = 0;
  std::string File;
};

struct TServerOptions {
  std::string ListenHost = "127.0.0.1";
  uint16_t ListenPort = 8080;
  std::string Root;  // empty: no static files
  std::vector<TMount> Mounts;
  uint32_t ReadAhead = 49152;
  uint64_t MaxBody = 30000000;
  uint32_t TimeoutSeconds = 120;
  uint32_t HeaderTimeoutSeconds = 30;  // for the whole header; at most TimeoutSeconds takes effect
  uint32_t MaxConnections = 256;
  uint32_t MaxConnectionsPerClient = 64;  // 0: no limit
  std::vector<TErrorPage> ErrorPages;
  std::string AccessLog = "-";  // a file name, "-" for standard output, "off"
  bool Help = false;
};

// A command line the server cannot run with; what() says why.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Each option is "--name VALUE" or "--name=VALUE".
// Throws EUsage for an unknown option, a missing or malformed value, or a value out of range.
TServerOptions ParseCommandLine(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_OPTIONS_H
