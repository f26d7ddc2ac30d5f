// The worker pool on its own: the bound of its queue, and the share of threads that early jobs may take.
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

}  // namespace
}  // namespace sitedropserver
