// The process's descriptors, shared between connections, the files of their bodies and answers, and what
// the extensions open during their calls: connections are admitted only while a reserve is left for the
// rest, so that a full table never fails an extension's files or an answer the server still owes.
#ifndef SITEDROP_SERVER_DESCRIPTORBUDGET_H
#define SITEDROP_SERVER_DESCRIPTORBUDGET_H

#include <atomic>
#include <cstdint>
#include <string>

namespace sitedropserver {

// Thread-safe, but for Start. Not copyable.
class TDescriptorBudget {
 public:
  // The descriptors kept back from connections: the 503 answers in flight, the access log and the
  // server's own, and kPerWorker for each worker's call.
  static constexpr int64_t kReserveBase = 128;
  static constexpr int64_t kPerWorker = 4;

  TDescriptorBudget() = default;
  TDescriptorBudget(const TDescriptorBudget&) = delete;
  TDescriptorBudget& operator=(const TDescriptorBudget&) = delete;

  // Raises the soft descriptor limit to the hard one, counts the descriptors open now, and sets the
  // reserve. Returns a warning for standard error when the limit leaves room for fewer than
  // maxConnections, else an empty text.
  std::string Start(uint32_t maxConnections, uint32_t workers);
  // Sets the figures directly (for tests): limit descriptors, open of them in use now.
  void Set(int64_t limit, int64_t open, uint32_t workers);

  // Takes a descriptor for a new connection: false when that would eat into the reserve.
  bool TakeConnection() { return Take(connectionCap_); }
  // Takes a descriptor for a connection's file (a body's temporary file, a static file): false when
  // fewer than half the reserve would be left.
  bool TakeFile() { return Take(fileCap_); }
  // Takes a descriptor for what the server can do without (a static file kept open between requests):
  // false once half the room of connections is in use, so that it never stands in a connection's way.
  bool TakeSpare() { return Take(connectionCap_ / 2); }
  void Give() { used_.fetch_sub(1, std::memory_order_relaxed); }

  int64_t Limit() const { return limit_; }
  // The connections the limit leaves room for.
  int64_t ConnectionRoom() const { return connectionCap_; }

 private:
  bool Take(int64_t cap);

  std::atomic<int64_t> used_{0};  // descriptors of connections and their files
  int64_t limit_ = 0, connectionCap_ = 0, fileCap_ = 0;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_DESCRIPTORBUDGET_H
