#include "RequestCheck.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <string_view>

#include "HttpText.h"

namespace sitedropserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string_view TextOf(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

void LimitParser(TRequestParser& parser, uint64_t maxBody) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(maxBody);
}

unsigned StatusForParseError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

THeaderScan ScanHeader(TRequestParser& parser, beast::flat_buffer& buffer, unsigned& status) {
  // Empty lines before a request line are ignored (some clients send CR LF after a body).
  while (buffer.size() >= 2 && !parser.got_some() && TextOf(buffer).substr(0, 2) == "\r\n") buffer.consume(2);
  // A lone CR may be the start of an empty line: wait for what follows.
  if (buffer.size() == 0 || (buffer.size() == 1 && TextOf(buffer)[0] == '\r' && !parser.got_some()))
    return THeaderScan::NeedMore;
  boost::system::error_code ec;
  // The parser takes the header in one piece, once its empty line has arrived.
  const size_t used = parser.put(buffer.data(), ec);
  if (!ec && parser.is_header_done()) {
    // A line folded onto the one before may be read differently by another server in front: refused.
    const std::string_view header = TextOf(buffer).substr(0, used);
    const bool folded = header.find("\n ") != std::string_view::npos || header.find("\n\t") != std::string_view::npos;
    buffer.consume(used);
    if (folded) {
      status = 400;
      return THeaderScan::Failed;
    }
    return THeaderScan::Done;
  }
  buffer.consume(used);
  if (ec && ec != http::error::need_more) {
    status = StatusForParseError(ec);
    const std::string_view text = TextOf(buffer);
    if (ec == http::error::bad_version && NamesOtherHttpVersion(text.substr(0, text.find("\r\n")))) status = 505;
    return THeaderScan::Failed;
  }
  if (buffer.size() > kHeaderLimit) {
    status = 431;
    return THeaderScan::Failed;
  }
  return THeaderScan::NeedMore;
}

unsigned CheckRequest(const TRequestParser& parser, TRequestFacts& facts) {
  const auto& message = parser.get();
  const unsigned version = message.version();
  facts.Version = version;
  facts.Method = std::string(message.method_string());
  facts.Target = std::string(message.target());
  facts.RequestLine =
      facts.Method + " " + facts.Target + " HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  facts.Head = message.method() == http::verb::head;
  if (version != 10 && version != 11) return 505;
  facts.KeepAlive = message.keep_alive();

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
    if (!beast::iequals(coding, "chunked")) return parser.chunked() ? 501 : 400;
    facts.Chunked = true;
  } else if (hasLength && parser.is_header_done()) {
    // A length over the limit stops the parser before its header is done: that body is never read, and
    // its length is left at 0.
    facts.ContentLength = parser.content_length().value_or(0);
  }

  if (version == 11) {
    auto expectations = message.equal_range(http::field::expect);
    for (auto it = expectations.first; it != expectations.second; ++it) {
      if (!beast::iequals(it->value(), "100-continue")) return 417;
      facts.ExpectContinue = true;
    }
  }

  // The path: origin form, or absolute form whose scheme and authority are dropped.
  std::string_view target = facts.Target;
  if (target.size() > 7 && (beast::iequals(target.substr(0, 7), "http://") ||
                            (target.size() > 8 && beast::iequals(target.substr(0, 8), "https://")))) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return 400;
  size_t question = target.find('?');
  facts.RawPath = std::string(target.substr(0, question));
  if (question != std::string_view::npos) facts.Query = std::string(target.substr(question + 1));
  std::optional<std::string> decoded = PercentDecode(facts.RawPath);
  if (!decoded) return 400;
  facts.Path = *decoded;
  return 0;
}

}  // namespace sitedropserver
