// The server: listens, spreads the connections over a fixed set of I/O threads, calls the extensions on a
// pool of workers, reopens its access log on SIGHUP or SIGUSR1, and stops on SIGINT or SIGTERM.
#ifndef SITEDROP_SERVER_SERVER_H
#define SITEDROP_SERVER_SERVER_H

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DescriptorBudget.h"
#include "Exchange.h"
#include "Options.h"
#include "WorkerPool.h"

namespace sitedropserver {

class TSession;

// Loads the mounted extensions, listens and serves until SIGINT or SIGTERM. Then it stops accepting, waits
// for the requests in progress, and unloads the extensions (each gets TerminateExtension first). Used from
// one thread. Not copyable.
class TServer {
 public:
  // Throws EExtensionLoad when an extension does not load, std::runtime_error when the root is no
  // directory, the access log cannot be opened, or the address cannot be listened on.
  explicit TServer(const TServerOptions& options);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Prints "listening on http://HOST:PORT" on standard output once listening, then serves until a stop
  // signal. Returns once every connection has ended and the workers and I/O threads are done.
  void Run();

 private:
  using TWorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // The I/O thread for the next connection: the one holding the fewest among those open to connections.
  size_t NextThread();
  void Accept();
  // After a failed accept that a retry at once would repeat (no descriptor, no memory): waits a moment.
  void PauseAccepting(const boost::system::error_code& ec);
  void Admit(boost::asio::ip::tcp::socket socket, size_t thread);
  void Refuse(boost::asio::ip::tcp::socket socket, const std::string& address);
  // Called when a session ends: its client's count and its descriptor are given back.
  void Ended(TSession* session, const std::string& client, size_t thread);
  void Stop();
  // Waits for every session to end, then lets the I/O threads end and stops the workers. Idempotent.
  void Finish();

  std::unique_ptr<TAccessLog> log_;
  std::vector<std::unique_ptr<TExtension>> extensions_;
  TDescriptorBudget descriptors_;
  TServerContext context_;
  std::unique_ptr<TWorkerPool> pool_;
  boost::asio::io_context io_;  // the acceptor, the signals; run by the thread of Run
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptPause_;
  bool acceptFailing_ = false;
  // The I/O threads, each with a context of its own; connections are given to them in turn.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<TWorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::vector<size_t> threadConnections_;  // the connections each I/O thread holds, under mutex_

  std::mutex mutex_;
  std::condition_variable ended_;
  std::unordered_map<TSession*, std::weak_ptr<TSession>> sessions_;
  std::map<std::string, uint32_t> clients_;  // connections open per client address
  std::atomic<size_t> refusals_{0};
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_SERVER_H
