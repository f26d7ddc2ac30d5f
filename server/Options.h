// The server's command line.
#ifndef SITEDROP_SERVER_OPTIONS_H
#define SITEDROP_SERVER_OPTIONS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientAddress.h"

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
  uint32_t MaxConnections = 10000;
  uint32_t MaxConnectionsPerClient = 64;  // 0: no limit
  std::vector<TErrorPage> ErrorPages;
  std::string AccessLog = "-";  // a file name, "-" for standard output, "off"
  // Whether an extension's request body is read whole before the extension is called. Off, a body with
  // Content-Length streams from the socket through ReadClient; a chunked body is read whole either way.
  bool RequestBuffering = true;
  uint64_t BodyBuffer = 1024 * 1024;  // body bytes kept in memory; the rest goes to a file in TempDir
  std::string TempDir;                // where bodies beyond BodyBuffer go; see DefaultTempDir
  uint32_t IoThreads = 0;             // threads running the connections' I/O; 0: one per core
  uint32_t Workers = 0;               // threads calling extensions; 0: DefaultWorkers
  uint32_t Queue = 1024;              // requests ready for an extension that may wait for a worker
  // Proxies whose X-Forwarded-For names the client (--trusted-proxy).
  std::vector<TAddressRange> TrustedProxies;
  // Path prefixes of uploaded content (--untrusted), without a final slash; "" for the whole site.
  std::vector<std::string> UntrustedPrefixes;
  std::string Charset;  // added to text/* types of static files (--charset); empty for none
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

// The directory for bodies when --temp-dir is not given: $TMPDIR when set and not empty, else /var/tmp.
std::string DefaultTempDir();

// The worker threads when --workers is not given: 32 with request buffering (the most calls sitedrop
// serves at once), 256 without, where each call may wait for its client's bytes.
uint32_t DefaultWorkers(bool requestBuffering);

// The --help text.
std::string UsageText();

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_OPTIONS_H
