#include "Session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>

#include "DescriptorBudget.h"
#include "HttpText.h"
#include "OpenFiles.h"
#include "ServerResponse.h"
#include "WorkerPool.h"

namespace sitedropserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After the first --timeout seconds of a body, it must have come at this average rate at least, so that a
// client dripping bytes cannot hold a connection for ever.
constexpr uint64_t kMinimumBodyRate = 4096;
// Before a close, what the client still sends is read and dropped for this long at most, so that it sees
// the response rather than a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr uint64_t kLingerBytes = 64ull * 1024 * 1024;
constexpr size_t kWriteSlice = 256 * 1024;
// A static file goes out in sendfile calls of at most this much; after this much without a wait for the
// socket, the I/O thread's other connections get their turn.
constexpr uint64_t kSendTurn = 4 * 1024 * 1024;
// A static body of at most this much is read into the head's buffer and written with it.
constexpr uint64_t kSmallFile = 32 * 1024;
constexpr size_t kBodyReadSize = 128 * 1024;
// A worker that reads more than this of a body from the socket takes the socket out of the reactor.
constexpr uint64_t kParkFrom = 4 * 1024 * 1024;
// A chunk line, or the last chunk's line with the trailer, CR LFs included, may be this long at most: the
// parser is shown no more of it at once, so whatever does not fit is refused rather than held.
constexpr size_t kChunkLineLimit = 32 * 1024;
// A body may stream to a free worker when it is at least this large (and larger than --body-buffer), once
// its first --body-buffer bytes have come within kStreamWithin of its start: a client that sends that fast
// is not one that will hold the worker for long. 8 MiB itself streams: resumable clients commonly send
// their chunks in that size. A smaller body costs little in the temporary file (written at the client's
// pace, read back from the page cache) and never holds a worker while it arrives.
constexpr uint64_t kStreamFrom = 8 * 1024 * 1024;
constexpr auto kStreamWithin = std::chrono::seconds(2);

// A full queue is said once a second at most on standard error (each refusal has its log line).
void SayQueueFull(uint32_t queue) {
  static std::atomic<std::time_t> said{0};
  const std::time_t now = std::time(nullptr);
  std::time_t last = said.load();
  if (now != last && said.compare_exchange_strong(last, now))
    std::fprintf(stderr, "sitedrop-server: %u requests wait for a worker (--queue): answering 503\n", queue);
}

// A forwarded client's place in the tally of its requests in progress, given back when the request ends.
struct TTallyPlace {
  TClientTally* Tally = nullptr;
  std::string Client;
  TTallyPlace() = default;
  TTallyPlace(const TTallyPlace&) = delete;
  TTallyPlace& operator=(const TTallyPlace&) = delete;
  ~TTallyPlace() {
    if (Tally) Tally->Leave(Client);
  }
};

}  // namespace

// The request body as the extension reads it: from the body store it was read into, at disk speed.
class TSession::TStoredBody : public TBodySource {
 public:
  explicit TStoredBody(TRequest& request) : request_(request) {}
  bool Read(char* data, size_t size, size_t& count) override {
    if (request_.Store->Read(request_.StoreRead, data, size, count)) return false;
    request_.StoreRead += count;
    // A body that stopped short ends in a failed read, as it would have when read from the socket.
    if (count == 0 && size > 0 && request_.BodyCutShort) {
      cutShortSeen_ = true;
      return false;
    }
    return true;
  }
  uint64_t Unread() const override { return UnreadBody(request_); }
  bool Failed() const override { return cutShortSeen_ || bool(request_.Store->Failure()); }

 private:
  TRequest& request_;
  bool cutShortSeen_ = false;
};

// The request body as the extension reads it while it arrives: what the store holds of its start, then
// the socket, read on the session's executor.
class TSession::TLiveBody : public TBodySource {
 public:
  TLiveBody(TSession& session, TRequest& request) : session_(session), request_(request) {}
  bool Read(char* data, size_t size, size_t& count) override {
    if (request_.Store && request_.StoreRead < request_.Store->Size()) {
      if (request_.Store->Read(request_.StoreRead, data, size, count)) {
        request_.BodyFailed = true;
        return false;
      }
      request_.StoreRead += count;
      return true;
    }
    // A Content-Length body is read on this thread, with no hand-off to the I/O thread per read: what the
    // read buffer holds of it through the parser, then the rest straight from the socket into the
    // extension's buffer.
    if (!request_.Facts.Chunked) return session_.ReadOnWorker(request_, data, size, count);
    return session_.OnSession<bool>([&]() -> awaitable<bool> {
      unsigned failure = 0;
      if (!session_.Unpark()) co_return false;
      co_return co_await session_.ReadBody(request_, data, size, count, failure);
    });
  }
  uint64_t Unread() const override { return UnreadBody(request_); }
  bool Failed() const override { return request_.BodyFailed; }

 private:
  TSession& session_;
  TRequest& request_;
};

