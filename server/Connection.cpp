#include "Connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "HttpText.h"
#include "IsapiBridge.h"
#include "ServerResponse.h"
#include "StaticAnswer.h"

namespace sitedropserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// An unread body up to this size is read and dropped so the connection can serve the next request; a
// larger one closes the connection.
constexpr uint64_t kDrainLimit = 1024 * 1024;
// After the first --timeout seconds of a body, it must have come at this average rate at least, so that a
// client dripping bytes cannot hold a connection for ever.
constexpr uint64_t kMinimumBodyRate = 4096;
// Before a close, what the client still sends is read and dropped for this long at most, so that it sees
// the response rather than a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr uint64_t kLingerBytes = 64ull * 1024 * 1024;
constexpr size_t kWriteSlice = 256 * 1024;
// A chunk line, or the last chunk's line with the trailer, CR LFs included, may be this long at most: the
// parser is shown no more of it at once, so whatever does not fit is refused rather than held.
constexpr size_t kChunkLineLimit = 32 * 1024;

// The values of the fields of one name joined with ", "; nothing when there is none.
std::optional<std::string> FieldValues(const http::fields& fields, std::string_view name) {
  std::optional<std::string> joined;
  for (auto [field, end] = fields.equal_range(name); field != end; ++field) {
    if (joined)
      *joined += ", ";
    else
      joined.emplace();
    *joined += std::string(field->value());
  }
  return joined;
}

TStaticRequest StaticRequestOf(const TRequestFacts& facts, const http::fields& fields) {
  TStaticRequest request;
  request.Method = facts.Method;
  request.Path = facts.Path;
  request.RawPath = facts.RawPath;
  request.Query = facts.Query;
  request.Range = FieldValues(fields, "Range");
  request.IfRange = FieldValues(fields, "If-Range");
  request.IfNoneMatch = FieldValues(fields, "If-None-Match");
  request.IfModifiedSince = FieldValues(fields, "If-Modified-Since");
  return request;
}

}  // namespace

// The request body as the extension reads it: from the parser, over the socket.
class TConnection::TSocketBody : public TBodySource {
 public:
  TSocketBody(TConnection& connection, TRequest& request) : connection_(connection), request_(request) {}
  bool Read(char* data, size_t size, size_t& count) override {
    unsigned failure = 0;
    return connection_.ReadBody(request_, data, size, count, failure);
  }
  uint64_t Unread() const override { return UnreadBody(request_); }
  bool Failed() const override { return request_.BodyFailed; }

 private:
  TConnection& connection_;
  TRequest& request_;
};

// The request body as the extension reads it: from the body store it was read into, at disk speed.
class TConnection::TStoredBody : public TBodySource {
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

// The answer, written to the socket.
class TConnection::TSocketSink : public TResponseSink {
 public:
  explicit TSocketSink(TConnection& connection) : connection_(connection) {}
  bool Write(const std::vector<asio::const_buffer>& buffers) override {
    if (buffers.empty()) return !connection_.broken_;
    return connection_.WriteAll(buffers);
  }

