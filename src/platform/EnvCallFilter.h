// The one seam of the system's env for tests: a filter that sees each system call of the env before the
// system is asked, and may make it fail as if the system had answered so. Production uses DefaultEnv(),
// which has no filter; the tests' fault-injecting env (tests/support/FaultEnv.h) is built on this.
#ifndef SITEDROP_PLATFORM_ENVCALLFILTER_H
#define SITEDROP_PLATFORM_ENVCALLFILTER_H

#include <memory>

#include "platform/Env.h"

namespace sitedrop {

// The calls of the system's implementation that a TCallFilter sees, each before the system is asked.
enum class TEnvCall {
  Open,      // opening a file to read it
  Create,    // creating a staged file (an unnamed one where the file system has them, else a named one)
  Write,     // one write of a staged file's bytes
  Flush,     // making a staged file's bytes durable (fdatasync, FlushFileBuffers)
  Link,      // giving an unnamed staged file a name (linkat)
  Rename,    // moving a staged file to its target name (rename, MoveFileEx)
  DirFlush,  // making a directory's entries durable (fsync of the directory; POSIX only)
  Mkdir,     // creating a directory
  Rmdir,     // removing a directory
};
inline constexpr int kEnvCallCount = 9;

// Decides, before each call of the system's implementation, whether that call fails.
class TCallFilter {
 public:
  virtual ~TCallFilter() = default;
  // 0 lets the call go to the system; any other value makes it fail at once with that error (an errno
  // value on POSIX, a GetLastError value on Windows) as if the system had answered so. Called on the
  // thread making the call, possibly from several threads at once.
  virtual int Before(TEnvCall call) = 0;
};

// A new instance of the system's implementation that puts every call of the kinds above to filter first.
// filter must outlive the env.
std::unique_ptr<TEnv> NewSystemEnv(TCallFilter& filter);

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_ENVCALLFILTER_H
