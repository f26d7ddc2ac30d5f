// The server: listens, hands each connection to a thread of its own, reopens its access log on SIGHUP or
// SIGUSR1, and stops on SIGINT or SIGTERM.
#ifndef SITEDROP_SERVER_SERVER_H
#define SITEDROP_SERVER_SERVER_H

#include <condition_variable>
#include <map>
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
  // Runs a connection on a thread of its own; the client's count is taken, and given back at its end.
  void StartConnection(boost::asio::ip::tcp::socket socket, const std::string& client);
  // The client's address, by which connections are counted ("-" when it cannot be told).
  static std::string ClientOf(const boost::asio::ip::tcp::socket& socket);
  // Takes one connection off the client's count. Called with mutex_ held.
  void Forget(const std::string& client);
  void Stop();

  std::unique_ptr<TAccessLog> log_;
  std::vector<std::unique_ptr<TExtension>> extensions_;
  TServerContext context_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::set<TConnection*> connections_;
  std::map<std::string, uint32_t> clients_;  // connections open per client address
  size_t refusals_ = 0;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_SERVER_H
