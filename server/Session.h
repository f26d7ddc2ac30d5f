// One client connection on an I/O thread: reads its requests, buffers their bodies, writes the answers,
// all as asynchronous operations with deadlines, and hands the requests of mounted paths to the worker
// pool. What to answer is decided by the exchange (Exchange.h); the session does only the socket's I/O.
#ifndef SITEDROP_SERVER_SESSION_H
#define SITEDROP_SERVER_SESSION_H

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BodyStore.h"
#include "Exchange.h"
#include "IsapiBridge.h"
#include "RequestCheck.h"

namespace sitedropserver {

// Lives as long as its connection, owned by its own coroutine (and by a worker's call while one runs).
// Every use of the socket, the read buffer and the parser runs on the socket's executor, an I/O thread of
// its own, except while a worker's call owns the connection (the I/O thread then has nothing on it): the
// worker's ReadClient takes a Content-Length body from the read buffer through the parser and then from
// the socket itself (waiting for it with poll), and its WriteClient writes what the socket takes at once;
// everything else a call needs of the connection is posted to the I/O thread, and the worker waits for it. Start once;
// NotifyStop from any thread. Not copyable.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  using TClock = std::chrono::steady_clock;

  // socket: accepted on the executor of the I/O thread that is to run it. ended is called with the
  // session when it is destroyed.
  TSession(TServerContext& server, boost::asio::ip::tcp::socket socket, TPeer peer,
           std::function<void(TSession*)> ended);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // Serves the connection until it closes.
  void Start();
  // Asks the connection to close once no request is in progress: a wait for the next request ends at once.
  void NotifyStop();

 private:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;
  enum class TReadResult { Ok, Closed, TimedOut, Failed };
  enum class TBuffered { Whole, Failed, Streamable };
  class TStoredBody;
  class TLiveBody;
  class TWorkerSink;

  struct TRequest {
    std::optional<TRequestParser> Parser;
    TRequestFacts Facts;
    TRoute Route;
    // The client as the log, REMOTE_ADDR and the per-client limit name it (ClientOf), once the header is
    // read; empty before, for the peer's address.
    std::string Client;
    uint64_t BodyDelivered = 0;  // body bytes taken out of the parser so far
    TClock::time_point BodyStart;
    bool BodyFailed = false;
    bool BodyCutShort = false;  // the client stopped sending (silence or its side closed) before the body's end
    // The parser is past: the rest of a Content-Length body is read from the socket as it is (its bytes
    // counted in BodyDelivered), once the read buffer held none of it.
    bool Direct = false;
    std::string Held;  // the held bytes of the control block
    // The body, or its first part, read before the extension is called, and how far the extension has
    // read it; with Streaming, the rest comes from the socket while the extension reads it.
    std::unique_ptr<TBodyStore> Store;
    uint64_t StoreRead = 0;
    bool Streaming = false;
    // What the worker's call came to.
    TExtensionResponse Response;
    unsigned LoggedStatus = 0;
    DWORD Result = 0;
    ~TRequest();
    TDescriptorBudget* Budget = nullptr;  // given back the body file's descriptor, if it had one
  };
  using TRequestPtr = std::shared_ptr<TRequest>;

  // Waits for the first bytes of the next request, then runs Run; without a coroutine, so that an idle
  // connection holds as little as can be.
  void WaitForRequest();
  // Sets the timer to cancel the idle wait at the deadline (idleDeadline_, checked when it rings).
  void SetIdleTimer(TClock::time_point at);
  // Serves requests while they come; at an idle moment hands the connection back to WaitForRequest.
  awaitable<void> Run();
  // Runs an asynchronous operation (started when awaited) to its end or to the deadline; a timeout gives
  // asio::error::timed_out and leaves the socket open, so that a 408 can still be written. Every wait of
  // the socket goes through here.
  template <class TResult>
  awaitable<TResult> Await(awaitable<TResult> operation, TClock::time_point deadline);
  awaitable<size_t> ReadSome(TClock::time_point deadline, boost::system::error_code& ec, size_t size = 64 * 1024);
  awaitable<bool> WriteAll(const std::vector<boost::asio::const_buffer>& buffers);
  awaitable<bool> WriteText(const std::string& text);

