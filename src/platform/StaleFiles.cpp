#include "platform/StaleFiles.h"

#include <algorithm>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <thread>
#endif

namespace sitedrop {
namespace {

constexpr char kPrefix[] = ".sitedrop-";
constexpr char kSuffix[] = ".tmp";
constexpr size_t kRandomDigits = 16;
constexpr size_t kHostLimit = 64;
// Directories remembered for the interval; beyond this many the expired ones are forgotten.
constexpr size_t kAskedLimit = 4096;

bool IsHex(const std::string& text) {
  if (text.size() != kRandomDigits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Sanitized(const std::string& raw) {
  std::string host;
  for (const char c : raw.substr(0, kHostLimit)) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    host += kept ? c : '_';
  }
  return host.empty() ? "host" : host;
}

}  // namespace

std::string TemporaryNameOf(const std::string& host, uint64_t pid, uint64_t random) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%llu-%016llx", static_cast<unsigned long long>(pid),
                static_cast<unsigned long long>(random));
  return kPrefix + host + tail + kSuffix;
}

bool ParseTemporaryName(const std::string& name, TTemporaryOwner& owner) {
  const size_t prefix = sizeof kPrefix - 1;
  const size_t suffix = sizeof kSuffix - 1;
  if (name.size() < prefix + suffix + kRandomDigits || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
    return false;
  }
  const std::string middle = name.substr(prefix, name.size() - prefix - suffix);
  if (IsHex(middle)) {
    owner = TTemporaryOwner{};
    return true;
  }
  // HOST-PID-RANDOM, read from the end: the host name may hold dashes of its own.
  const size_t randomDash = middle.rfind('-');
  if (randomDash == std::string::npos || randomDash == 0 || !IsHex(middle.substr(randomDash + 1))) return false;
  const size_t pidDash = middle.rfind('-', randomDash - 1);
  if (pidDash == std::string::npos || pidDash == 0) return false;
  const std::string pid = middle.substr(pidDash + 1, randomDash - pidDash - 1);
  if (!IsDecimal(pid)) return false;
  owner.Known = true;
  owner.Host = middle.substr(0, pidDash);
  owner.Pid = std::stoull(pid);
  return true;
}

bool IsStale(const std::string& name, int64_t ageSeconds, const std::string& host, uint64_t pid,
             const std::function<bool(uint64_t)>& processRuns) {
  TTemporaryOwner owner;
  if (!ParseTemporaryName(name, owner)) return false;
  if (owner.Known && owner.Host == host) {
    if (owner.Pid == pid) return false;
    if (!processRuns(owner.Pid)) return true;
  }
  return ageSeconds >= kStaleAfterSeconds;
}

std::string ThisHostName() {
  static const std::string host = Sanitized(SystemHostName());
  return host;
}

// ---------------------------------------------------------------------------------------------------
// The sweeper

#ifdef _WIN32
// A thread of the system's own: it holds a reference to the module that holds this code, and drops it as
// it exits (FreeLibraryAndExitThread), so an unload waits for it and never takes the code away under it.
struct TStaleFileSweeper::TWorker {
  HANDLE Thread = nullptr;
  DWORD Id = 0;
};

namespace {
struct TWorkerStart {
  void* Sweeper;
  HMODULE Module;
  void (*Main)(void*) noexcept;
};

DWORD WINAPI WorkerThread(LPVOID parameter) {
  const TWorkerStart start = *static_cast<TWorkerStart*>(parameter);
  delete static_cast<TWorkerStart*>(parameter);
  start.Main(start.Sweeper);
  ::FreeLibraryAndExitThread(start.Module, 0);
}
}  // namespace

bool TStaleFileSweeper::StartWorker() {
  if (worker_ == nullptr) worker_ = new TWorker;
  if (worker_->Thread != nullptr) {
    ::CloseHandle(worker_->Thread);  // the one before has left Run()
    worker_->Thread = nullptr;
  }
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&TStaleFileSweeper::WorkerMain), &module)) {
    return false;
  }
  auto* start = new TWorkerStart{this, module, &TStaleFileSweeper::WorkerMain};
  worker_->Thread = ::CreateThread(nullptr, 0, WorkerThread, start, 0, &worker_->Id);
  if (worker_->Thread == nullptr) {
    delete start;
    ::FreeLibrary(module);
    return false;
  }
  return true;
}