// The answer, written to the socket. While the call runs, the connection's I/O thread has no operation on
// the socket (it waits for the call's end, and the worker's own reads end before ReadClient returns), so
// the worker writes what the socket takes at once itself; the rest goes to the I/O thread, with the
// write's deadline, and the worker waits for it.
class TSession::TWorkerSink : public TResponseSink {
 public:
  explicit TWorkerSink(TSession& session) : session_(session) {}
  bool Write(const std::vector<asio::const_buffer>& buffers) override {
    if (session_.broken_) return false;
    if (buffers.empty()) return true;
    session_.answered_ = true;
    std::vector<asio::const_buffer> rest = buffers;
    while (!rest.empty()) {
      iovec pieces[8];
      size_t count = 0;
      for (; count < rest.size() && count < 8; ++count)
        pieces[count] = {const_cast<void*>(rest[count].data()), rest[count].size()};
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      const ssize_t sent = ::sendmsg(session_.Descriptor(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        session_.broken_ = true;
        return false;
      }
      if (sent <= 0) break;  // the socket takes no more now
      size_t left = static_cast<size_t>(sent);
      while (!rest.empty() && left >= rest.front().size()) {
        left -= rest.front().size();
        rest.erase(rest.begin());
      }
      if (left > 0) rest.front() += left;
    }
    if (rest.empty()) return true;
    return session_.OnSession<bool>([&]() -> awaitable<bool> {
      if (!session_.Unpark()) co_return false;
      co_return co_await session_.WriteAll(rest);
    });
  }

 private:
  TSession& session_;
};

TSession::TRequest::~TRequest() {
  if (Store && Store->InFile() && Budget) Budget->Give();
}

TSession::TSession(TServerContext& server, tcp::socket socket, TPeer peer, std::function<void(TSession*)> ended)
    : server_(server),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      wake_(socket_.get_executor()),
      peer_(std::move(peer)),
      ended_(std::move(ended)),
      timeout_(server.Options.TimeoutSeconds),
      headerTimeout_(std::min(server.Options.HeaderTimeoutSeconds, server.Options.TimeoutSeconds)) {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // Every wait goes through the reactor, and sendfile and a worker's writes must never block the thread
  // they run on.
  socket_.non_blocking(true, ec);
}

TSession::~TSession() {
  if (parked_ >= 0) ::close(parked_);
  error_code ignored;
  socket_.close(ignored);
  if (ended_) ended_(this);
}

void TSession::Start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
}

void TSession::WaitForRequest() {
  // An idle connection holds no buffer and no coroutine: the wait reads nothing until bytes come, and
  // costs the socket, its deadline and the wait itself.
  buffer_.shrink_to_fit();
  if (server_.Stopping) return;
  const TClock::time_point deadline = TClock::now() + headerTimeout_;
  // The deadline's timer is set again only when it would ring too late: a connection that asks again and
  // again within the header timeout leaves it as it is, and when it rings early it is set on to the
  // deadline of the wait then in progress.
  idleDeadline_ = deadline;
  if (!idleTimerSet_ || timer_.expiry() > deadline) SetIdleTimer(deadline);
  waitingForRequest_ = true;
  idleWait_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), deadline](const error_code& ec) {
    self->idleWait_ = false;
    self->waitingForRequest_ = false;
    // A timeout, a stop or a failure: the idle connection closes, unanswered.
    if (ec) return;
    self->waited_ = deadline;
    asio::co_spawn(
        self->socket_.get_executor(), [self] { return self->Run(); }, asio::detached);
  });
}

