// The threads that call the extensions, fed by a bounded queue of requests that are ready for them.
#ifndef SITEDROP_SERVER_WORKERPOOL_H
#define SITEDROP_SERVER_WORKERPOOL_H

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
// arrives; such calls hold at most half the threads, so that they cannot take every one. Thread-safe. Not
// copyable.
class TWorkerPool {
 public:
  TWorkerPool(size_t workers, size_t queue);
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

 private:
  struct TJob {
    std::function<void()> Run;
    bool Early = false;  // started by TryStartNow
  };
  bool Start(TJob job, bool early);
  void Work();

  const size_t workers_, queue_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TJob> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t early_ = 0;  // jobs of TryStartNow running
  bool stopping_ = false;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_WORKERPOOL_H