TStaleFileSweeper::~TStaleFileSweeper() {
  bool wait = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    queue_.clear();
    // A worker that has left Run() touches nothing of this object any more. One still in it holds the
    // module, so this runs under an unload only on the worker itself (its own last reference) or at the
    // process's exit, when the system has ended the worker already and its handle is signalled.
    wait = running_ && worker_ != nullptr && worker_->Thread != nullptr && worker_->Id != ::GetCurrentThreadId();
  }
  if (wait) ::WaitForSingleObject(worker_->Thread, INFINITE);
  if (worker_ != nullptr && worker_->Thread != nullptr) ::CloseHandle(worker_->Thread);
  delete worker_;
}
#else
struct TStaleFileSweeper::TWorker {
  std::thread Thread;
};

bool TStaleFileSweeper::StartWorker() {
  if (worker_ == nullptr) worker_ = new TWorker;
  // The one before has left Run() (running_ is false) and touches no state any more: it ends at once.
  if (worker_->Thread.joinable()) worker_->Thread.join();
  try {
    worker_->Thread = std::thread(&TStaleFileSweeper::WorkerMain, this);
  } catch (...) {
    return false;
  }
  return true;
}

TStaleFileSweeper::~TStaleFileSweeper() {
  if (ThisProcessId() != owner_) return;  // a forked child's copy: the worker is the parent's
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    queue_.clear();
  }
  if (worker_ != nullptr && worker_->Thread.joinable()) worker_->Thread.join();
  delete worker_;
}
#endif

TStaleFileSweeper::TStaleFileSweeper(TSweep sweep, std::chrono::steady_clock::duration interval)
    : sweep_(std::move(sweep)), owner_(ThisProcessId()), interval_(interval) {}

void TStaleFileSweeper::WorkerMain(void* sweeper) noexcept { static_cast<TStaleFileSweeper*>(sweeper)->Run(); }

void TStaleFileSweeper::Request(const std::string& dir) noexcept {
  // A forked child has a copy of this object but not its worker, and perhaps a lock held by it.
  if (ThisProcessId() != owner_) return;
  try {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto asked = asked_.find(dir);
    if (asked != asked_.end() && now - asked->second < interval_) return;
    if (asked_.size() >= kAskedLimit) {
      for (auto it = asked_.begin(); it != asked_.end();) {
        it = now - it->second >= interval_ ? asked_.erase(it) : std::next(it);
      }
    }
    asked_[dir] = now;
    queue_.push_back(dir);
    if (!running_) {
      running_ = StartWorker();
      if (!running_) queue_.clear();
    }
  } catch (...) {
    // No memory for the request: this pass is skipped, a later upload asks again.
  }
}

void TStaleFileSweeper::Run() noexcept {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_ && !queue_.empty()) {
    const std::string dir = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    try {
      sweep_(dir);
    } catch (...) {
      // A failed pass removes what it could; the next one tries again.
    }
    guard.lock();
  }
  running_ = false;
  idle_.notify_all();
}

bool TStaleFileSweeper::WaitIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> guard(lock_);
  if (!idle_.wait_until(guard, deadline, [&] { return !running_ && queue_.empty(); })) return false;
#ifdef _WIN32
  // The worker has left Run() but may not have ended yet, and until it has it holds the module: an unload
  // that follows would leave the library loaded. Its own handle is waited for, so that no request that
  // starts a new worker meanwhile can close it under the wait.
  HANDLE thread = nullptr;
  if (worker_ != nullptr && worker_->Thread != nullptr && worker_->Id != ::GetCurrentThreadId() &&
      !::DuplicateHandle(::GetCurrentProcess(), worker_->Thread, ::GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE,
                         0)) {
    thread = nullptr;
  }
  guard.unlock();
  if (thread != nullptr) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD result = ::WaitForSingleObject(thread, static_cast<DWORD>(std::max<int64_t>(0, left.count())));
    ::CloseHandle(thread);
    return result == WAIT_OBJECT_0;
  }
#endif
  return true;
}

}  // namespace sitedrop