void TSession::SetIdleTimer(TClock::time_point at) {
  const uint64_t generation = ++idleGeneration_;
  idleTimerSet_ = true;
  timer_.expires_at(at);
  // It holds the session weakly, so that a connection that has ended does not wait for it.
  timer_.async_wait([weak = weak_from_this(), generation](const error_code& e) {
    const std::shared_ptr<TSession> self = weak.lock();
    if (!self || generation != self->idleGeneration_) return;
    self->idleTimerSet_ = false;
    if (e || !self->idleWait_) return;
    if (TClock::now() < self->idleDeadline_) {
      self->SetIdleTimer(self->idleDeadline_);
      return;
    }
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void TSession::NotifyStop() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->waitingForRequest_ && self->buffer_.size() == 0) {
      error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
}

template <class TResult>
asio::awaitable<TResult> TSession::Await(awaitable<TResult> operation, TClock::time_point deadline) {
  const uint64_t generation = ++waitGeneration_;
  timedOut_ = false;
  // The idle wait's timer, if set, is given up for this one.
  ++idleGeneration_;
  idleTimerSet_ = false;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation](const error_code& e) {
    if (e || generation != self->waitGeneration_) return;
    self->timedOut_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
  TResult result = co_await std::move(operation);
  ++waitGeneration_;
  timer_.cancel();
  error_code& ec = std::get<0>(result);
  if (timedOut_ && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  co_return result;
}

template <class TResult, class TOperation>
TResult TSession::OnSession(TOperation operation) {
  std::promise<TResult> done;
  std::future<TResult> result = done.get_future();
  asio::co_spawn(
      socket_.get_executor(),
      [&]() -> awaitable<void> {
        try {
          done.set_value(co_await operation());
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      },
      asio::detached);
  return result.get();
}

asio::awaitable<size_t> TSession::ReadSome(TClock::time_point deadline, error_code& ec, size_t size) {
  auto space = buffer_.prepare(size);
  // Bytes that are there already (a request after the wait for it, a body arriving fast) are taken at
  // once from the non-blocking socket, without a deadline or a turn of the I/O loop.
  size_t n = socket_.read_some(space, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [e, m] = co_await Await(socket_.async_read_some(space, kTuple), deadline);
    n = m;
    ec = e;
  }
  buffer_.commit(n);
  co_return n;
}

asio::awaitable<bool> TSession::WriteAll(const std::vector<asio::const_buffer>& buffers) {
  if (broken_) co_return false;
  answered_ = true;
  const size_t total = asio::buffer_size(buffers);
  if (total <= kWriteSlice) {
    auto [ec, n] = co_await Await(asio::async_write(socket_, buffers, kTuple), TClock::now() + timeout_);
    if (ec) broken_ = true;
    co_return !ec;
  }
  // A large write gets --timeout per slice, not for the whole: a slow reader is not a stuck one.
  for (const asio::const_buffer& buffer : buffers)
    for (size_t offset = 0; offset < buffer.size(); offset += kWriteSlice) {
      auto slice = asio::buffer(buffer + offset, std::min(kWriteSlice, buffer.size() - offset));
      auto [ec, n] = co_await Await(asio::async_write(socket_, slice, kTuple), TClock::now() + timeout_);
      if (ec) {
        broken_ = true;
        co_return false;
      }
    }
  co_return true;
}

asio::awaitable<bool> TSession::WriteText(const std::string& text) {
  std::vector<asio::const_buffer> buffers(1, asio::buffer(text));
  co_return co_await WriteAll(buffers);
}

asio::awaitable<TSession::TReadResult> TSession::ReadHeader(TRequest& request, TClock::time_point deadline,
                                                            unsigned& errorStatus) {
  request.Parser.emplace();
  TRequestParser& parser = *request.Parser;
  LimitParser(parser, server_.Options.MaxBody);
  waitingForRequest_ = buffer_.size() == 0;
  for (;;) {
    const THeaderScan scan = ScanHeader(parser, buffer_, errorStatus);
    if (parser.got_some()) waitingForRequest_ = false;
    if (scan == THeaderScan::Done) co_return TReadResult::Ok;
    if (scan == THeaderScan::Failed) co_return TReadResult::Failed;
    if (server_.Stopping && buffer_.size() == 0) co_return TReadResult::Closed;
    error_code ec;
    co_await ReadSome(deadline, ec);
    if (ec == asio::error::timed_out) {
      waitingForRequest_ = false;
      co_return buffer_.size() == 0 ? TReadResult::Closed : TReadResult::TimedOut;
    }
    if (ec) {
      waitingForRequest_ = false;
      co_return TReadResult::Closed;
    }
  }
}

uint64_t TSession::UnreadBody(const TRequest& request) {
  const uint64_t stored =
      request.Store ? request.Store->Size() - std::min(request.Store->Size(), request.StoreRead) : 0;
  if (request.Store && !request.Streaming) {
    // Counted as if the body streamed from the socket: what is left of a Content-Length body (so that the
    // same requests keep their connection either way), nothing of a chunked one, read whole before.
    return request.Facts.Chunked ? 0 : stored;
  }
  if (BodyEnded(request)) return stored;
  if (request.Facts.Chunked) return UINT64_MAX;  // unknown: as large as can be
  return stored + (request.Facts.ContentLength - request.BodyDelivered);
}

asio::awaitable<bool> TSession::ReadBody(TRequest& request, char* data, size_t size, size_t& count,
                                         unsigned& failureStatus) {
  count = 0;
  failureStatus = 400;
  if (request.BodyFailed) co_return false;
  if (BodyEnded(request) || size == 0) co_return true;
  if (request.Direct) {
    // The parser is past: the rest of the body is read from the socket as it is.
    for (;;) {
      const TDirectRead read = ReadDirectly(request, data, size, count);
      if (read != TDirectRead::Wait) co_return read == TDirectRead::Done;
      if (!co_await AwaitBodyBytes(request, failureStatus)) co_return false;
    }
  }
  auto& body = request.Parser->get().body();
  body.Store = nullptr;
  body.Data = data;
  body.Size = size;
  co_return co_await FeedBody(request, false, UINT64_MAX, count, failureStatus);
}

asio::awaitable<bool> TSession::AwaitBodyBytes(TRequest& request, unsigned& failureStatus) {
  auto [ec] = co_await Await(socket_.async_wait(tcp::socket::wait_read, kTuple), BodyDeadline(request));
  if (!ec) co_return true;
  failureStatus = ec == asio::error::timed_out ? 408 : 400;
  request.BodyFailed = true;
  request.BodyCutShort = true;
  co_return false;
}

asio::awaitable<TSession::TBuffered> TSession::BufferBody(TRequest& request, bool streamable, unsigned& failureStatus) {
  failureStatus = 400;
  if (!request.Store) {
    request.Store =
        std::make_unique<TBodyStore>(server_.Options.BodyBuffer, server_.Options.TempDir, server_.BodyFiles);
    request.Budget = server_.Descriptors;
    // A body that cannot fit in memory goes to the file from its first byte, unless its start is to stay
    // in memory for a worker that may take the rest from the socket.
    if (!request.Facts.Chunked && !streamable) request.Store->Expect(request.Facts.ContentLength);
  }
  auto& body = request.Parser->get().body();
  body.Store = request.Store.get();
  size_t count = 0;
  const uint64_t storeLimit = streamable ? server_.Options.BodyBuffer : UINT64_MAX;
  bool read = co_await FeedBody(request, true, storeLimit, count, failureStatus);
  body.Store = nullptr;
  if (read && streamable && !BodyEnded(request) && request.Store->Size() >= storeLimit) co_return TBuffered::Streamable;
  // A Content-Length body that stopped short (the client went quiet or closed its side) after its
  // read-ahead is handed to the extension as far as it came, its last read failing, just as when it
  // streams from the socket: the extension's own answer to a cut transfer stays the one the client gets.
  // One that stopped within the read-ahead is answered by the server, as always.
  if (!read && request.BodyCutShort && !request.Facts.Chunked && !body.StoreFailure)
    read = request.Store->Size() >= std::min<uint64_t>(request.Facts.ContentLength, server_.Options.ReadAhead);
  if (read && !body.StoreFailure) body.StoreFailure = request.Store->Finish();
  if (body.StoreFailure) {
    // The access log shows only the status; the operator needs the reason.
    std::fprintf(stderr, "sitedrop-server: cannot keep a request body in %s: %s\n", server_.Options.TempDir.c_str(),
                 body.StoreFailure.message().c_str());
    failureStatus = StatusForStoreFailure(body.StoreFailure);
    request.BodyFailed = true;
    co_return TBuffered::Failed;
  }
  co_return read ? TBuffered::Whole : TBuffered::Failed;
}

asio::awaitable<bool> TSession::FeedBody(TRequest& request, bool whole, uint64_t storeLimit, size_t& count,
                                         unsigned& failureStatus) {
  TRequestParser& parser = *request.Parser;
  auto& body = parser.get().body();
  // Eager: one put takes every chunk the buffer holds, so tiny chunks cost a parse each, not a call each.
  parser.eager(true);
  bool delivered = false;
  for (;;) {
    if (BodyEnded(request)) co_return true;
    if (body.Store && body.Store->Size() >= storeLimit) co_return true;
    if (body.Store && !request.Facts.Chunked && (request.Direct || buffer_.size() == 0)) {
      // Nothing of a Content-Length body is left in the read buffer: the rest goes from the socket
      // straight into the store, without a copy through the buffer and the parser.
      char* at = nullptr;
      size_t room = 0;
      if (error_code ec = body.Store->Room(at, room)) {
        body.StoreFailure = ec;
        failureStatus = StatusForStoreFailure(ec);
        request.BodyFailed = true;
        co_return false;
      }
      size_t taken = 0;
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(room, storeLimit - body.Store->Size()));
      const TDirectRead read = ReadDirectly(request, at, wanted, taken);
      body.Store->Commit(taken);
      count += taken;
      if (read == TDirectRead::Done) continue;
      if (read == TDirectRead::Failed) {
        failureStatus = 400;
        co_return false;
      }
      if (!co_await AwaitBodyBytes(request, failureStatus)) co_return false;
      continue;
    }
    if (buffer_.size() > 0) {
      const size_t room = body.Size;
      const uint64_t stored = body.Store ? body.Store->Size() : 0;
      error_code ec;
      asio::const_buffer input = buffer_.data();
      if (request.Facts.Chunked) input = asio::buffer(input.data(), std::min(input.size(), kChunkLineLimit));
      // A body whose start is kept for a worker (Content-Length: every byte shown is a body byte) is shown
      // no more than fits below the limit.
      if (body.Store && storeLimit != UINT64_MAX)
        input = asio::buffer(input.data(), static_cast<size_t>(std::min<uint64_t>(input.size(), storeLimit - stored)));
      size_t used = parser.put(input, ec);
      buffer_.consume(used);
      const size_t taken = body.Store ? static_cast<size_t>(body.Store->Size() - stored) : room - body.Size;
      count += taken;
      request.BodyDelivered += taken;
      delivered = delivered || taken > 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        failureStatus = StatusForParseError(ec);
        request.BodyFailed = true;
        co_return false;
      }
      if (parser.is_done()) co_return true;
      // A reader takes what has come; it is given more only while more is there to be had at once, so
      // that a worker is woken once per buffer it asked for rather than once per read.
      if (delivered && !whole && (body.Size == 0 || buffer_.size() > 0 || socket_.available(ec) == 0)) co_return true;
      if (body.Store && body.Store->Size() >= storeLimit) co_return true;
      // Parsed on to a line it could not finish, or to the end of what it was shown: show it the rest.
      if (used > 0 && buffer_.size() > 0) continue;
      // An unfinished chunk line or trailer: when the parser could not finish it within all it was
      // shown, it is too long.
      if (used == 0 && input.size() >= kChunkLineLimit) {
        request.BodyFailed = true;
        co_return false;
      }
      // The read buffer is empty now: a stored Content-Length body goes on straight from the socket.
      if (body.Store && !request.Facts.Chunked && buffer_.size() == 0) continue;
    }
    error_code ec;
    co_await ReadSome(BodyDeadline(request), ec, kBodyReadSize);
    if (ec) {
      failureStatus = ec == asio::error::timed_out ? 408 : 400;
      request.BodyFailed = true;
      request.BodyCutShort = true;
      co_return false;
    }
  }
}

TSession::TClock::time_point TSession::BodyDeadline(const TRequest& request) const {
  // --timeout between two reads, and no later than the minimum average rate allows.
  const TClock::time_point byRate =
      request.BodyStart + timeout_ + std::chrono::milliseconds(request.BodyDelivered * 1000 / kMinimumBodyRate);
  return std::min(TClock::now() + timeout_, byRate);
}

bool TSession::BodyEnded(const TRequest& request) {
  return request.Parser->is_done() || (request.Direct && request.BodyDelivered >= request.Facts.ContentLength);
}

TSession::TDirectRead TSession::ReadDirectly(TRequest& request, char* data, size_t size, size_t& count) {
  count = 0;
  request.Direct = true;
  // Never beyond the body: what follows it is the next request's, for the parser.
  const uint64_t left = request.Facts.ContentLength - std::min(request.BodyDelivered, request.Facts.ContentLength);
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, left));
  if (wanted == 0) return TDirectRead::Done;
  for (;;) {
    const ssize_t n = ::recv(Descriptor(), data, wanted, MSG_DONTWAIT);
    if (n > 0) {
      count = static_cast<size_t>(n);
      request.BodyDelivered += count;
      return TDirectRead::Done;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TDirectRead::Wait;
    // The client closed its side, or the connection failed, before the body's end.
    request.BodyFailed = true;
    request.BodyCutShort = true;
    return TDirectRead::Failed;
  }
}

bool TSession::ReadOnWorker(TRequest& request, char* data, size_t size, size_t& count) {
  count = 0;
  if (request.BodyFailed) return false;
  if (BodyEnded(request) || size == 0) return true;
  if (!request.Direct && buffer_.size() > 0) {
    // Body bytes read ahead with the header or the body's start: the parser takes them out of the buffer
    // (and leaves what follows the body there, for the next request).
    TRequestParser& parser = *request.Parser;
    auto& body = parser.get().body();
    body.Store = nullptr;
    body.Data = data;
    body.Size = size;
    parser.eager(true);
    error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    count = size - body.Size;
    request.BodyDelivered += count;
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      request.BodyFailed = true;
      return false;
    }
    if (count > 0 || BodyEnded(request)) return true;
  }
  // A long body read here would wake the I/O thread's reactor for every batch of bytes that arrives
  // (it watches the socket, edge-triggered, though it has nothing on it): the socket leaves the reactor
  // while the worker reads it, once per call.
  if (parked_ < 0 && !triedParking_ && request.Facts.ContentLength - request.BodyDelivered > kParkFrom) {
    triedParking_ = true;
    OnSession<bool>([&]() -> awaitable<bool> { co_return Park(); });
  }
  // The worker waits for the client's bytes as ReadBody would, under the same deadline; the I/O thread
  // has nothing on the socket meanwhile.
  const TClock::time_point deadline = BodyDeadline(request);
  for (;;) {
    const TDirectRead read = ReadDirectly(request, data, size, count);
    if (read != TDirectRead::Wait) return read == TDirectRead::Done;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    if (wait.count() <= 0) {
      request.BodyFailed = true;
      request.BodyCutShort = true;
      return false;
    }
    pollfd ready{Descriptor(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<int64_t>(wait.count(), 3600 * 1000))) < 0 && errno != EINTR) {
      request.BodyFailed = true;
      return false;
    }
  }
}

