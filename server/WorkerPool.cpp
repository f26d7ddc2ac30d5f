#include "WorkerPool.h"

#include <algorithm>
#include <system_error>

namespace sitedropserver {

TWorkerPool::TWorkerPool(size_t workers, size_t queue) : workers_(std::max<size_t>(workers, 1)), queue_(queue) {}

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
  lock.unlock();
  ready_.notify_one();
  return true;
}

void TWorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    TJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.Run();
    job.Run = nullptr;  // what the job holds goes before the next one
    lock.lock();
    if (job.Early) --early_;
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
