#include "Connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "HttpText.h"
#include "StaticFiles.h"

namespace sitedropserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 32 * 1024;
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
constexpr const char* kServerName = "sitedrop-server";
constexpr size_t kWriteSlice = 256 * 1024;

std::string ToUpperVariable(std::string_view header) {
  std::string name;
  for (char c : header) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The ECB callbacks: the connection is the HCONN.
TConnection* ConnectionOf(HCONN handle) { return static_cast<TConnection*>(handle); }

BOOL CallGetServerVariable(HCONN handle, LPSTR name, LPVOID buffer, LPDWORD size) noexcept {
  try {
    if (!handle || !name || !size) return FALSE;
    std::optional<std::string> value = ConnectionOf(handle)->ServerVariable(name);
    if (!value) return FALSE;
    DWORD needed = static_cast<DWORD>(value->size() + 1);
    if (!buffer || *size < needed) {
      *size = needed;
      return FALSE;
    }
    std::memcpy(buffer, value->c_str(), needed);
    *size = needed;
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

BOOL CallWriteClient(HCONN handle, LPVOID buffer, LPDWORD bytes, DWORD) noexcept {
  try {
    if (!handle || !bytes) return FALSE;
    if (*bytes == 0) return TRUE;
    if (!buffer) return FALSE;
    return ConnectionOf(handle)->ExtensionWrite(buffer, *bytes) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

BOOL CallReadClient(HCONN handle, LPVOID buffer, LPDWORD size) noexcept {
  try {
    if (!handle || !size || (*size > 0 && !buffer)) return FALSE;
    return ConnectionOf(handle)->ExtensionRead(buffer, *size) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

BOOL CallServerSupportFunction(HCONN handle, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) noexcept {
  try {
    if (handle && request == HSE_APPEND_LOG_PARAMETER) {
      if (!buffer) return FALSE;
      const char* text = static_cast<const char*>(buffer);
      // The text ends at its zero byte, or after *size bytes when the extension gives a size.
      const size_t length = size && *size > 0 ? strnlen(text, *size) : std::strlen(text);
      return ConnectionOf(handle)->ExtensionAppendLog(std::string_view(text, length)) ? TRUE : FALSE;
    }
    if (!handle || request != HSE_REQ_SEND_RESPONSE_HEADER) return FALSE;
    return ConnectionOf(handle)->ExtensionSendHeader(static_cast<const char*>(buffer),
                                                     reinterpret_cast<const char*>(dataType))
               ? TRUE
               : FALSE;
  } catch (...) {
    return FALSE;
  }
}

unsigned StatusForParseError(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

}  // namespace

TConnection::TConnection(TServerContext& server, int socketDescriptor, bool ipv6)
    : server_(server), socket_(io_), timer_(io_), timeout_(server.Options.TimeoutSeconds) {
  error_code ec;
  socket_.assign(ipv6 ? tcp::v6() : tcp::v4(), socketDescriptor, ec);
  tcp::endpoint remote = socket_.remote_endpoint(ec);
  if (!ec) {
    remoteAddress_ = remote.address().to_string();
    remotePort_ = remote.port();
  }
  tcp::endpoint local = socket_.local_endpoint(ec);
  if (!ec) {
    localAddress_ = local.address().to_string();
    localPort_ = local.port();
  }
  socket_.set_option(tcp::no_delay(true), ec);
}

TConnection::~TConnection() = default;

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
  TParser& parser = *request.Parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(server_.Options.MaxBody);
  const TClock::time_point deadline = TClock::now() + timeout_;
  waitingForRequest_ = buffer_.size() == 0;
  for (;;) {
    // Empty lines before a request line are ignored (some clients send CR LF after a body).
    while (buffer_.size() >= 2 && !parser.got_some() &&
           std::string_view(static_cast<const char*>(buffer_.data().data()), 2) == "\r\n")
      buffer_.consume(2);
    if (buffer_.size() == 1 && *static_cast<const char*>(buffer_.data().data()) == '\r' && !parser.got_some()) {
      // Wait for the LF of what may be an empty line.
    } else if (buffer_.size() > 0) {
      waitingForRequest_ = false;
      error_code ec;
      size_t used = parser.put(buffer_.data(), ec);
      if (!ec && parser.is_header_done()) {
        // A line folded onto the one before may be read differently by another server in front: refused.
        std::string_view header(static_cast<const char*>(buffer_.data().data()), used);
        buffer_.consume(used);
        if (header.find("\n ") != std::string_view::npos || header.find("\n\t") != std::string_view::npos) {
          errorStatus = 400;
          return TReadResult::Failed;
        }
        return TReadResult::Ok;
      }
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) {
        errorStatus = StatusForParseError(ec);
        std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (ec == http::error::bad_version && NamesOtherHttpVersion(text.substr(0, text.find("\r\n"))))
          errorStatus = 505;
        return TReadResult::Failed;
      }
      if (buffer_.size() > kHeaderLimit) {
        errorStatus = 431;
        return TReadResult::Failed;
      }
    }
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

// Checks what the parser let through; answers the status to refuse the request with, or 0.
unsigned TConnection::CheckRequest(TRequest& request) {
  auto& message = request.Parser->get();
  const unsigned version = message.version();
  request.Method = std::string(message.method_string());
  request.Target = std::string(message.target());
  request.RequestLine = request.Method + " " + request.Target + " HTTP/" + std::to_string(version / 10) + "." +
                        std::to_string(version % 10);
  request.Head = message.method() == http::verb::head;
  if (version != 10 && version != 11) return 505;
  request.KeepAlive = message.keep_alive();

  auto hosts = message.equal_range(http::field::host);
  const auto hostCount = std::distance(hosts.first, hosts.second);
  if (hostCount > 1 || (version == 11 && hostCount == 0)) return 400;

  // Body framing: exactly one coding "chunked", never with Content-Length, never in HTTP/1.0.
  const bool hasLength = message.count(http::field::content_length) > 0;
  auto codings = message.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second) {
    if (hasLength || version == 10) return 400;
    if (std::distance(codings.first, codings.second) != 1) return 400;
    const std::string_view coding = codings.first->value();
    if (!beast::iequals(coding, "chunked")) {
      const bool chunkedLast = request.Parser->chunked();
      return chunkedLast ? 501 : 400;
    }
    request.Chunked = true;
  } else if (hasLength) {
    request.ContentLength = request.Parser->content_length().value_or(0);
  }

  if (version == 11) {
    auto expectations = message.equal_range(http::field::expect);
    for (auto it = expectations.first; it != expectations.second; ++it) {
      if (!beast::iequals(it->value(), "100-continue")) return 417;
      request.ExpectContinue = true;
    }
  }

  // The path: origin form, or absolute form whose scheme and authority are dropped.
  std::string_view target = request.Target;
  if (target.size() > 7 && (beast::iequals(target.substr(0, 7), "http://") ||
                            (target.size() > 8 && beast::iequals(target.substr(0, 8), "https://")))) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return 400;
  size_t question = target.find('?');
  request.RawPath = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.Query = std::string(target.substr(question + 1));
  std::optional<std::string> decoded = PercentDecode(request.RawPath);
  if (!decoded) return 400;
  request.Path = *decoded;
  return 0;
}

bool TConnection::HasBody(const TRequest& request) const { return request.Chunked || request.ContentLength > 0; }

uint64_t TConnection::UnreadBody(const TRequest& request) const {
  if (request.Parser->is_done()) return 0;
  if (request.Chunked) return kDrainLimit + 1;  // unknown: treat as large
  return request.ContentLength - request.BodyDelivered;
}

bool TConnection::ReadBody(TRequest& request, char* data, size_t size, size_t& count, unsigned& failureStatus) {
  count = 0;
  failureStatus = 400;
  if (request.BodyFailed) return false;
  TParser& parser = *request.Parser;
  if (parser.is_done() || size == 0) return true;
  auto& body = parser.get().body();
  for (;;) {
    if (buffer_.size() > 0) {
      body.data = data + count;
      body.size = size - count;
      body.more = true;
      error_code ec;
      size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      count = size - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        failureStatus = StatusForParseError(ec);
        request.BodyFailed = true;
        request.BodyDelivered += count;
        return false;
      }
      if (count > 0 || parser.is_done()) {
        request.BodyDelivered += count;
        return true;
      }
      // A chunk header or trailer was taken without body bytes: parse on before waiting for more.
      if (used > 0 && !ec && buffer_.size() > 0) continue;
      // What is left is an unfinished chunk line or trailer, which the parser does not bound: it may
      // not outgrow a header.
      if (buffer_.size() > kHeaderLimit) {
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
      return false;
    }
  }
}

bool TConnection::Drain(TRequest& request, uint64_t limit) {
  if (UnreadBody(request) > limit) return false;
  char scratch[16 * 1024];
  for (;;) {
    size_t count = 0;
    unsigned status = 0;
    if (!ReadBody(request, scratch, sizeof scratch, count, status)) return false;
    if (count == 0) return request.Parser->is_done();
  }
}

std::string TConnection::ServerHeaders(bool keepAlive, unsigned version) const {
  std::string text = "Date: " + HttpDate(std::time(nullptr)) + "\r\nServer: " + kServerName + "\r\n";
  if (!keepAlive)
    text += "Connection: close\r\n";
  else if (version == 10)
    text += "Connection: keep-alive\r\n";
  return text;
}

bool TConnection::SendStatus(const TRequest& request, unsigned status, bool keepAlive,
                             const std::string& extraHeaders) {
  const unsigned version = request.Parser && request.Parser->is_header_done() ? request.Parser->get().version() : 11;
  keepAlive = keepAlive && !server_.Stopping && request.KeepAlive;
  const std::string body = StatusPage(status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n" +
                     ServerHeaders(keepAlive, version) + extraHeaders +
                     "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!request.Head) head += body;
  WriteText(head);
  LogRequest(request, status, request.Head ? 0 : body.size());
  return keepAlive && !broken_;
}

void TConnection::LogRequest(const TRequest& request, unsigned status, uint64_t bytes) {
  server_.Log->Write(remoteAddress_, std::time(nullptr), request.RequestLine, status, bytes,
                     std::exchange(logNote_, std::string()));
}

bool TConnection::ExtensionAppendLog(std::string_view text) {
  if (!current_) return false;
  TAccessLog::AppendNote(logNote_, text);
  return true;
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
  try {
    for (;;) {
      TRequest request;
      unsigned status = 0;
      const TReadResult read = ReadHeader(request, status);
      if (read == TReadResult::Closed) break;
      if (read == TReadResult::TimedOut) {
        SendStatus(request, 408, false);
        linger = true;
        break;
      }
      if (read == TReadResult::Failed) {
        // Names the request in the log and tells HEAD apart; a length over the limit is refused by the
        // parser once it has read every field.
        if (request.Parser->is_header_done() || status == 413) CheckRequest(request);
        SendStatus(request, status, false);
        linger = true;
        break;
      }
      if (!ServeRequest(request)) {
        error_code ec;
        linger = !request.Parser->is_done() || buffer_.size() > 0 || socket_.available(ec) > 0;
        break;
      }
    }
  } catch (...) {
    // Out of memory or an I/O object failing: the connection ends.
    linger = true;
  }
  if (linger) {
    LingerClose();
  } else {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

// Answers one request whose header is read. Returns whether the connection can serve another.
bool TConnection::ServeRequest(TRequest& request) {
  if (unsigned refusal = CheckRequest(request)) {
    SendStatus(request, refusal, false);
    return false;
  }
  if (HasDotDotSegment(request.Path)) return SendStatus(request, 403, !HasBody(request));
  for (const auto& [prefix, extension] : server_.Mounts) {
    const std::string& path = request.Path;
    if (prefix.empty() || path == prefix ||
        (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/'))
      return ServeExtension(request, prefix, *extension);
  }
  return ServeStatic(request);
}

bool TConnection::ServeStatic(TRequest& request) {
  // A body sent to a static path is not read; the connection closes after the answer.
  const bool keep = !HasBody(request);
  if (server_.RealRoot.empty()) return SendStatus(request, 404, keep);
  const auto method = request.Parser->get().method();
  if (method != http::verb::get && method != http::verb::head)
    return SendStatus(request, 405, keep, "Allow: GET, HEAD\r\n");
  TStaticTarget target = ResolveStatic(server_.RealRoot, request.Path);
  switch (target.Kind) {
    case TStaticTarget::TKind::NotFound: return SendStatus(request, 404, keep);
    case TStaticTarget::TKind::Forbidden: return SendStatus(request, 403, keep);
    case TStaticTarget::TKind::Redirect: {
      // A path beginning "//" would be read by the client as another host's address.
      std::string_view path = request.RawPath;
      while (path.size() > 1 && path[1] == '/') path.remove_prefix(1);
      std::string location = std::string(path) + "/" + (request.Query.empty() ? "" : "?" + request.Query);
      return SendStatus(request, 301, keep, "Location: " + location + "\r\n");
    }
    case TStaticTarget::TKind::File: break;
  }
  int fd = ::open(target.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return SendStatus(request, 403, keep);
  }
  struct TFd {
    int fd;
    ~TFd() { ::close(fd); }
  } closer{fd};
  const bool keepAlive = keep && request.KeepAlive && !server_.Stopping;
  std::string head = "HTTP/1.1 200 OK\r\n" + ServerHeaders(keepAlive, request.Parser->get().version()) +
                     "Content-Type: " + std::string(ContentTypeFor(target.Path)) +
                     "\r\nContent-Length: " + std::to_string(info.st_size) +
                     "\r\nLast-Modified: " + HttpDate(info.st_mtime) + "\r\n\r\n";
  if (!WriteText(head)) return false;
  uint64_t sent = 0;
  if (!request.Head) {
    std::vector<char> chunk(64 * 1024);
    while (sent < static_cast<uint64_t>(info.st_size)) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      if (!WriteAll({asio::buffer(chunk.data(), static_cast<size_t>(n))})) break;
      sent += static_cast<uint64_t>(n);
    }
  }
  LogRequest(request, 200, sent);
  // A file that shrank while it was sent leaves the response short: only a close can tell the client.
  return keepAlive && !broken_ && (request.Head || sent == static_cast<uint64_t>(info.st_size));
}

bool TConnection::ServeExtension(TRequest& request, const std::string& prefix, const TExtension& extension) {
  request.BodyStart = TClock::now();
  if (request.ExpectContinue && HasBody(request) && !WriteText("HTTP/1.1 100 Continue\r\n\r\n")) return false;

  // The held bytes: all of a chunked body (its length is known only at its end), or up to --read-ahead.
  const uint64_t wanted =
      request.Chunked ? server_.Options.MaxBody : std::min<uint64_t>(request.ContentLength, server_.Options.ReadAhead);
  while (request.Held.size() < wanted || (request.Chunked && !request.Parser->is_done())) {
    const size_t before = request.Held.size();
    const size_t step = static_cast<size_t>(std::min<uint64_t>(wanted - before, 64 * 1024));
    request.Held.resize(before + std::max<size_t>(step, 1));
    size_t count = 0;
    unsigned failure = 0;
    if (!ReadBody(request, request.Held.data() + before, request.Held.size() - before, count, failure)) {
      SendStatus(request, failure, false);
      return false;
    }
    request.Held.resize(before + count);
    if (count == 0) break;
  }
  if (request.Chunked) request.ContentLength = request.Held.size();

  TResponse response;
  current_ = &request;
  response_ = &response;
  currentPrefix_ = prefix;

  std::string method = request.Method, query = request.Query, pathInfo = request.Path.substr(prefix.size());
  std::string contentType(request.Parser->get()[http::field::content_type]);
  std::string translated = server_.RealRoot.empty() ? std::string() : server_.RealRoot + pathInfo;
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb.ConnID = this;
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = method.data();
  ecb.lpszQueryString = query.data();
  ecb.lpszPathInfo = pathInfo.data();
  ecb.lpszPathTranslated = translated.data();
  ecb.cbTotalBytes = static_cast<DWORD>(request.ContentLength);
  ecb.cbAvailable = static_cast<DWORD>(request.Held.size());
  ecb.lpbData = reinterpret_cast<LPBYTE>(request.Held.data());
  ecb.lpszContentType = contentType.data();
  ecb.GetServerVariable = CallGetServerVariable;
  ecb.WriteClient = CallWriteClient;
  ecb.ReadClient = CallReadClient;
  ecb.ServerSupportFunction = CallServerSupportFunction;

  const DWORD result = extension.Call(ecb);
  current_ = nullptr;
  response_ = nullptr;

  if (!response.HeaderGiven && !response.RawWritten) {
    // The extension answered nothing: the client still needs a response.
    bool keep = Drain(request, kDrainLimit);
    return SendStatus(request, 500, keep);
  }
  if (!response.PendingHeader.empty()) WriteText(std::exchange(response.PendingHeader, std::string()));
  unsigned logged = response.Status ? response.Status : ecb.dwHttpStatusCode;
  LogRequest(request, logged, request.Head ? 0 : response.BodySent);
  bool keep = response.KeepAlive && !broken_ && result != HSE_STATUS_PENDING;
  // A response shorter than it announced can only be ended by closing.
  if (keep && response.Announced && response.BodySent != *response.Announced) keep = false;
  if (keep) keep = Drain(request, kDrainLimit);
  return keep;
}

bool TConnection::ExtensionRead(void* buffer, uint32_t& size) {
  if (!current_) return false;
  size_t count = 0;
  unsigned failure = 0;
  bool ok = ReadBody(*current_, static_cast<char*>(buffer), size, count, failure);
  size = static_cast<uint32_t>(count);
  return ok;
}

bool TConnection::ExtensionSendHeader(const char* statusText, const char* headerBlock) {
  if (!current_ || response_->HeaderGiven || response_->RawWritten) return false;
  TRequest& request = *current_;
  TResponse& response = *response_;
  const std::string status = SafeStatusText(statusText ? statusText : "200 OK");
  std::string_view block = headerBlock ? headerBlock : "";
  // Bytes after the block's empty line are the start of the body.
  std::string_view extra;
  if (size_t end = block.find("\r\n\r\n"); end != std::string_view::npos) {
    extra = block.substr(end + 4);
    block = block.substr(0, end + 4);
  }
  std::string lines(block);
  if (lines.empty() || lines == "\r\n")
    lines = "\r\n";
  else if (lines.size() < 4 || lines.compare(lines.size() - 4, 4, "\r\n\r\n") != 0)
    lines += lines.size() >= 2 && lines.compare(lines.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\r\n\r\n";

  response.Status = StatusCodeOf(status);
  response.Announced = AnnouncedLength(lines);
  response.KeepAlive = request.KeepAlive && response.Announced && !AnnouncesClose(lines) && !server_.Stopping &&
                       !request.BodyFailed && UnreadBody(request) <= kDrainLimit;
  std::string connection = AnnouncesClose(lines)
                               ? "Date: " + HttpDate(std::time(nullptr)) + "\r\nServer: " + kServerName + "\r\n"
                               : ServerHeaders(response.KeepAlive, request.Parser->get().version());
  response.PendingHeader = "HTTP/1.1 " + status + "\r\n" + connection + lines;
  response.HeaderGiven = true;
  if (!extra.empty()) return ExtensionWrite(extra.data(), static_cast<uint32_t>(extra.size()));
  return true;
}

bool TConnection::ExtensionWrite(const void* data, uint32_t size) {
  if (!current_) return false;
  TRequest& request = *current_;
  TResponse& response = *response_;
  if (!response.HeaderGiven) {
    // Bytes without a header go out as they are; only a close can end such a response.
    response.RawWritten = true;
    response.KeepAlive = false;
    response.BodySent += size;
    return WriteAll({asio::buffer(data, size)});
  }
  uint64_t count = size;
  if (response.Announced) {
    // Bytes beyond the announced length would be read as the next response: they are dropped, and the
    // connection closes afterwards.
    const uint64_t room = *response.Announced - std::min(*response.Announced, response.BodySent);
    if (count > room) {
      count = room;
      response.KeepAlive = false;
    }
  }
  response.BodySent += count;
  if (request.Head) count = 0;
  std::vector<asio::const_buffer> buffers;
  std::string header = std::exchange(response.PendingHeader, std::string());
  if (!header.empty()) buffers.push_back(asio::buffer(header));
  if (count > 0) buffers.push_back(asio::buffer(data, static_cast<size_t>(count)));
  if (buffers.empty()) return !broken_;
  return WriteAll(buffers);
}

std::optional<std::string> TConnection::ServerVariable(const std::string& name) const {
  if (!current_) return std::nullopt;
  const TRequest& request = *current_;
  const auto& message = request.Parser->get();
  const unsigned version = message.version();
  auto header = [&](http::field field) -> std::optional<std::string> {
    auto found = message.find(field);
    if (found == message.end()) return std::nullopt;
    return std::string(found->value());
  };
  if (name == "SERVER_PROTOCOL") return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  if (name == "REQUEST_METHOD") return request.Method;
  if (name == "CONTENT_LENGTH") return std::to_string(request.ContentLength);
  if (name == "CONTENT_TYPE") return header(http::field::content_type).value_or("");
  if (name == "PATH_INFO") return request.Path.substr(currentPrefix_.size());
  if (name == "PATH_TRANSLATED")
    return server_.RealRoot.empty() ? std::string() : server_.RealRoot + request.Path.substr(currentPrefix_.size());
  if (name == "SCRIPT_NAME") return currentPrefix_;
  if (name == "QUERY_STRING") return request.Query;
  if (name == "URL") return request.RawPath;
  if (name == "REQUEST_URI" || name == "UNENCODED_URL") return request.Target;
  if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") return remoteAddress_;
  if (name == "REMOTE_PORT") return std::to_string(remotePort_);
  if (name == "LOCAL_ADDR") return localAddress_;
  if (name == "SERVER_PORT") return std::to_string(localPort_);
  if (name == "SERVER_SOFTWARE") return std::string(kServerName);
  if (name == "GATEWAY_INTERFACE") return std::string("CGI/1.1");
  if (name == "HTTPS") return std::string("off");
  if (name == "AUTH_TYPE" || name == "REMOTE_USER" || name == "LOGON_USER") return std::string();
  if (name == "SERVER_NAME") {
    std::string host = header(http::field::host).value_or("");
    if (host.empty()) return localAddress_;
    // The host without its port; a bracketed IPv6 address keeps its brackets.
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
    return host;
  }
  if (name == "ALL_HTTP" || name == "ALL_RAW") {
    std::string all;
    for (const auto& field : message) {
      if (name == "ALL_HTTP")
        all += "HTTP_" + ToUpperVariable(field.name_string()) + ":" + std::string(field.value()) + "\n";
      else
        all += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
    }
    return all;
  }
  // HTTP_<NAME>: the header whose name, upper-cased with '-' as '_', is NAME; HEADER_<Name>: by its name.
  std::optional<std::string> value;
  const bool byVariable = name.rfind("HTTP_", 0) == 0 && name.size() > 5;
  const bool byName = name.rfind("HEADER_", 0) == 0 && name.size() > 7;
  if (!byVariable && !byName) return std::nullopt;
  for (const auto& field : message) {
    const bool match = byVariable ? ToUpperVariable(field.name_string()) == name.substr(5)
                                  : beast::iequals(field.name_string(), name.substr(7));
    if (!match) continue;
    value = value ? *value + ", " + std::string(field.value()) : std::string(field.value());
  }
  return value;
}

}  // namespace sitedropserver