bool TSession::Park() {
  error_code ec;
  const tcp::endpoint local = socket_.local_endpoint(ec);
  if (ec) return false;
  protocol_ = local.protocol();
  const int fd = socket_.release(ec);
  if (ec) return false;
  parked_ = fd;
  return true;
}

bool TSession::Unpark() {
  if (parked_ < 0) return true;
  const int fd = std::exchange(parked_, -1);
  error_code ec;
  socket_.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    broken_ = true;
    return false;
  }
  socket_.non_blocking(true, ec);
  return true;
}

asio::awaitable<bool> TSession::Drain(TRequest& request) {
  if (UnreadBody(request) > kDrainLimit) co_return false;
  if (request.Store && !request.Streaming) co_return !request.BodyFailed;  // nothing left on the socket
  if (request.BodyFailed) co_return false;
  std::vector<char> scratch(16 * 1024);
  for (;;) {
    size_t count = 0;
    unsigned status = 0;
    if (!co_await ReadBody(request, scratch.data(), scratch.size(), count, status)) co_return false;
    if (count == 0) co_return BodyEnded(request);
  }
}

asio::awaitable<bool> TSession::SendStatus(const TRequest& request, unsigned status, TKeepAliveFacts answer,
                                           std::string extraHeaders) {
  const unsigned version = request.Parser && request.Parser->is_header_done() ? request.Parser->get().version() : 11;
  const bool keepAlive = KeepAlive(request.Facts, server_.Stopping, answer);
  const std::string page = server_.Pages.PageFor(status);
  co_await SendHead(StatusResponse(status, keepAlive, version, request.Facts.Head, page, extraHeaders));
  LogRequest(request, status, request.Facts.Head ? 0 : page.size());
  co_return keepAlive && !broken_;
}

