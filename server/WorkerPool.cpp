#include "WorkerPool.h"

#include <algorithm>
#include <system_error>

namespace sitedropserver {

namespace {

// Jobs whose ends make a decision on the limit.
constexpr size_t kWindow = 64;
// When the limit comes back, the jobs that start this soon after are not counted: the many that ran at
// once before it are still ending, and slow these down.
constexpr auto kSettle = std::chrono::milliseconds(2);

}  // namespace

TWorkerPool::TWorkerPool(size_t workers, size_t queue, size_t running, std::chrono::steady_clock::duration slow,
                         std::chrono::steady_clock::duration probeEvery)
    : workers_(std::max<size_t>(workers, 1)),
      queue_(queue),
      runningLimit_(running == 0 ? workers_ : std::min(running, workers_)),
      slow_(slow),
      probeEvery_(probeEvery),
      limit_(runningLimit_),
      limitSince_(std::chrono::steady_clock::now()) {}

bool TWorkerPool::MayStart() const { return stopping_ || jobs_.front().Early || running_ < limit_ + slowJobs_; }

size_t TWorkerPool::RunningLimit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

void TWorkerPool::SetLimit(size_t limit, std::chrono::steady_clock::time_point now) {
  limit_ = limit;
  limitSince_ = now;
  calls_ = quick_ = 0;
  running_ = slowJobs_ = 0;
  for (TThreadState& state : states_) state.Counted = state.Slow = false;
}

bool TWorkerPool::Ended(std::chrono::steady_clock::duration took, std::chrono::steady_clock::time_point now) {
  if (limit_ == workers_) return false;  // no limit to judge
  ++calls_;
  if (took < slow_) ++quick_;
  if (calls_ < kWindow) return false;
  const bool suits = quick_ * 2 >= calls_;
  calls_ = quick_ = 0;
  if (suits) return false;
  SetLimit(workers_, now);
  return true;
}

std::chrono::steady_clock::time_point TWorkerPool::Look() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  for (TThreadState& state : states_) {
    if (!state.Counted || state.Slow) continue;
    if (now - state.Started >= slow_) {
      state.Slow = true;
      ++slowJobs_;
    } else {
      next = std::min(next, state.Started + slow_);
    }
  }
  return next;
}

TWorkerPool::~TWorkerPool() { Stop(); }

bool TWorkerPool::Full() const {
  std::lock_guard lock(mutex_);
  // A job finds an idle thread, a thread yet to be started, or a place in the queue.
  const size_t room = threads_.size() < workers_ ? workers_ - threads_.size() : 0;
  return jobs_.size() >= idle_ + room + queue_;
}

bool TWorkerPool::Submit(std::function<void()> job) { return Start({std::move(job), false}, false); }

bool TWorkerPool::TryStartNow(std::function<void()> job) { return Start({std::move(job), true}, true); }

bool TWorkerPool::Start(TJob job, bool early) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  const size_t waiting = jobs_.size();
  const bool threadFree = waiting < idle_ || threads_.size() < workers_;
  if (early) {
    const size_t earlyLimit = std::max<size_t>(workers_ / 2, 1);
    if (!threadFree || early_ >= earlyLimit) return false;
    ++early_;
  } else {
    const size_t room = threads_.size() < workers_ ? workers_ - threads_.size() : 0;
    if (waiting >= idle_ + room + queue_) return false;
  }
  // A job that would wait while the pool may still grow gets a thread of its own.
  if (waiting >= idle_ && threads_.size() < workers_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for a running one, if there is any.
      if (threads_.empty()) {
        if (early) --early_;
        return false;
      }
    }
  }
  // Early jobs go first: they were given a free thread.
  if (early)
    jobs_.push_front(std::move(job));
  else
    jobs_.push_back(std::move(job));
  // A thread is woken for a job that may start now, or to wait for the next look when none does; else the
  // job waits for a running one.
  const bool wake = early || running_ + jobs_.size() <= limit_ + slowJobs_ || !looking_;
  lock.unlock();
  if (wake) ready_.notify_one();
  return true;
}

void TWorkerPool::Work() {
  std::unique_lock lock(mutex_);
  states_.emplace_back();
  TThreadState& state = states_.back();
  for (;;) {
    ++idle_;
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ready_.wait(lock);
        continue;
      }
      if (MayStart()) break;
      if (looking_) {
        ready_.wait(lock);
        continue;
      }
      const auto next = Look();
      if (MayStart()) {
        // The jobs that the look let go besides this thread's own get a thread each.
        const size_t places = limit_ + slowJobs_ > running_ ? limit_ + slowJobs_ - running_ : 1;
        for (size_t i = 1; i < std::min({places, jobs_.size(), idle_}); ++i) ready_.notify_one();
        break;
      }
      looking_ = true;
      if (next == std::chrono::steady_clock::time_point::max())
        ready_.wait(lock);  // not reached: some counted job is not slow yet, or one more may start
      else
        ready_.wait_until(lock, next);
      looking_ = false;
    }
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    TJob job = std::move(jobs_.front());
    jobs_.pop_front();
    if (!job.Early) {
      const auto now = std::chrono::steady_clock::now();
      if (limit_ > runningLimit_ && now - limitSince_ >= probeEvery_) SetLimit(runningLimit_, now);
      ++running_;
      state.Counted = true;
      state.Measured = now - limitSince_ >= kSettle;
      state.Started = now;
    }
    // When the jobs left must wait, an idle thread waits for the next look in this one's place.
    if (!jobs_.empty() && idle_ > 0 && !looking_ && !MayStart()) ready_.notify_one();
    lock.unlock();
    job.Run();
    job.Run = nullptr;  // what the job holds goes before the next one
    lock.lock();
    if (job.Early) {
      --early_;
    } else if (state.Counted) {
      --running_;
      if (state.Slow) --slowJobs_;
      state.Counted = state.Slow = false;
      const auto now = std::chrono::steady_clock::now();
      if (state.Measured && Ended(now - state.Started, now)) {
        // The jobs that wait for their turn may all start now.
        lock.unlock();
        ready_.notify_all();
        lock.lock();
      }
    }
  }
}

void TWorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  threads_.clear();
}

}  // namespace sitedropserver
