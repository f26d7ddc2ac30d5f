// sitedrop-server: an HTTP/1.1 server for static files and ISAPI extension libraries.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Options.h"
#include "Server.h"

int main(int argc, char** argv) {
  using namespace sitedropserver;
  TServerOptions options;
  try {
    options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const EUsage& e) {
    std::fprintf(stderr, "sitedrop-server: %s\n%s", e.what(), UsageText().c_str());
    return 2;
  }
  if (options.Help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  // A client that goes away must not end the process; writes report the failure instead.
  signal(SIGPIPE, SIG_IGN);
  // A body file beyond the process's file-size limit must fail its write (and be answered 507), not end
  // the process.
  signal(SIGXFSZ, SIG_IGN);
  // Only bodies beyond memory need the directory, so it does not stop the start; but the operator should
  // not learn of it from the first large upload.
  if (access(options.TempDir.c_str(), W_OK | X_OK) != 0)
    std::fprintf(stderr,
                 "sitedrop-server: warning: --temp-dir %s: %s; bodies beyond --body-buffer will be answered 500\n",
                 options.TempDir.c_str(), std::strerror(errno));
  try {
    TServer server(options);
    server.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sitedrop-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