asio::awaitable<bool> TSession::SendHead(std::string head, bool bodyFollows) {
  if (broken_) co_return false;
  answered_ = true;
  // A head is small: the socket nearly always takes it at once, so it is offered so first, without a
  // deadline or a turn of the I/O loop. A body that the caller sends right after it goes out in the same
  // segment (MSG_MORE), so that the client wakes once for both.
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (bodyFollows ? MSG_MORE : 0);
  size_t done = 0;
  while (done < head.size()) {
    const ssize_t sent = ::send(socket_.native_handle(), head.data() + done, head.size() - done, flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      co_return false;
    }
    if (sent <= 0) break;  // the socket takes no more now
    done += static_cast<size_t>(sent);
  }
  if (done == head.size()) co_return true;
  std::vector<asio::const_buffer> rest(1, asio::buffer(head.data() + done, head.size() - done));
  co_return co_await WriteAll(rest);
}

void TSession::LogRequest(const TRequest& request, unsigned status, uint64_t bytes) {
  server_.Log->Write(request.Client.empty() ? peer_.Address : request.Client, std::time(nullptr),
                     request.Facts.RequestLine, status, bytes, request.Response.LogNote);
}

asio::awaitable<void> TSession::LingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    const TClock::time_point end = TClock::now() + std::min<std::chrono::seconds>(timeout_, kLingerTime);
    uint64_t dropped = 0;
    while (dropped < kLingerBytes && TClock::now() < end) {
      buffer_.clear();
      size_t n = co_await ReadSome(end, ec);
      if (ec) break;
      dropped += n;
    }
  }
  socket_.close(ec);
}

