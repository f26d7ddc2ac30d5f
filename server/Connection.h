// One client connection: reads its requests, answers static files and error statuses itself, and drives
// an extension through the ABI for the requests of a mounted path.
#ifndef SITEDROP_SERVER_CONNECTION_H
#define SITEDROP_SERVER_CONNECTION_H

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AccessLog.h"
#include "BodyStore.h"
#include "ClientAddress.h"
#include "Extension.h"
#include "Options.h"
#include "RequestCheck.h"
#include "ServerResponse.h"
#include "StaticAnswer.h"

namespace sitedropserver {

// What every connection of a server shares. Read-only while connections run, but for Stopping and
// ForwardedClients (thread-safe itself).
struct TServerContext {
  TServerOptions Options;
  std::string RealRoot;  // the root's real path without a final slash; empty for no static files
  TStaticSite Static;    // RealRoot and the options of static files
  // Mount prefixes and their loaded extensions, the longest prefix first.
  std::vector<std::pair<std::string, const TExtension*>> Mounts;
  TAccessLog* Log = nullptr;
  TErrorPages Pages;
  // The requests in progress of each client that a trusted proxy forwards, for the per-client limit.
  TClientTally ForwardedClients;
  std::atomic<bool> Stopping{false};
};

// Serves one accepted socket on the calling thread, with its own I/O context, so that an extension may
// block in any call without holding up other connections. Serve runs on one thread; NotifyStop may be
// called from any other while Serve runs. Not copyable.
class TConnection {
 public:
  using TClock = std::chrono::steady_clock;

  // Takes over the descriptor of a socket that an acceptor gave, IPv4 or IPv6; when the constructor throws,
  // accepted keeps it.
  TConnection(TServerContext& server, boost::asio::ip::tcp::socket& accepted);
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Answers requests until the connection closes; then closes the socket. Never throws.
  void Serve() noexcept;

  // Asks the connection to close once no request is in progress: a wait for the next request ends at once.
  void NotifyStop();

  // Gives the socket's descriptor back from a connection whose Serve never ran; -1 when it has none.
  int ReleaseSocket();

 private:
  enum class TReadResult { Ok, Closed, TimedOut, Failed };
  class TSocketBody;
  class TStoredBody;
  class TSocketSink;

  struct TRequest {
    std::optional<TRequestParser> Parser;
    TRequestFacts Facts;
    uint64_t BodyDelivered = 0;  // body bytes taken out of the parser so far
    TClock::time_point BodyStart;
    bool BodyFailed = false;
    bool BodyCutShort = false;  // the client stopped sending (silence or its side closed) before the body's end
    std::string Held;           // the held bytes of the control block
    // A body read whole before the extension is called, and how far the extension has read it.
    std::unique_ptr<TBodyStore> Store;
    uint64_t StoreRead = 0;
    // The client as the log and the extension name it: the forwarded client through a trusted proxy;
    // empty for the socket's remote address.
    std::string Client;
  };

  // Runs one asynchronous operation to its end or to the deadline; a timeout gives asio::error::timed_out
  // and leaves the socket open, so that a 408 can still be written. Every wait of the connection goes
  // through here.
  template <class Initiate>
  size_t Await(Initiate&& initiate, TClock::time_point deadline, boost::system::error_code& ec);
  size_t ReadSome(TClock::time_point deadline, boost::system::error_code& ec);
  bool WriteAll(const std::vector<boost::asio::const_buffer>& buffers);
  bool WriteText(const std::string& text) { return WriteAll({boost::asio::buffer(text)}); }

  TReadResult ReadHeader(TRequest& request, unsigned& errorStatus);
  // Takes at most size further body bytes; 0 at the end. False when the body cannot be read (timeout,
  // malformed chunking, the size limit, a closed connection); failureStatus then says which status fits.
  bool ReadBody(TRequest& request, char* buffer, size_t size, size_t& count, unsigned& failureStatus);
  // Reads the whole body into a new body store (request.Store). True too for a Content-Length body cut
  // short after its read-ahead (request.BodyCutShort): the store then holds what came. False when it
  // cannot be read or stored; failureStatus then says which status fits (507, 503 or 500 when the store
  // failed, which is also logged).
  bool BufferBody(TRequest& request, unsigned& failureStatus);
  // Feeds the parser from the socket until it has delivered body bytes (with whole: the whole body), the
  // body has ended, or it fails. Adds the body bytes delivered to count.
  bool FeedBody(TRequest& request, bool whole, size_t& count, unsigned& failureStatus);
  bool Drain(TRequest& request, uint64_t limit);
  // How many body bytes are still to be read, as both body sources and Drain count them:
  // UINT64_MAX when unknown (a chunked body still on the socket).
  static uint64_t UnreadBody(const TRequest& request);
  bool HasBody(const TRequest& request) const;

  // Reads and answers one request. Returns whether the connection can serve another; sets linger when
  // the client may still be sending. Throws std::bad_alloc when memory runs out.
  bool ServeNext(TRequest& request, bool& linger);
  bool ServeRequest(TRequest& request);
  bool ServeStatic(TRequest& request);
  // Sends length bytes of the file from offset, waiting (--timeout each time) while the socket is full.
  // Returns how many went out; fewer when the client is gone or the file cannot be read (then said on
  // standard error, naming path).
  uint64_t SendFile(const TStaticFile& file, uint64_t offset, uint64_t length, const std::string& path);
  bool ServeExtension(TRequest& request, const std::string& prefix, const TExtension& extension);
  // Sends a status the server answers itself. Returns whether the connection stays open.
  bool SendStatus(const TRequest& request, unsigned status, bool keepAlive, const std::string& extraHeaders = "");
  void LogRequest(const TRequest& request, unsigned status, uint64_t bytes);
  void LingerClose();

  TServerContext& server_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::string remoteAddress_;
  uint16_t remotePort_ = 0;
  std::string localAddress_;
  uint16_t localPort_ = 0;
  bool viaProxy_ = false;  // the remote address is a --trusted-proxy
  bool waitingForRequest_ = false;
  bool broken_ = false;    // a write failed: nothing more can be sent
  bool answered_ = false;  // bytes of the current request's final response went out
  std::chrono::seconds timeout_;
  std::chrono::seconds headerTimeout_;
  // What the extension appended to the current request's log entry; taken by LogRequest.
  std::string logNote_;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_CONNECTION_H