 private:
  TConnection& connection_;
};

TConnection::TConnection(TServerContext& server, tcp::socket& accepted)
    : server_(server),
      socket_(io_),
      timer_(io_),
      timeout_(server.Options.TimeoutSeconds),
      headerTimeout_(std::min(server.Options.HeaderTimeoutSeconds, server.Options.TimeoutSeconds)) {
  error_code ec;
  const bool ipv6 = accepted.local_endpoint(ec).address().is_v6();
  // From here the descriptor is this connection's: the accepting socket lets go of it only now that
  // everything that could fail to be made is made.
  socket_.assign(ipv6 ? tcp::v6() : tcp::v4(), accepted.release(), ec);
  tcp::endpoint remote = socket_.remote_endpoint(ec);
  if (!ec) {
    remoteAddress_ = remote.address().to_string();
    remotePort_ = remote.port();
    viaProxy_ = IsTrusted(remoteAddress_, server.Options.TrustedProxies);
  }
  tcp::endpoint local = socket_.local_endpoint(ec);
  if (!ec) {
    localAddress_ = local.address().to_string();
    localPort_ = local.port();
  }
  socket_.set_option(tcp::no_delay(true), ec);
}

TConnection::~TConnection() = default;

int TConnection::ReleaseSocket() {
  error_code ec;
  if (!socket_.is_open()) return -1;
  const int descriptor = socket_.release(ec);
  return ec ? -1 : descriptor;
}

void TConnection::NotifyStop() {
  asio::post(io_, [this] {
    if (waitingForRequest_ && buffer_.size() == 0) {
      error_code ignored;
      socket_.cancel(ignored);
    }
  });
}

template <class Initiate>
size_t TConnection::Await(Initiate&& initiate, TClock::time_point deadline, error_code& ec) {
  bool timedOut = false;
  size_t transferred = 0;
  timer_.expires_at(deadline);
  timer_.async_wait([&](const error_code& e) {
    if (e) return;
    timedOut = true;
    error_code ignored;
    socket_.cancel(ignored);
  });
  initiate([&](const error_code& e, size_t n) {
    ec = e;
    transferred = n;
    timer_.cancel();
  });
  io_.restart();
  io_.run();
  if (timedOut && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  return transferred;
}

size_t TConnection::ReadSome(TClock::time_point deadline, error_code& ec) {
  auto space = buffer_.prepare(64 * 1024);
  size_t n = Await([&](auto handler) { socket_.async_read_some(space, handler); }, deadline, ec);
  buffer_.commit(n);
  return n;
}

bool TConnection::WriteAll(const std::vector<asio::const_buffer>& buffers) {
  if (broken_) return false;
  answered_ = true;
  auto write = [this](const auto& sequence) {
    error_code ec;
    Await([&](auto handler) { asio::async_write(socket_, sequence, handler); }, TClock::now() + timeout_, ec);
    if (ec) broken_ = true;
    return !ec;
  };
  if (asio::buffer_size(buffers) <= kWriteSlice) return write(buffers);
  // A large write gets --timeout per slice, not for the whole: a slow reader is not a stuck one.
  for (const asio::const_buffer& buffer : buffers)
    for (size_t offset = 0; offset < buffer.size(); offset += kWriteSlice)
      if (!write(asio::buffer(buffer + offset, std::min(kWriteSlice, buffer.size() - offset)))) return false;
  return true;
}

TConnection::TReadResult TConnection::ReadHeader(TRequest& request, unsigned& errorStatus) {
  request.Parser.emplace();
  TRequestParser& parser = *request.Parser;
  LimitParser(parser, server_.Options.MaxBody);
  // From the end of the previous response (or the connection's start), idle time included: a client
  // that holds a connection with a header it never finishes loses it after --header-timeout.
  const TClock::time_point deadline = TClock::now() + headerTimeout_;
  waitingForRequest_ = buffer_.size() == 0;
  for (;;) {
    const THeaderScan scan = ScanHeader(parser, buffer_, errorStatus);
    if (parser.got_some()) waitingForRequest_ = false;
    if (scan == THeaderScan::Done) return TReadResult::Ok;
    if (scan == THeaderScan::Failed) return TReadResult::Failed;
    if (server_.Stopping && buffer_.size() == 0) return TReadResult::Closed;
    error_code ec;
    ReadSome(deadline, ec);
    if (ec == asio::error::timed_out) {
      waitingForRequest_ = false;
      return buffer_.size() == 0 ? TReadResult::Closed : TReadResult::TimedOut;
    }
    if (ec) {
      waitingForRequest_ = false;
      return TReadResult::Closed;
    }
  }
}

bool TConnection::HasBody(const TRequest& request) const {
  return request.Facts.Chunked || request.Facts.ContentLength > 0;
}

uint64_t TConnection::UnreadBody(const TRequest& request) {
  if (request.Store) {
    // Counted as if the body streamed from the socket: what is left of a Content-Length body (so that the
    // same requests keep their connection either way), nothing of a chunked one, read whole before.
    if (request.Facts.Chunked) return 0;
    return request.Store->Size() - std::min(request.Store->Size(), request.StoreRead);
  }
  if (request.Parser->is_done()) return 0;
  if (request.Facts.Chunked) return UINT64_MAX;  // unknown: as large as can be
  return request.Facts.ContentLength - request.BodyDelivered;
}

bool TConnection::ReadBody(TRequest& request, char* data, size_t size, size_t& count, unsigned& failureStatus) {
  count = 0;
  failureStatus = 400;
  if (request.BodyFailed) return false;
  if (request.Parser->is_done() || size == 0) return true;
  auto& body = request.Parser->get().body();
  body.Store = nullptr;
  body.Data = data;
  body.Size = size;
  return FeedBody(request, false, count, failureStatus);
}

bool TConnection::BufferBody(TRequest& request, unsigned& failureStatus) {
  failureStatus = 400;
  request.Store = std::make_unique<TBodyStore>(server_.Options.BodyBuffer, server_.Options.TempDir);
  auto& body = request.Parser->get().body();
  if (!request.Facts.Chunked) request.Store->Expect(request.Facts.ContentLength);
  body.Store = request.Store.get();
  size_t count = 0;
  bool read = FeedBody(request, true, count, failureStatus);
  body.Store = nullptr;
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
    return false;
  }
  return read;
}

bool TConnection::FeedBody(TRequest& request, bool whole, size_t& count, unsigned& failureStatus) {
  TRequestParser& parser = *request.Parser;
  auto& body = parser.get().body();
  // Eager: one put takes every chunk the buffer holds, so tiny chunks cost a parse each, not a call each.
  parser.eager(true);
  bool delivered = false;
  for (;;) {
    if (parser.is_done()) return true;
    if (buffer_.size() > 0) {
      const size_t room = body.Size;
      const uint64_t stored = body.Store ? body.Store->Size() : 0;
      error_code ec;
      asio::const_buffer input = buffer_.data();
      if (request.Facts.Chunked) input = asio::buffer(input.data(), std::min(input.size(), kChunkLineLimit));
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
        return false;
      }
      if ((delivered && !whole) || parser.is_done()) return true;
      // Parsed on to a line it could not finish, or to the end of what it was shown: show it the rest.
      if (used > 0 && buffer_.size() > 0) continue;
      // An unfinished chunk line or trailer: when the parser could not finish it within all it was
      // shown, it is too long.
      if (used == 0 && input.size() >= kChunkLineLimit) {
        request.BodyFailed = true;
        return false;
      }
    }
    // The deadline: --timeout between two reads, and no later than the minimum average rate allows.
    const TClock::time_point byRate =
        request.BodyStart + timeout_ + std::chrono::milliseconds(request.BodyDelivered * 1000 / kMinimumBodyRate);
    const TClock::time_point deadline = std::min(TClock::now() + timeout_, byRate);
    error_code ec;
    ReadSome(deadline, ec);
    if (ec) {
      failureStatus = ec == asio::error::timed_out ? 408 : 400;
      request.BodyFailed = true;
      request.BodyCutShort = true;
      return false;
    }
  }
}