asio::awaitable<void> TSession::Run() {
  // Whether the client may still be sending when the connection ends: then what it sends is read and
  // dropped for a while, since a close with unread data resets the connection and can destroy the answer
  // before the client has read it.
  bool linger = false;
  for (bool more = true; more;) {
    // From the end of the previous response (or the connection's start), idle time included: a client
    // that holds a connection with a header it never finishes loses it after --header-timeout.
    TClock::time_point headerDeadline = TClock::now() + headerTimeout_;
    if (waited_) {
      headerDeadline = *std::exchange(waited_, std::nullopt);
    } else if (buffer_.size() == 0) {
      // Idle: the coroutine ends, and the wait for the next request goes on without it (WaitForRequest).
      WaitForRequest();
      co_return;
    }
    TRequestPtr request;
    bool outOfMemory = false;
    try {
      request = std::make_shared<TRequest>();
      answered_ = false;
      more = co_await ServeNext(request, headerDeadline, linger);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (...) {
      // An I/O object failing: the connection ends.
      linger = true;
      more = false;
    }
    if (outOfMemory) {
      // Memory ran out while the request was read (an extension's callbacks catch their own failures).
      // What it held is given back, and the client is told unless its answer has begun.
      if (request) std::string().swap(request->Held);
      buffer_.clear();
      buffer_.shrink_to_fit();
      if (!answered_ && request) {
        try {
          co_await Refuse(*request, 503);
        } catch (...) {
        }
      }
      linger = true;
      more = false;
    }
  }
  try {
    if (linger) co_await LingerClose();
  } catch (...) {
    // No memory left even for the lingering reads: the socket closes at once.
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<bool> TSession::ServeNext(const TRequestPtr& requestPtr, TClock::time_point headerDeadline,
                                          bool& linger) {
  TRequest& request = *requestPtr;
  unsigned status = 0;
  const TReadResult read = co_await ReadHeader(request, headerDeadline, status);
  if (read == TReadResult::Closed) co_return false;
  if (read == TReadResult::TimedOut) {
    co_await Refuse(request, 408);
    linger = true;
    co_return false;
  }
  if (read == TReadResult::Failed) {
    // Names the request in the log and tells HEAD apart; a length over the limit is refused by the
    // parser once it has read every field.
    if (request.Parser->is_header_done() || status == 413) CheckRequest(*request.Parser, request.Facts);
    co_await Refuse(request, status);
    linger = true;
    co_return false;
  }
  request.Client = ClientOf(peer_, request.Parser->get(), server_.Options.TrustedProxies);
  request.Route = RouteRequest(server_, *request.Parser, request.Facts);
  // A proxy's connections are not counted per client; the requests it forwards are, while they last.
  TTallyPlace place;
  std::string refusalHeaders;
  if (peer_.ViaProxy && !request.Route.Malformed) {
    if (server_.ForwardedClients.TryEnter(request.Client, server_.Options.MaxConnectionsPerClient)) {
      place.Tally = &server_.ForwardedClients;
      place.Client = request.Client;
    } else {
      request.Route.Kind = TRoute::TKind::Refuse;
      request.Route.Status = 503;
      refusalHeaders = "Retry-After: 1\r\n";
    }
  }
  bool more = false;
  switch (request.Route.Kind) {
    case TRoute::TKind::Refuse: {
      // A ".." path is refused like a missing file: the connection stays when no body follows.
      TKeepAliveFacts answer;
      answer.Refusal = request.Route.Malformed;
      answer.UnreadBody = HasBody(request.Facts) ? UINT64_MAX : 0;
      more = co_await SendStatus(request, request.Route.Status, answer, refusalHeaders);
      break;
    }
    case TRoute::TKind::Static: more = co_await ServeStatic(request); break;
    case TRoute::TKind::Extension: more = co_await ServeExtension(requestPtr); break;
  }
  if (!more) {
    error_code ec;
    linger = !BodyEnded(request) || buffer_.size() > 0 || socket_.available(ec) > 0;
  }
  co_return more;
}

asio::awaitable<bool> TSession::ServeStatic(TRequest& request) {
  // A body sent to a static path is not read; the connection closes after the answer.
  TKeepAliveFacts answer;
  answer.UnreadBody = HasBody(request.Facts) ? UINT64_MAX : 0;
  if (!server_.Descriptors->TakeFile()) co_return co_await Refuse(request, 503);
  struct TGive {
    TDescriptorBudget* Budget;
    ~TGive() { Budget->Give(); }
  } give{server_.Descriptors};
  TStaticAnswer file = AnswerStatic(server_.Static, StaticRequestOf(request.Facts, request.Parser->get()),
                                    std::time(nullptr), &ThreadOpenFiles(socket_.get_executor(), server_.Descriptors));
  if (file.Body == TStaticAnswer::TBody::Page)
    co_return co_await SendStatus(request, file.Status, answer, file.Headers);
  const bool keepAlive = KeepAlive(request.Facts, server_.Stopping, answer);
  const bool body = file.Body == TStaticAnswer::TBody::File && file.Length > 0;
  const bool small = body && file.Length <= kSmallFile;
  std::string head;
  head.reserve(160 + file.Headers.size() + (small ? static_cast<size_t>(file.Length) : 0));
  AppendResponseHead(head, file.Status, keepAlive, request.Facts.Version);
  head += file.Headers;
  head += "\r\n";
  uint64_t sent = 0;
  if (small) {
    // A small body is read into the head's buffer and leaves with it in one write: cheaper than a
    // sendfile of its own. What fails is told as sendfile's failures are, after the head and the bytes read.
    const size_t headSize = head.size();
    head.resize(headSize + static_cast<size_t>(file.Length));
    int failure = 0;
    bool ended = false;
    while (sent < file.Length) {
      const ssize_t n =
          file.File->ReadAt(head.data() + headSize + sent, static_cast<size_t>(file.Length - sent), file.Offset + sent);
      if (n == 0) ended = true;
      if (n < 0) failure = errno;
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    head.resize(headSize + static_cast<size_t>(sent));
    if (!co_await SendHead(std::move(head))) co_return false;
    if (ended)
      std::fprintf(stderr,
                   "sitedrop-server: %s ended after %llu of %llu bytes (it shrank while sent); connection closed\n",
                   file.Path.c_str(), static_cast<unsigned long long>(file.Offset + sent),
                   static_cast<unsigned long long>(file.Offset + file.Length));
    if (failure) {
      std::fprintf(stderr, "sitedrop-server: cannot send %s after its header: %s; connection closed\n",
                   file.Path.c_str(), std::strerror(failure));
      broken_ = true;
    }
  } else {
    if (!co_await SendHead(std::move(head), body)) co_return false;
    if (file.Body == TStaticAnswer::TBody::File)
      sent = co_await SendFile(*file.File, file.Offset, file.Length, file.Path);
  }
  LogRequest(request, file.Status, sent);
  // A file that shrank while it was sent leaves the response short: only a close can tell the client.
  answer.Complete = file.Body != TStaticAnswer::TBody::File || sent == file.Length;
  answer.Broken = broken_;
  co_return keepAlive&& KeepAlive(request.Facts, server_.Stopping, answer);
}

asio::awaitable<uint64_t> TSession::SendFile(const TStaticFile& file, uint64_t offset, uint64_t length,
                                             const std::string& path) {
  if (broken_) co_return 0;
  answered_ = true;
  uint64_t sent = 0;
  uint64_t sinceWait = 0;
  while (sent < length) {
    // A client that reads as fast as the file comes would keep the I/O thread to itself: the others on it
    // get their turn now and then.
    if (sinceWait >= kSendTurn) {
      sinceWait = 0;
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
    const TSendResult result = file.SendTo(socket_.native_handle(), offset + sent,
                                           static_cast<size_t>(std::min<uint64_t>(length - sent, kSendTurn)));
    switch (result.Status) {
      case TSendResult::TStatus::Sent:
        sent += result.Count;
        sinceWait += result.Count;
        break;
      case TSendResult::TStatus::WouldBlock: {
        sinceWait = 0;
        auto [ec] = co_await Await(socket_.async_wait(tcp::socket::wait_write, kTuple), TClock::now() + timeout_);
        if (ec) {
          broken_ = true;
          co_return sent;
        }
        break;
      }
      case TSendResult::TStatus::Ended:
        std::fprintf(stderr,
                     "sitedrop-server: %s ended after %llu of %llu bytes (it shrank while sent); connection closed\n",
                     path.c_str(), static_cast<unsigned long long>(offset + sent),
                     static_cast<unsigned long long>(offset + length));
        co_return sent;
      case TSendResult::TStatus::Failed:
        // A failure of the socket is the client's going away; anything else is the file's, which the
        // operator should hear of.
        if (result.Error != EPIPE && result.Error != ECONNRESET)
          std::fprintf(stderr, "sitedrop-server: cannot send %s after its header: %s; connection closed\n",
                       path.c_str(), std::strerror(result.Error));
        broken_ = true;
        co_return sent;
    }
  }
  co_return sent;
}

asio::awaitable<bool> TSession::ServeExtension(const TRequestPtr& requestPtr) {
  TRequest& request = *requestPtr;
  TRequestFacts& facts = request.Facts;
  TKeepAliveFacts refusal;
  refusal.Refusal = true;
  // Nothing is read for a request that could only wait in a full queue.
  if (server_.Pool->Full()) {
    SayQueueFull(server_.Options.Queue);
    co_return co_await SendStatus(request, 503, refusal, "Retry-After: 1\r\n");
  }
  request.BodyStart = TClock::now();
  if (facts.ExpectContinue && HasBody(facts)) {
    if (!co_await WriteText(ContinueResponse())) co_return false;
    answered_ = false;  // an interim response: the final one is still to come
  }

  // A body read whole first (always when chunked: its length is known only at its end) lets a slow
  // client hold only its connection, never one of the extension's calls. A Content-Length body too large
  // for memory whose start came fast streams on to a free worker instead, in one pass, when one is free.
  // Either way the held bytes are the body's first --read-ahead.
  const TServerOptions& options = server_.Options;
  const bool buffered = HasBody(facts) && (options.RequestBuffering || facts.Chunked);
  bool early = false;
  if (buffered) {
    const bool streamable = options.RequestBuffering && !facts.Chunked && facts.ContentLength >= kStreamFrom &&
                            facts.ContentLength > options.BodyBuffer && options.BodyBuffer > 0 &&
                            options.BodyBuffer >= options.ReadAhead;
    unsigned failure = 0;
    TBuffered outcome = co_await BufferBody(request, streamable, failure);
    if (outcome == TBuffered::Streamable) {
      request.Held.resize(options.ReadAhead);
      size_t count = 0;
      request.Store->Read(0, request.Held.data(), request.Held.size(), count);
      request.StoreRead = count;
      request.Streaming = true;
      if (TClock::now() - request.BodyStart <= kStreamWithin && co_await CallExtension(requestPtr, true)) {
        early = true;
      } else {
        // No free worker, or a slow start: the rest is read into the store first, as any other body.
        request.Streaming = false;
        request.StoreRead = 0;
        outcome = co_await BufferBody(request, false, failure);
      }
    }
    if (!early) {
      if (outcome == TBuffered::Failed) co_return co_await SendStatus(request, failure, refusal);
      if (facts.Chunked) facts.ContentLength = request.Store->Size();
      request.Held.resize(static_cast<size_t>(std::min<uint64_t>(options.ReadAhead, request.Store->Size())));
      size_t count = 0;
      if (error_code ec = request.Store->Read(0, request.Held.data(), request.Held.size(), count)) {
        std::fprintf(stderr, "sitedrop-server: cannot read back a request body: %s\n", ec.message().c_str());
        co_return co_await SendStatus(request, 500, refusal);
      }
      request.StoreRead = count;
    }
  } else {
    request.Held.resize(static_cast<size_t>(std::min<uint64_t>(facts.ContentLength, options.ReadAhead)));
    size_t filled = 0;
    while (filled < request.Held.size()) {
      size_t count = 0;
      unsigned failure = 0;
      if (!co_await ReadBody(request, request.Held.data() + filled, request.Held.size() - filled, count, failure))
        co_return co_await SendStatus(request, failure, refusal);
      if (count == 0) break;
      filled += count;
    }
    request.Held.resize(filled);
  }
  if (!early && !co_await CallExtension(requestPtr, false)) {
    SayQueueFull(options.Queue);
    co_return co_await SendStatus(request, 503, refusal, "Retry-After: 1\r\n");
  }

  const TExtensionResponse& response = request.Response;
  if (!response.HeaderGiven && !response.RawWritten) {
    // The extension answered nothing: the client still needs a response.
    TKeepAliveFacts answer;
    answer.BodyFailed = !co_await Drain(request);
    co_return co_await SendStatus(request, 500, answer);
  }
  LogRequest(request, request.LoggedStatus, facts.Head ? 0 : response.BodySent);
  // What the bridge decided by the same rule when the header went out, and what came after: a write that
  // failed, a response shorter than it announced (only a close can end it), an asynchronous completion.
  TKeepAliveFacts answer;
  answer.Framed = response.KeepAlive && request.Result != HSE_STATUS_PENDING;
  answer.Broken = broken_;
  answer.Complete = !response.Announced || response.BodySent == *response.Announced;
  answer.UnreadBody = UnreadBody(request);
  if (!KeepAlive(facts, false, answer)) co_return false;
  co_return co_await Drain(request);
}

asio::awaitable<bool> TSession::CallExtension(const TRequestPtr& request, bool early) {
  auto self = shared_from_this();
  auto job = [self, request] {
    TRequest& r = *request;
    TCallContext context = CallContextFor(self->server_, r.Route, r.Facts, r.Parser->get(), self->peer_, r.Client);
    TStoredBody stored(r);
    TLiveBody live(*self, r);
    const bool fromStore = r.Store && !r.Streaming;
    TWorkerSink sink(*self);
    {
      TExtensionCall call(context, fromStore ? static_cast<TBodySource&>(stored) : live, sink);
      r.Result = call.Run(*r.Route.Extension, r.Held, r.Facts.ContentLength);
      call.Finish();
      r.Response = call.Response();
      r.LoggedStatus = call.LoggedStatus();
    }
    asio::post(self->socket_.get_executor(), [self] { self->wake_.cancel(); });
  };
  wake_.expires_at(TClock::time_point::max());
  const bool taken = early ? server_.Pool->TryStartNow(job) : server_.Pool->Submit(job);
  if (!taken) co_return false;
  // Nothing on this executor touches the socket until the worker says it is done.
  co_await wake_.async_wait(kTuple);
  triedParking_ = false;
  if (!Unpark()) request->BodyFailed = true;
  co_return true;
}

}  // namespace sitedropserver
