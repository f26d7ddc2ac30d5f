// The server: listens, hands each connection to a thread of its own, reopens its access log on SIGHUP or
// SIGUSR1, and stops on SIGINT or SIGTERM.
#ifndef SITEDROP_SERVER_SERVER_H
#define SITEDROP_SERVER_SERVER_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Connection.h"
#include "Options.h"

namespace sitedropserver {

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
  // signal. Returns once every connection has ended.
  void Run();

 private:
  void Accept();
  void Refuse(boost::asio::ip::tcp::socket socket);
  void StartConnection(boost::asio::ip::tcp::socket socket);
  void Stop();

  std::unique_ptr<TAccessLog> log_;
  std::vector<std::unique_ptr<TExtension>> extensions_;
  TServerContext context_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::set<TConnection*> connections_;
  size_t refusals_ = 0;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_SERVER_H
