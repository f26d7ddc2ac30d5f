// The threads that call the extensions, fed by a bounded queue of requests that are ready for them.
#ifndef SITEDROP_SERVER_WORKERPOOL_H
#define SITEDROP_SERVER_WORKERPOOL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sitedropserver {

// At most `workers` threads, started as the work needs them and kept until Stop, take jobs in the order
// they came. At most `queue` jobs wait for a thread; Submit refuses one beyond. Besides, a job may be
// started at once on a thread that is free now (TryStartNow), for a call that reads its body while it still
// arrives; such calls hold at most half the threads, so that they cannot take every one.
// Of the other jobs, at most `running` that started less than `slow` ago run at once: a further one waits,
// even with a thread free, until one of them ends or has run for `slow`, as a completion port lets another
// thread go when one waits. Quick calls then take turns on a few threads instead of crowding each other on
// the processors and on the file system's locks, while calls that take long (a flush to the disk, a client
// that sends slowly) still fill every thread.
// That limit holds only while it suits the calls: of 64 calls that ended under it, if fewer than half ended
// within `slow`, the calls wait for something (a durable site flushes every file), taking turns would only
// cost them, and all `workers` run at once. Every `probeEvery` after that, the limit is tried again, by the
// same rule. Thread-safe. Not copyable.
class TWorkerPool {
 public:
  // running 0: as many as workers, so that no job waits while a thread is free.
  TWorkerPool(size_t workers, size_t queue, size_t running = 0,
              std::chrono::steady_clock::duration slow = std::chrono::microseconds(300),
              std::chrono::steady_clock::duration probeEvery = std::chrono::seconds(1));
  ~TWorkerPool();  // Stop
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Queues job, or runs it on a free thread. False when the queue is full, the pool is stopping, or no
  // thread can be started while none runs; the job is then dropped.
  bool Submit(std::function<void()> job);
  // Whether Submit would refuse a job now (the queue is full).
  bool Full() const;
  // Runs job at once on a free thread when one is free and fewer than half the threads (at least one) run
  // such jobs; false, and the job dropped, otherwise.
  bool TryStartNow(std::function<void()> job);
  // Waits for the running and queued jobs, then ends the threads. Further jobs are refused.
  void Stop();
  // How many jobs that started less than `slow` ago may run at once now: `running`, or `workers` while the
  // limit does not suit the calls.
  size_t RunningLimit() const;

 private:
  struct TJob {
    std::function<void()> Run;
    bool Early = false;  // started by TryStartNow
  };
  // What a thread runs, as far as `running` is concerned.
  struct TThreadState {
    bool Counted = false;   // a job that is not early
    bool Slow = false;      // seen running for `slow` at the last look
    bool Measured = false;  // its end tells whether the limit suits the calls
    std::chrono::steady_clock::time_point Started;
  };
  // Sets limit_; the jobs running go on uncounted.
  void SetLimit(size_t limit, std::chrono::steady_clock::time_point now);
  // Counts a job that ended after took; true when the pool opened.
  bool Ended(std::chrono::steady_clock::duration took, std::chrono::steady_clock::time_point now);
  bool MayStart() const;
  // Marks the counted jobs that have run for `slow`; returns when the next of the others will have.
  std::chrono::steady_clock::time_point Look();
  bool Start(TJob job, bool early);
  void Work();

  const size_t workers_, queue_, runningLimit_;
  const std::chrono::steady_clock::duration slow_, probeEvery_;
  size_t limit_;  // runningLimit_, or workers_ while the calls wait for something
  std::chrono::steady_clock::time_point limitSince_;
  size_t calls_ = 0, quick_ = 0;  // jobs that ended in this window, and those within slow_
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TJob> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t early_ = 0;      // jobs of TryStartNow running
  size_t running_ = 0;    // the other jobs running
  size_t slowJobs_ = 0;   // of them, those marked slow
  bool looking_ = false;  // an idle thread waits for the next look
  std::deque<TThreadState> states_;
  bool stopping_ = false;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_WORKERPOOL_H
