// The worker pool on its own: the bound of its queue, the share of threads that early jobs may take, and
// how many quick jobs run at once, and when.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "WorkerPool.h"

namespace sitedropserver {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until released.
struct TGate {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Open = false;
  int Running = 0;
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(Mutex);
      ++Running;
      Changed.notify_all();
      Changed.wait(lock, [this] { return Open; });
    };
  }
  // Waits (at most 5 s) until n jobs run.
  bool AwaitRunning(int n) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, 5s, [&] { return Running == n; });
  }
  void Release() {
    std::lock_guard lock(Mutex);
    Open = true;
    Changed.notify_all();
  }
};

TEST(WorkerPool, AFullQueueRefusesWhileAFreeThreadTakesAJobEvenWithoutAQueue) {
  struct TCase {
    size_t workers, queue;
  };
  for (const TCase c : {TCase{2, 0}, TCase{2, 3}}) {
    TGate gate;
    TWorkerPool pool(c.workers, c.queue);
    ASSERT_TRUE(pool.Submit(gate.Job()));
    ASSERT_TRUE(gate.AwaitRunning(1));
    // The first thread is busy: the second job gets a thread started for it.
    ASSERT_TRUE(pool.Submit(gate.Job())) << c.queue;
    ASSERT_TRUE(gate.AwaitRunning(2));
    for (size_t i = 0; i < c.queue; ++i) EXPECT_TRUE(pool.Submit(gate.Job())) << c.queue;
    EXPECT_TRUE(pool.Full()) << c.queue;
    EXPECT_FALSE(pool.Submit(gate.Job())) << c.queue;
    gate.Release();
    pool.Stop();  // runs what was queued
    EXPECT_EQ(gate.Running, static_cast<int>(c.workers + c.queue));
  }
  // An idle thread takes a job although no queue is allowed.
  TWorkerPool pool(1, 0);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    // Until the thread is back from the job before (a few milliseconds at most).
    for (int wait = 0; wait < 5000 && pool.Full(); ++wait) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pool.Submit([&] { ++done; })) << i;
  }
  pool.Stop();
  EXPECT_EQ(done, 3);
}

TEST(WorkerPool, EarlyJobsTakeAtMostHalfTheThreads) {
  TGate gate;
  TWorkerPool pool(4, 10);
  EXPECT_TRUE(pool.TryStartNow(gate.Job()));
  EXPECT_TRUE(pool.TryStartNow(gate.Job()));
  ASSERT_TRUE(gate.AwaitRunning(2));
  EXPECT_FALSE(pool.TryStartNow(gate.Job()));
  // The other half serves the queue.
  EXPECT_TRUE(pool.Submit(gate.Job()));
  EXPECT_TRUE(pool.Submit(gate.Job()));
  ASSERT_TRUE(gate.AwaitRunning(4));
  gate.Release();
  pool.Stop();
  EXPECT_FALSE(pool.Submit(gate.Job())) << "stopped";
}

TEST(WorkerPool, BeyondTheQuickJobsAtOnceAJobWaitsUntilOneEndsOrHasRunLong) {
  // One quick job at once, and a job counts as long only after 10 s: the second waits for the first to
  // end although three threads are free; an early job does not wait.
  {
    TGate gate;
    TWorkerPool pool(4, 10, 1, 10s);
    ASSERT_TRUE(pool.Submit(gate.Job()));
    ASSERT_TRUE(gate.AwaitRunning(1));
    ASSERT_TRUE(pool.Submit(gate.Job()));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.Running, 1);
    EXPECT_TRUE(pool.TryStartNow(gate.Job()));
    ASSERT_TRUE(gate.AwaitRunning(2));
    gate.Release();
    pool.Stop();
    EXPECT_EQ(gate.Running, 3);
  }
  // A job that has run 20 ms lets the next one go while it still runs.
  TGate gate;
  TWorkerPool pool(4, 10, 1, 20ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.Submit(gate.Job()));
  ASSERT_TRUE(pool.Submit(gate.Job()));
  ASSERT_TRUE(gate.AwaitRunning(2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  gate.Release();
  pool.Stop();
}

// Runs n jobs of the given length, one after another from the caller's side, and waits for their ends.
void RunJobs(TWorkerPool& pool, int n, std::chrono::microseconds length) {
  std::atomic<int> ended = 0;
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(pool.Submit([&ended, length] {
      if (length.count() > 0) std::this_thread::sleep_for(length);
      ++ended;
    }));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ended < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ended, n);
}

TEST(WorkerPool, TheLimitOnQuickJobsGoesWhenJobsTakeLongAndComesBackWhenTheyAreQuickAgain) {
  // One quick job at once among four threads; a job is quick within 2 ms; the limit is tried again after
  // 200 ms without it. The jobs that start in the first 2 ms of the limit are not counted.
  TWorkerPool pool(4, 200, 1, 2ms, 200ms);
  EXPECT_EQ(pool.RunningLimit(), 1u);
  // Jobs of 3 ms: under the limit none is quick, so all run at once.
  RunJobs(pool, 100, 3ms);
  EXPECT_EQ(pool.RunningLimit(), 4u);
  // Quick jobs within the time without the limit do not bring it back.
  RunJobs(pool, 80, 0ms);
  EXPECT_EQ(pool.RunningLimit(), 4u);
  // After it, the limit is tried on them and holds.
  std::this_thread::sleep_for(250ms);
  RunJobs(pool, 200, 100us);
  EXPECT_EQ(pool.RunningLimit(), 1u);
  // While it holds, jobs that take long again end it (after what is left of a window of quick ones).
  RunJobs(pool, 140, 3ms);
  EXPECT_EQ(pool.RunningLimit(), 4u);
  pool.Stop();
}

}  // namespace
}  // namespace sitedropserver
