// One client connection: reads its requests, answers static files and error statuses itself, and drives
// an extension through the ABI for the requests of a mounted path.
#ifndef SITEDROP_SERVER_CONNECTION_H
#define SITEDROP_SERVER_CONNECTION_H

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AccessLog.h"
#include "Extension.h"
#include "Options.h"

namespace sitedropserver {

// What every connection of a server shares. Read-only while connections run, but for Stopping.
struct TServerContext {
  TServerOptions Options;
  std::string RealRoot;  // the root's real path without a final slash; empty for no static files
  // Mount prefixes and their loaded extensions, the longest prefix first.
  std::vector<std::pair<std::string, const TExtension*>> Mounts;
  TAccessLog* Log = nullptr;
  std::atomic<bool> Stopping{false};
};

// Serves one accepted socket on the calling thread, with its own I/O context, so that an extension may
// block in any call without holding up other connections. Serve runs on one thread; NotifyStop may be
// called from any other while Serve runs. Not copyable.
class TConnection {
 public:
  using TClock = std::chrono::steady_clock;

  // Takes over the open socket descriptor of an IPv4 or IPv6 connection.
  TConnection(TServerContext& server, int socketDescriptor, bool ipv6);
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Answers requests until the connection closes; then closes the socket. Never throws.
  void Serve() noexcept;

  // Asks the connection to close once no request is in progress: a wait for the next request ends at once.
  void NotifyStop();

  // The extension's side, called through the control block on the thread of Serve.
  bool ExtensionRead(void* buffer, uint32_t& size);
  bool ExtensionWrite(const void* data, uint32_t size);
  bool ExtensionSendHeader(const char* statusText, const char* headerBlock);
  std::optional<std::string> ServerVariable(const std::string& name) const;
  // HSE_APPEND_LOG_PARAMETER: text joins the note of the request's access-log line. False when no
  // request is being served.
  bool ExtensionAppendLog(std::string_view text);

 private:
  using TParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  enum class TReadResult { Ok, Closed, TimedOut, Failed };

  struct TRequest {
    std::optional<TParser> Parser;
    std::string RequestLine;
    std::string Method, Target, RawPath, Path, Query;
    bool Head = false, KeepAlive = false, ExpectContinue = false, Chunked = false;
    uint64_t ContentLength = 0;  // for a Content-Length body
    uint64_t BodyDelivered = 0;  // body bytes taken out of the parser so far
    TClock::time_point BodyStart;
    bool BodyFailed = false;
    std::string Held;
  };

  struct TResponse {
    unsigned Status = 0;
    uint64_t BodySent = 0;      // body bytes sent or, for HEAD, counted
    bool HeaderGiven = false;   // the extension handed over its header
    bool RawWritten = false;    // the extension wrote without a header
    std::string PendingHeader;  // status line and header lines not yet on the wire
    std::optional<uint64_t> Announced;
    bool KeepAlive = false;
  };

  // Runs one asynchronous operation to its end or to the deadline; a timeout gives asio::error::timed_out.
  template <class Initiate>
  size_t Await(Initiate&& initiate, TClock::time_point deadline, boost::system::error_code& ec);
  size_t ReadSome(TClock::time_point deadline, boost::system::error_code& ec);
  bool WriteAll(const std::vector<boost::asio::const_buffer>& buffers);
  bool WriteText(const std::string& text) { return WriteAll({boost::asio::buffer(text)}); }

  TReadResult ReadHeader(TRequest& request, unsigned& errorStatus);
  unsigned CheckRequest(TRequest& request);
  // Takes at most size further body bytes; 0 at the end. False when the body cannot be read (timeout,
  // malformed chunking, the size limit, a closed connection); failureStatus then says which status fits.
  bool ReadBody(TRequest& request, char* buffer, size_t size, size_t& count, unsigned& failureStatus);
  bool Drain(TRequest& request, uint64_t limit);
  uint64_t UnreadBody(const TRequest& request) const;
  bool HasBody(const TRequest& request) const;

  bool ServeRequest(TRequest& request);
  bool ServeStatic(TRequest& request);
  bool ServeExtension(TRequest& request, const std::string& prefix, const TExtension& extension);
  // Sends a status the server answers itself. Returns whether the connection stays open.
  bool SendStatus(const TRequest& request, unsigned status, bool keepAlive, const std::string& extraHeaders = "");
  std::string ServerHeaders(bool keepAlive, unsigned version) const;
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
  bool waitingForRequest_ = false;
  bool broken_ = false;  // a write failed: nothing more can be sent
  std::chrono::seconds timeout_;

  // The request an extension is serving, while it runs.
  TRequest* current_ = nullptr;
  TResponse* response_ = nullptr;
  std::string currentPrefix_;
  // What the extension asked to append to the current request's log line; taken by LogRequest.
  std::string logNote_;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_CONNECTION_H