bool TConnection::Drain(TRequest& request, uint64_t limit) {
  if (UnreadBody(request) > limit) return false;
  if (request.Store) return !request.BodyFailed;  // nothing left on the socket
  char scratch[16 * 1024];
  for (;;) {
    size_t count = 0;
    unsigned status = 0;
    if (!ReadBody(request, scratch, sizeof scratch, count, status)) return false;
    if (count == 0) return request.Parser->is_done();
  }
}

bool TConnection::SendStatus(const TRequest& request, unsigned status, bool keepAlive,
                             const std::string& extraHeaders) {
  const unsigned version = request.Parser && request.Parser->is_header_done() ? request.Parser->get().version() : 11;
  keepAlive = keepAlive && !server_.Stopping && request.Facts.KeepAlive;
  const std::string page = server_.Pages.PageFor(status);
  WriteText(StatusResponse(status, keepAlive, version, request.Facts.Head, page, extraHeaders));
  LogRequest(request, status, request.Facts.Head ? 0 : page.size());
  return keepAlive && !broken_;
}

void TConnection::LogRequest(const TRequest& request, unsigned status, uint64_t bytes) {
  server_.Log->Write(request.Client.empty() ? remoteAddress_ : request.Client, std::time(nullptr),
                     request.Facts.RequestLine, status, bytes, std::exchange(logNote_, std::string()));
}

void TConnection::LingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    const TClock::time_point end = TClock::now() + std::min<std::chrono::seconds>(timeout_, kLingerTime);
    uint64_t dropped = 0;
    while (dropped < kLingerBytes && TClock::now() < end) {
      buffer_.clear();
      size_t n = ReadSome(end, ec);
      if (ec) break;
      dropped += n;
    }
  }
  socket_.close(ec);
}

