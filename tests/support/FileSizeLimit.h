// A full disk, played by a file-size limit in a child process.
#ifndef SITEDROP_TESTS_SUPPORT_FILESIZELIMIT_H
#define SITEDROP_TESTS_SUPPORT_FILESIZELIMIT_H

#ifndef _WIN32

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace sitedrop::testing {

// Runs body in a child process in which no file may grow beyond limit bytes (a longer write fails with
// EFBIG rather than raising SIGXFSZ), and returns the child's exit status: body's result, or -1 when the
// child did not exit normally.
inline int RunWithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_FSIZE, &cap);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace sitedrop::testing

#endif  // _WIN32

#endif  // SITEDROP_TESTS_SUPPORT_FILESIZELIMIT_H
