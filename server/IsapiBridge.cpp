/*
 * Carries one request through an extension: Run fills the control block and calls the extension,
 * whose callbacks land in four plain functions that turn the HCONN back into the TExtensionCall
 * and forward to its methods. The answer builds up in response_, which those methods share.
 * SendResponseHeader composes the head but only stores it; the next WriteClient sends head and
 * body bytes in one write, and Finish, called after Run, sends a head that no write took along.
 * Once body bytes have gone out without a header, a header is refused.
 */
#include "IsapiBridge.h"

#include <boost/beast/core/string.hpp>
#include <cctype>
#include <cstring>
#include <ctime>
#include <utility>

#include "AccessLog.h"
#include "HttpText.h"
#include "ServerResponse.h"

namespace sitedropserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Turns "Content-Type" into "CONTENT_TYPE". The cast to unsigned char is needed because toupper is
// undefined for negative char values.
std::string ToUpperVariable(std::string_view header) {
  std::string name;
  for (char c : header) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The control block's callbacks: the call is the HCONN.
TExtensionCall* CallOf(HCONN handle) { return static_cast<TExtensionCall*>(handle); }

// On entry *size is the buffer's capacity, on return the length with the closing zero byte. An
// unknown name leaves *size as it was, which sets it apart from a buffer that is too small.
BOOL CallGetServerVariable(HCONN handle, LPSTR name, LPVOID buffer, LPDWORD size) noexcept {
  try {
    if (!handle || !name || !size) return FALSE;
    std::optional<std::string> value = CallOf(handle)->ServerVariable(name);
    if (!value) return FALSE;
    DWORD needed = static_cast<DWORD>(value->size() + 1);
    // The value "abc" needs 4 bytes: with room for 3, or with a null buffer, the extension gets
    // FALSE and *size 4, and can call again with enough room.
    if (!buffer || *size < needed) {
      *size = needed;
      return FALSE;
    }
    std::memcpy(buffer, value->c_str(), needed);
    *size = needed;
    return TRUE;
  } catch (...) {
    // An exception must end here, as in the other callbacks: leaving a noexcept function would
    // terminate the whole server.
    return FALSE;
  }
}

// The last parameter is ignored. *bytes is not changed, even when WriteClient drops bytes beyond
// the announced length.
BOOL CallWriteClient(HCONN handle, LPVOID buffer, LPDWORD bytes, DWORD) noexcept {
  try {
    if (!handle || !bytes) return FALSE;
    // An empty write never reaches WriteClient, so it does not mark the answer as raw and a header
    // may still follow.
    if (*bytes == 0) return TRUE;
    if (!buffer) return FALSE;
    return CallOf(handle)->WriteClient(buffer, *bytes) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

BOOL CallReadClient(HCONN handle, LPVOID buffer, LPDWORD size) noexcept {
  try {
    if (!handle || !size || (*size > 0 && !buffer)) return FALSE;
    // *size goes in by reference and comes back as the count of bytes read; TRUE with 0 means the
    // body has ended.
    return CallOf(handle)->ReadClient(buffer, *size) ? TRUE : FALSE;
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
      return CallOf(handle)->AppendLog(std::string_view(text, length)) ? TRUE : FALSE;
    }
    if (!handle || request != HSE_REQ_SEND_RESPONSE_HEADER) return FALSE;
    // For this request the buffer is the status text and the dataType pointer is really the header
    // block. Either may be null; SendResponseHeader puts defaults in their place.
    return CallOf(handle)->SendResponseHeader(static_cast<const char*>(buffer), reinterpret_cast<const char*>(dataType))
               ? TRUE
               : FALSE;
  } catch (...) {
    return FALSE;
  }
}

}  // namespace

TExtensionCall::TExtensionCall(const TCallContext& context, TBodySource& body, TResponseSink& sink)
    : context_(context), body_(body), sink_(sink) {}

DWORD TExtensionCall::Run(const TExtension& extension, std::string& held, uint64_t totalBytes) {
  const TRequestFacts& facts = *context_.Facts;
  // The block holds pointers to non-const characters, so the strings are local copies that live
  // until the extension returns. The path must begin with the prefix: "/app/x" under "/app" gives
  // the path info "/x".
  std::string method = facts.Method, query = facts.Query, pathInfo = facts.Path.substr(context_.Prefix.size());
  std::string contentType((*context_.Fields)[http::field::content_type]);
  std::string translated = context_.RealRoot.empty() ? std::string() : context_.RealRoot + pathInfo;
  ecb_.cbSize = sizeof ecb_;
  ecb_.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb_.ConnID = this;
  // LoggedStatus falls back on this field, so an extension that sends no header and leaves it
  // alone is logged as 200.
  ecb_.dwHttpStatusCode = 200;
  ecb_.lpszMethod = method.data();
  ecb_.lpszQueryString = query.data();
  ecb_.lpszPathInfo = pathInfo.data();
  ecb_.lpszPathTranslated = translated.data();
  ecb_.cbTotalBytes = static_cast<DWORD>(totalBytes);
  ecb_.cbAvailable = static_cast<DWORD>(held.size());
  ecb_.lpbData = reinterpret_cast<LPBYTE>(held.data());
  ecb_.lpszContentType = contentType.data();
  ecb_.GetServerVariable = CallGetServerVariable;
  ecb_.WriteClient = CallWriteClient;
  ecb_.ReadClient = CallReadClient;
  ecb_.ServerSupportFunction = CallServerSupportFunction;
  running_ = true;
  const DWORD result = extension.Call(ecb_);
  running_ = false;
  // The strings die here: nothing of the block may be used after the call.
  ecb_.lpszMethod = ecb_.lpszQueryString = ecb_.lpszPathInfo = ecb_.lpszPathTranslated = ecb_.lpszContentType = nullptr;
  ecb_.lpbData = nullptr;
  return result;
}

void TExtensionCall::Finish() {
  if (response_.PendingHeader.empty()) return;
  // The exchange empties PendingHeader, so a second Finish sends nothing, and the local string
  // keeps the bytes alive while the sink writes them.
  std::string header = std::exchange(response_.PendingHeader, std::string());
  sink_.Write({asio::buffer(header)});
}

unsigned TExtensionCall::LoggedStatus() const {
  return response_.Status ? response_.Status : static_cast<unsigned>(ecb_.dwHttpStatusCode);
}

bool TExtensionCall::ReadClient(void* buffer, uint32_t& size) {
  if (!running_) return false;
  size_t count = 0;
  bool ok = body_.Read(static_cast<char*>(buffer), size, count);
  size = static_cast<uint32_t>(count);
  return ok;
}

bool TExtensionCall::AppendLog(std::string_view text) {
  if (!running_) return false;
  TAccessLog::AppendNote(response_.LogNote, text);
  return true;
}

bool TExtensionCall::SendResponseHeader(const char* statusText, const char* headerBlock) {
  // A header is accepted once, and only before any raw bytes, since a status line cannot follow
  // body bytes.
  if (!running_ || response_.HeaderGiven || response_.RawWritten) return false;
  const TRequestFacts& facts = *context_.Facts;
  const std::string status = SafeStatusText(statusText ? statusText : "200 OK");
  std::string_view block = headerBlock ? headerBlock : "";
  // Bytes after the block's empty line are the start of the body.
  std::string_view extra;
  if (size_t end = block.find("\r\n\r\n"); end != std::string_view::npos) {
    extra = block.substr(end + 4);
    block = block.substr(0, end + 4);
  }
  // Whatever the extension passed, lines ends up with the empty line that closes the head: "A: 1"
  // gains two line ends, "A: 1\r\n" gains one, and an empty block becomes a single one.
  std::string lines(block);
  if (lines.empty() || lines == "\r\n")
    lines = "\r\n";
  else if (lines.size() < 4 || lines.compare(lines.size() - 4, 4, "\r\n\r\n") != 0)
    lines += lines.size() >= 2 && lines.compare(lines.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\r\n\r\n";

  const bool closes = AnnouncesClose(lines);
  response_.Status = StatusCodeOf(status);
  response_.Announced = AnnouncedLength(lines);
  // A 1xx, 204 or 304 response has no body whatever its header says, so it is framed by its header alone.
  if (response_.Status / 100 == 1 || response_.Status == 204 || response_.Status == 304) response_.Announced = 0;
  TKeepAliveFacts answer;
  answer.UnreadBody = body_.Unread();
  answer.DrainLimit = context_.DrainLimit;
  answer.BodyFailed = body_.Failed();
  answer.Framed = response_.Announced.has_value();
  answer.ClosesItself = closes;
  // Decided now because the head itself has to tell the client; the unread body is therefore
  // measured at this moment. WriteClient can still turn the result off later. An answer without an
  // announced length is not framed, so its end is marked by closing.
  response_.KeepAlive = KeepAlive(facts, *context_.Stopping, answer);
  // When the extension's own lines already say close, no second Connection line is added.
  response_.PendingHeader =
      ResponseHead(status, response_.KeepAlive, facts.Version, closes ? TConnectionLine::None : TConnectionLine::Auto) +
      lines;
  response_.HeaderGiven = true;
  // HeaderGiven has to be set before this call, or the bytes would count as raw. This way they
  // leave together with the head and are held to the announced length.
  if (!extra.empty()) return WriteClient(extra.data(), static_cast<uint32_t>(extra.size()));
  return true;
}

bool TExtensionCall::WriteClient(const void* data, uint32_t size) {
  if (!running_) return false;
  if (!response_.HeaderGiven) {
    // Bytes without a header go out as they are; only a close can end such a response.
    response_.RawWritten = true;
    response_.KeepAlive = false;
    response_.BodySent += size;
    return sink_.Write({asio::buffer(data, size)});
  }
  uint64_t count = size;
  if (response_.Announced) {
    // Bytes beyond the announced length would be read as the next response: they are dropped, and the
    // connection closes afterwards.
    const uint64_t room = *response_.Announced - std::min(*response_.Announced, response_.BodySent);
    // With 10 bytes announced and 8 sent, room is 2, so a write of 5 is cut to 2. The min above
    // keeps the unsigned subtraction from wrapping.
    if (count > room) {
      count = room;
      response_.KeepAlive = false;
    }
  }
  response_.BodySent += count;
  // Only after BodySent has grown: a HEAD answer counts its body bytes but does not send them.
  if (context_.Facts->Head) count = 0;
  std::vector<asio::const_buffer> buffers;
  std::string header = std::exchange(response_.PendingHeader, std::string());
  if (!header.empty()) buffers.push_back(asio::buffer(header));
  if (count > 0) buffers.push_back(asio::buffer(data, static_cast<size_t>(count)));
  // The list may be empty, for example on a later write for HEAD; the sink then reports whether
  // the client can still be written to, so the extension still learns of a lost connection.
  return sink_.Write(buffers);
}

// Names are compared exactly, in upper case; only the part after "HEADER_" ignores case. The fixed
// names are tried before the request's own headers.
std::optional<std::string> TExtensionCall::ServerVariable(const std::string& name) const {
  if (!running_) return std::nullopt;
  const TRequestFacts& facts = *context_.Facts;
  const auto& message = *context_.Fields;
  const unsigned version = facts.Version;
  auto header = [&](http::field field) -> std::optional<std::string> {
    auto found = message.find(field);
    if (found == message.end()) return std::nullopt;
    return std::string(found->value());
  };
  const std::string& prefix = context_.Prefix;
  // The version is a two-digit number: 11 gives "HTTP/1.1".
  if (name == "SERVER_PROTOCOL") return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  if (name == "REQUEST_METHOD") return facts.Method;
  if (name == "CONTENT_LENGTH") return std::to_string(facts.ContentLength);
  if (name == "CONTENT_TYPE") return header(http::field::content_type).value_or("");
  if (name == "PATH_INFO") return facts.Path.substr(prefix.size());
  if (name == "PATH_TRANSLATED")
    return context_.RealRoot.empty() ? std::string() : context_.RealRoot + facts.Path.substr(prefix.size());
  if (name == "SCRIPT_NAME") return prefix;
  if (name == "QUERY_STRING") return facts.Query;
  if (name == "URL") return facts.RawPath;
  if (name == "REQUEST_URI" || name == "UNENCODED_URL") return facts.Target;
  if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") return context_.RemoteAddress;
  if (name == "REMOTE_PORT") return std::to_string(context_.RemotePort);
  if (name == "LOCAL_ADDR") return context_.LocalAddress;
  if (name == "SERVER_PORT") return std::to_string(context_.LocalPort);
  if (name == "SERVER_SOFTWARE") return std::string(kServerName);
  if (name == "GATEWAY_INTERFACE") return std::string("CGI/1.1");
  if (name == "HTTPS") return std::string("off");
  // Known but empty: the extension gets TRUE and an empty string, not the FALSE of an unknown
  // name.
  if (name == "AUTH_TYPE" || name == "REMOTE_USER" || name == "LOGON_USER") return std::string();
  if (name == "SERVER_NAME") {
    std::string host = header(http::field::host).value_or("");
    if (host.empty()) return context_.LocalAddress;
    // The host without its port; a bracketed IPv6 address keeps its brackets.
    size_t colon = host.rfind(':');
    // "example.org:8080" becomes "example.org" and "[::1]:80" becomes "[::1]". In a bare "[::1]"
    // the last colon has a bracket after it, so nothing is cut.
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
  // The length check rejects a bare "HTTP_", which names no header. "HTTP_USER_AGENT" finds the
  // User-Agent field.
  const bool byVariable = name.rfind("HTTP_", 0) == 0 && name.size() > 5;
  const bool byName = name.rfind("HEADER_", 0) == 0 && name.size() > 7;
  if (!byVariable && !byName) return std::nullopt;
  for (const auto& field : message) {
    const bool match = byVariable ? ToUpperVariable(field.name_string()) == name.substr(5)
                                  : beast::iequals(field.name_string(), name.substr(7));
    if (!match) continue;
    // Repeated fields are joined in order: "a" and "b" give "a, b". Without a match value stays
    // unset, so the variable counts as unknown, while a header that is present but empty yields an
    // empty string.
    value = value ? *value + ", " + std::string(field.value()) : std::string(field.value());
  }
  return value;
}

}  // namespace sitedropserver