void TConnection::Serve() noexcept {
  // Whether the client may still be sending when the connection ends: then what it sends is read and
  // dropped for a while, since a close with unread data resets the connection and can destroy the answer
  // before the client has read it.
  bool linger = false;
  for (bool more = true; more;) {
    TRequest request;
    answered_ = false;
    try {
      more = ServeNext(request, linger);
    } catch (const std::bad_alloc&) {
      // Memory ran out while the request was read (an extension's callbacks catch their own failures).
      // What it held is given back, and the client is told unless its answer has begun.
      std::string().swap(request.Held);
      buffer_.shrink_to_fit();
      if (!answered_) {
        try {
          SendStatus(request, 503, false);
        } catch (...) {
        }
      }
      linger = true;
      more = false;
    } catch (...) {
      // An I/O object failing: the connection ends.
      linger = true;
      more = false;
    }
  }
  try {
    if (linger) LingerClose();
  } catch (...) {
    // No memory left even for the lingering reads: the socket closes at once.
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool TConnection::ServeNext(TRequest& request, bool& linger) {
  unsigned status = 0;
  const TReadResult read = ReadHeader(request, status);
  if (read == TReadResult::Closed) return false;
  if (read == TReadResult::TimedOut) {
    SendStatus(request, 408, false);
    linger = true;
    return false;
  }
  if (read == TReadResult::Failed) {
    // Names the request in the log and tells HEAD apart; a length over the limit is refused by the
    // parser once it has read every field.
    if (request.Parser->is_header_done() || status == 413) CheckRequest(*request.Parser, request.Facts);
    SendStatus(request, status, false);
    linger = true;
    return false;
  }
  if (!ServeRequest(request)) {
    error_code ec;
    linger = !request.Parser->is_done() || buffer_.size() > 0 || socket_.available(ec) > 0;
    return false;
  }
  return true;
}

// Answers one request whose header is read. Returns whether the connection can serve another.
bool TConnection::ServeRequest(TRequest& request) {
  if (viaProxy_)
    request.Client = ForwardedClient(remoteAddress_, FieldValues(request.Parser->get(), "X-Forwarded-For").value_or(""),
                                     server_.Options.TrustedProxies);
  if (unsigned refusal = CheckRequest(*request.Parser, request.Facts)) {
    SendStatus(request, refusal, false);
    return false;
  }
  // A proxy's connections are not counted per client; the requests it forwards are, while they last.
  struct TTallied {
    TClientTally* Tally = nullptr;
    std::string Client;
    ~TTallied() {
      if (Tally) Tally->Leave(Client);
    }
  } tallied;
  if (viaProxy_) {
    if (!server_.ForwardedClients.TryEnter(request.Client, server_.Options.MaxConnectionsPerClient))
      return SendStatus(request, 503, !HasBody(request), "Retry-After: 1\r\n");
    tallied.Tally = &server_.ForwardedClients;
    tallied.Client = request.Client;
  }
  if (HasDotDotSegment(request.Facts.Path)) return SendStatus(request, 403, !HasBody(request));
  for (const auto& [prefix, extension] : server_.Mounts) {
    const std::string& path = request.Facts.Path;
    if (prefix.empty() || path == prefix ||
        (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/'))
      return ServeExtension(request, prefix, *extension);
  }
  return ServeStatic(request);
}

bool TConnection::ServeStatic(TRequest& request) {
  // A body sent to a static path is not read; the connection closes after the answer.
  const bool keep = !HasBody(request);
  TStaticAnswer answer =
      AnswerStatic(server_.Static, StaticRequestOf(request.Facts, request.Parser->get()), std::time(nullptr));
  if (answer.Body == TStaticAnswer::TBody::Page) return SendStatus(request, answer.Status, keep, answer.Headers);
  const bool keepAlive = keep && request.Facts.KeepAlive && !server_.Stopping;
  const std::string head = ResponseHead(std::to_string(answer.Status) + " " + std::string(ReasonPhrase(answer.Status)),
                                        keepAlive, request.Facts.Version) +
                           answer.Headers + "\r\n";
  if (!WriteText(head)) return false;
  uint64_t sent = 0;
  if (answer.Body == TStaticAnswer::TBody::File)
    sent = SendFile(*answer.File, answer.Offset, answer.Length, answer.Path);
  LogRequest(request, answer.Status, sent);
  // A file that shrank while it was sent leaves the response short: only a close can tell the client.
  return keepAlive && !broken_ && (answer.Body != TStaticAnswer::TBody::File || sent == answer.Length);
}

uint64_t TConnection::SendFile(const TStaticFile& file, uint64_t offset, uint64_t length, const std::string& path) {
  error_code ec;
  // Waits go through the deadline helper, so sendfile must never block.
  socket_.native_non_blocking(true, ec);
  if (ec) {
    broken_ = true;
    return 0;
  }
  answered_ = true;
  uint64_t sent = 0;
  while (sent < length) {
    const TSendResult result = file.SendTo(socket_.native_handle(), offset + sent,
                                           static_cast<size_t>(std::min<uint64_t>(length - sent, SIZE_MAX)));
    switch (result.Status) {
      case TSendResult::TStatus::Sent: sent += result.Count; break;
      case TSendResult::TStatus::WouldBlock:
        Await(
            [&](auto handler) {
              socket_.async_wait(tcp::socket::wait_write, [handler](const error_code& e) mutable { handler(e, 0); });
            },
            TClock::now() + timeout_, ec);
        if (ec) {
          broken_ = true;
          return sent;
        }
        break;
      case TSendResult::TStatus::Ended:
        std::fprintf(stderr,
                     "sitedrop-server: %s ended after %llu of %llu bytes (it shrank while sent); connection closed\n",
                     path.c_str(), static_cast<unsigned long long>(offset + sent),
                     static_cast<unsigned long long>(offset + length));
        return sent;
      case TSendResult::TStatus::Failed:
        // A failure of the socket is the client's going away; anything else is the file's, which the
        // operator should hear of.
        if (result.Error != EPIPE && result.Error != ECONNRESET)
          std::fprintf(stderr, "sitedrop-server: cannot send %s after its header: %s; connection closed\n",
                       path.c_str(), std::strerror(result.Error));
        broken_ = true;
        return sent;
    }
  }
  return sent;
}

bool TConnection::ServeExtension(TRequest& request, const std::string& prefix, const TExtension& extension) {
  TRequestFacts& facts = request.Facts;
  request.BodyStart = TClock::now();
  if (facts.ExpectContinue && HasBody(request)) {
    if (!WriteText(ContinueResponse())) return false;
    answered_ = false;  // an interim response: the final one is still to come
  }

  // A body read whole first (always when chunked: its length is known only at its end) lets a slow
  // client hold only its connection, never one of the extension's calls. Either way the held bytes are
  // the body's first --read-ahead.
  const bool buffered = HasBody(request) && (server_.Options.RequestBuffering || facts.Chunked);
  if (buffered) {
    unsigned failure = 0;
    if (!BufferBody(request, failure)) {
      SendStatus(request, failure, false);
      return false;
    }
    if (facts.Chunked) facts.ContentLength = request.Store->Size();
    request.Held.resize(static_cast<size_t>(std::min<uint64_t>(server_.Options.ReadAhead, request.Store->Size())));
    size_t count = 0;
    if (error_code ec = request.Store->Read(0, request.Held.data(), request.Held.size(), count)) {
      std::fprintf(stderr, "sitedrop-server: cannot read back a request body: %s\n", ec.message().c_str());
      SendStatus(request, 500, false);
      return false;
    }
    request.StoreRead = count;
  } else {
    request.Held.resize(static_cast<size_t>(std::min<uint64_t>(facts.ContentLength, server_.Options.ReadAhead)));
    size_t filled = 0;
    while (filled < request.Held.size()) {
      size_t count = 0;
      unsigned failure = 0;
      if (!ReadBody(request, request.Held.data() + filled, request.Held.size() - filled, count, failure)) {
        SendStatus(request, failure, false);
        return false;
      }
      if (count == 0) break;
      filled += count;
    }
    request.Held.resize(filled);
  }

  TCallContext context;
  context.Facts = &facts;
  context.Fields = &request.Parser->get();
  context.Prefix = prefix;
  context.RealRoot = server_.RealRoot;
  context.RemoteAddress = request.Client.empty() ? remoteAddress_ : request.Client;
  context.RemotePort = remotePort_;
  context.LocalAddress = localAddress_;
  context.LocalPort = localPort_;
  context.Stopping = &server_.Stopping;
  context.DrainLimit = kDrainLimit;
  TSocketBody socketBody(*this, request);
  TStoredBody storedBody(request);
  TSocketSink sink(*this);
  TExtensionCall call(context, buffered ? static_cast<TBodySource&>(storedBody) : socketBody, sink);
  const DWORD result = call.Run(extension, request.Held, facts.ContentLength);
  const TExtensionResponse& response = call.Response();
  logNote_ = response.LogNote;  // for this request's line, whichever answer it gets

  if (!response.HeaderGiven && !response.RawWritten) {
    // The extension answered nothing: the client still needs a response.
    bool keep = Drain(request, kDrainLimit);
    return SendStatus(request, 500, keep);
  }
  if (!response.PendingHeader.empty()) WriteText(response.PendingHeader);
  LogRequest(request, call.LoggedStatus(), facts.Head ? 0 : response.BodySent);
  bool keep = response.KeepAlive && !broken_ && result != HSE_STATUS_PENDING;
  // A response shorter than it announced can only be ended by closing.
  if (keep && response.Announced && response.BodySent != *response.Announced) keep = false;
  if (keep) keep = Drain(request, kDrainLimit);
  return keep;
}

}  // namespace sitedropserver
