// sitedrop-server: an HTTP/1.1 server for static files and ISAPI extension libraries.
#include <signal.h>

#include <cstdio>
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
  try {
    TServer server(options);
    server.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sitedrop-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