  awaitable<TReadResult> ReadHeader(TRequest& request, TClock::time_point deadline, unsigned& errorStatus);
  // Takes at most size further body bytes; 0 at the end. False when the body cannot be read (timeout,
  // malformed chunking, the size limit, a closed connection); failureStatus then says which status fits.
  awaitable<bool> ReadBody(TRequest& request, char* data, size_t size, size_t& count, unsigned& failureStatus);
  // Reads the body into the request's store: whole, or (streamable) up to --body-buffer bytes when the
  // rest may stream to a free worker. Whole too for a Content-Length body cut short after its read-ahead
  // (BodyCutShort). Failed when it cannot be read or stored; failureStatus then says which status fits.
  awaitable<TBuffered> BufferBody(TRequest& request, bool streamable, unsigned& failureStatus);
  // Feeds the parser from the socket until it has delivered body bytes (with whole: the whole body, or
  // storeLimit bytes in the store), the body has ended, or it fails.
  awaitable<bool> FeedBody(TRequest& request, bool whole, uint64_t storeLimit, size_t& count, unsigned& failureStatus);
  awaitable<bool> Drain(TRequest& request);
  // The deadline of the next wait for body bytes: --timeout, and no later than the minimum rate allows.
  TClock::time_point BodyDeadline(const TRequest& request) const;
  // Waits until the socket has more of the body to read; false when it will not come: the body has failed,
  // cut short, with failureStatus 408 at its deadline, else 400.
  awaitable<bool> AwaitBodyBytes(TRequest& request, unsigned& failureStatus);
  // Whether every body byte has been taken, through the parser or past it.
  static bool BodyEnded(const TRequest& request);
  enum class TDirectRead { Done, Wait, Failed };
  // Reads at most size further bytes of a Content-Length body, never beyond its end, straight from the
  // socket without waiting; Wait when none has come. Needs a read buffer that holds none of the body.
  TDirectRead ReadDirectly(TRequest& request, char* data, size_t size, size_t& count);
  // The same on a worker whose call owns the connection, waiting (poll) for bytes under BodyDeadline.
  bool ReadOnWorker(TRequest& request, char* data, size_t size, size_t& count);
  // How many body bytes are still to be read, as the body sources and Drain count them: UINT64_MAX when
  // unknown (a chunked body still on the socket).
  static uint64_t UnreadBody(const TRequest& request);

  // Reads and answers one request. Returns whether the connection can serve another; sets linger when
  // the client may still be sending. Throws std::bad_alloc when memory runs out.
  awaitable<bool> ServeNext(const TRequestPtr& request, TClock::time_point headerDeadline, bool& linger);
  awaitable<bool> ServeStatic(TRequest& request);
  // Sends length bytes of the file from offset with sendfile, waiting (--timeout each time) while the
  // socket is full. Returns how many went out; fewer when the client is gone (broken_) or the file cannot
  // be read (then said on standard error, naming path).
  awaitable<uint64_t> SendFile(const TStaticFile& file, uint64_t offset, uint64_t length, const std::string& path);
  awaitable<bool> ServeExtension(const TRequestPtr& request);
  // Hands the call to the pool (early: at once, on a free worker) and waits for its end. False when the
  // pool did not take it.
  awaitable<bool> CallExtension(const TRequestPtr& request, bool early);
  // Sends a status the server answers itself: the one door for the server's own answers. Returns whether
  // the connection stays open.
  awaitable<bool> SendStatus(const TRequest& request, unsigned status, TKeepAliveFacts answer,
                             std::string extraHeaders = "");
  awaitable<bool> Refuse(const TRequest& request, unsigned status) {
    TKeepAliveFacts answer;
    answer.Refusal = true;
    return SendStatus(request, status, answer);
  }
  // The door of every response head the server composes itself (ResponseHead, StatusResponse), with
  // what follows it in the same write; an extension's head leaves through the bridge's sink. bodyFollows:
  // the caller sends a body right after it (a static file), which the head waits for in the socket.
  // Returns false when the write failed (broken_).
  awaitable<bool> SendHead(std::string head, bool bodyFollows = false);
  void LogRequest(const TRequest& request, unsigned status, uint64_t bytes);
  awaitable<void> LingerClose();

  // The socket's descriptor, whether the socket holds it or it is parked.
  int Descriptor() { return parked_ >= 0 ? parked_ : socket_.native_handle(); }
  // On the executor, while a worker's call owns the connection: Park takes the descriptor out of the
  // socket and its reactor (false when it cannot), Unpark gives it back (false, and broken_, when it cannot:
  // the descriptor is closed then). Every operation of the executor on the socket comes after an Unpark.
  bool Park();
  bool Unpark();

  // Runs operation on the session's executor from a worker thread and waits for its result.
  template <class TResult, class TOperation>
  TResult OnSession(TOperation operation);

  TServerContext& server_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;  // the deadline of the wait in progress
  boost::asio::steady_timer wake_;   // cancelled when a worker's call has ended
  boost::beast::flat_buffer buffer_;
  const TPeer peer_;
  std::function<void(TSession*)> ended_;
  std::optional<TClock::time_point> waited_;  // the header's deadline when WaitForRequest started Run
  uint64_t waitGeneration_ = 0;               // tells the deadline of the current wait from those of earlier ones
  // The idle wait's deadline, and the timer set for it: it may ring before the deadline (set for an earlier
  // wait), never after. The generation tells the timer's current setting from earlier ones.
  TClock::time_point idleDeadline_;
  uint64_t idleGeneration_ = 0;
  bool idleTimerSet_ = false;
  bool idleWait_ = false;
  int parked_ = -1;  // the descriptor taken out of socket_ by Park, or -1
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  bool triedParking_ = false;  // during the current call
  bool timedOut_ = false;
  bool waitingForRequest_ = false;
  bool broken_ = false;    // a write failed: nothing more can be sent
  bool answered_ = false;  // bytes of the current request's final response went out
  std::chrono::seconds timeout_;
  std::chrono::seconds headerTimeout_;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_SESSION_H
