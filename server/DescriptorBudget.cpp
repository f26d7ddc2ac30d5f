/*
 * Works out how many descriptors connections and their files may hold, then counts those taken.
 * Start raises the soft limit and passes it with the current usage to Set, which fixes the caps
 * and clears the count; Take compares that shared count with its caller's cap. The caps are plain
 * fields, so Set must finish before other threads take descriptors.
 */
#include "DescriptorBudget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace sitedropserver {
namespace {

int64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 16;
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the directory's own
}

}  // namespace

std::string TDescriptorBudget::Start(uint32_t maxConnections, uint32_t workers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const int64_t soft = limit.rlim_cur == RLIM_INFINITY
                           ? int64_t(1) << 30
                           : static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, 1u << 30));
  Set(soft, OpenDescriptors(), workers);
  if (connectionCap_ >= maxConnections) return {};
  return "warning: the descriptor limit is " + std::to_string(limit_) + " (hard limit " +
         (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)) +
         "): it leaves room for " + std::to_string(connectionCap_) + " connections, not --max-connections " +
         std::to_string(maxConnections) +
         "; further ones get 503. Raise it (LimitNOFILE= in a systemd unit, ulimit -n) to at least " +
         std::to_string(limit_ - connectionCap_ + maxConnections);
}

void TDescriptorBudget::Set(int64_t limit, int64_t open, uint32_t workers) {
  limit_ = limit;
  const int64_t free = std::max<int64_t>(limit - open, 0);
  // The reserve, but never more than half of what is free: a small table still serves some connections.
  const int64_t reserve = std::min<int64_t>(kReserveBase + kPerWorker * workers, free / 2);
  // With limit 1024, 10 open and 8 workers, 1014 are free and the reserve is 160: connections stop
  // at 854, files at 934.
  connectionCap_ = free - reserve;
  fileCap_ = free - reserve / 2;
  used_ = 0;
}

// A failed exchange reloads used, so the cap is checked again before each try and two threads
// cannot both take the last descriptor.
bool TDescriptorBudget::Take(int64_t cap) {
  int64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used >= cap) return false;
  } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
  return true;
}

}  // namespace sitedropserver
