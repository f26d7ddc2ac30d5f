// The temporary files of staged files (Env.h) that their writer left behind, and their removal.
//
// A staged file that the file system cannot keep unnamed is written under a temporary name in its target
// directory. A process killed while it writes leaves that file there; on a shared file system every
// machine sees it. The temporary name says whose it is:
//
//   .sitedrop-HOST-PID-RANDOM.tmp
//
// HOST this machine's name (letters, digits, '.', '_' and '-' kept, anything else as '_', at most 64
// bytes), PID the writing process's id in decimal, RANDOM 16 hex digits. A sweep of a directory removes
// the regular files named so that are stale:
//   - written by another process of this machine that no longer runs: at once;
//   - written by another machine (or in the older form ".sitedrop-RANDOM.tmp", whose writer is unknown),
//     or by a running process of this machine whose id another process may have taken over: once nothing
//     was written to it for kStaleAfterSeconds;
//   - never one of this process's own (its live staged files).
// "This machine" is a host name together with its process ids: machines (or containers) that share a file
// system must not share a host name unless they share their process ids too.
//
// The sweeps run without any scheduler: every staged file asks for one of its directory, and the
// sweeper runs at most one per directory per interval, on a thread of its own, off the request's path.
#ifndef SITEDROP_PLATFORM_STALEFILES_H
#define SITEDROP_PLATFORM_STALEFILES_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sitedrop {

// A temporary file of another machine, or of an unknown writer, is stale once its last write is this old:
// far beyond any wait of a live upload between two writes (sitedrop-server's --timeout is 120 s by default),
// and beyond the clock differences of machines that share a file system.
inline constexpr int64_t kStaleAfterSeconds = 3600;

// A temporary name for a staged file of process pid on host (as described above).
std::string TemporaryNameOf(const std::string& host, uint64_t pid, uint64_t random);

// Whose a temporary name is. Known is false for the older form without an owner.
struct TTemporaryOwner {
  bool Known = false;
  std::string Host;
  uint64_t Pid = 0;
};

// Whether name is a temporary name of ours (either form); when it is, owner receives its owner.
bool ParseTemporaryName(const std::string& name, TTemporaryOwner& owner);

// The rule above, on its own: whether the temporary file name, last written ageSeconds ago, is stale for
// process pid on host, given whether a process of that id runs here.
bool IsStale(const std::string& name, int64_t ageSeconds, const std::string& host, uint64_t pid,
             const std::function<bool(uint64_t)>& processRuns);

// Sweeps directory dir (in the system's own form) once: removes every stale temporary file in it, as
// this process sees them. Returns how many it removed. Never throws; a directory it cannot read is
// skipped. Implemented per system (EnvPosix.cpp, EnvWindows.cpp), as are the three below.
int SweepStaleFiles(const std::string& dir);

// This machine's name as temporary names carry it: SystemHostName() sanitized as above ("host" when the
// system cannot tell), read once per process.
std::string ThisHostName();

// The system's name of this machine; empty when it cannot tell.
std::string SystemHostName();

// This process's id.
uint64_t ThisProcessId();

// Whether a process with this id runs on this machine; true when the system cannot tell.
bool ProcessRuns(uint64_t pid);

// Runs sweeps of the directories asked for, each at most once per interval, on a worker thread that it
// starts when there is work and that ends when there is none. The worker holds the library loaded while it
// runs (on Windows, where an unload would otherwise pull the code from under it).
//
// Thread-safe: Request may be called from any thread at once. A child made by fork() inherits no worker:
// there Request does nothing, and the destructor leaves the parent's thread alone.
class TStaleFileSweeper {
 public:
  using TSweep = std::function<void(const std::string& dir)>;

  // sweep is what a pass over one directory does (SweepStaleFiles in production).
  explicit TStaleFileSweeper(TSweep sweep, std::chrono::steady_clock::duration interval = std::chrono::minutes(1));
  // Waits for a pass under way to end; passes only queued are dropped.
  ~TStaleFileSweeper();
  TStaleFileSweeper(const TStaleFileSweeper&) = delete;
  TStaleFileSweeper& operator=(const TStaleFileSweeper&) = delete;

  // Queues a pass over dir unless one was asked for within the interval. Returns at once; never throws
  // (a worker that cannot be started drops the pass).
  void Request(const std::string& dir) noexcept;

  // Waits until no pass is queued or under way (on Windows: and the worker has ended), for at most timeout.
  // Returns whether it is so.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct TWorker;  // the system's thread

  void Run() noexcept;
  bool StartWorker();  // with lock_ held
  static void WorkerMain(void* sweeper) noexcept;

  const TSweep sweep_;
  const uint64_t owner_;  // the process that made the sweeper
  const std::chrono::steady_clock::duration interval_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> asked_;  // last request per dir
  bool running_ = false;                                                          // a worker runs Run()
  bool stopping_ = false;                                                         // the destructor waits
  TWorker* worker_ = nullptr;
};

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_STALEFILES_H
