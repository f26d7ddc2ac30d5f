// The checks of a request before the server acts on it: the header taken from the received bytes, and
// what its fields say (version, Host, body framing, Expect, target). Pure functions over a parser and a
// buffer: no I/O, so that they can be tried on any bytes. Thread-safe (each call works on its arguments).
#ifndef SITEDROP_SERVER_REQUESTCHECK_H
#define SITEDROP_SERVER_REQUESTCHECK_H

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string>

namespace sitedropserver {

// The request parser of a connection: the body is taken out piece by piece into the caller's buffers.
using TRequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The largest request header: the request line and every field.
constexpr size_t kHeaderLimit = 32 * 1024;

// Sets the limits of a fresh parser: kHeaderLimit for the header, maxBody for the body.
void LimitParser(TRequestParser& parser, uint64_t maxBody);

enum class THeaderScan {
  NeedMore,  // the header is not complete: read more bytes and scan again
  Done,      // the header is complete; the parser holds it and the buffer what follows it
  Failed     // the bytes cannot begin a request: refuse with the status given
};

// Hands the received bytes to the parser until its header is complete, taking the header's bytes out of
// the buffer. Empty lines before the request line are skipped. On Failed, status is 400 (malformed, or a
// line folded onto the one before), 413 (an announced length over the parser's body limit), 431 (a header
// over kHeaderLimit) or 505 (a well-formed version other than 1.0 and 1.1). Call again after each read
// while it answers NeedMore.
THeaderScan ScanHeader(TRequestParser& parser, boost::beast::flat_buffer& buffer, unsigned& status);

// What a request's header says, as the server uses it.
struct TRequestFacts {
  std::string Method, Target;
  std::string RequestLine;  // "METHOD target HTTP/x.y", as the log shows it
  std::string RawPath;      // the target's path, still encoded
  std::string Path;         // the path decoded
  std::string Query;        // the text after '?', as sent
  unsigned Version = 11;
  bool Head = false, KeepAlive = false, ExpectContinue = false, Chunked = false;
  uint64_t ContentLength = 0;  // of a Content-Length body; 0 without a body
};

// Checks a complete header and describes it in facts. Returns the status to refuse the request with, or 0:
// 505 for a version other than 1.0 and 1.1; 400 for a missing Host in HTTP/1.1, two Host fields, a
// Transfer-Encoding with Content-Length, in HTTP/1.0, twice or without "chunked" last, a target that is no
// path, a broken escape or a zero byte in the path; 501 for a coding before "chunked"; 417 for an
// expectation other than 100-continue. Facts are filled as far as the checks got: the request line and
// Head always. The parser must have its header done.
unsigned CheckRequest(const TRequestParser& parser, TRequestFacts& facts);

// The status for a parse error of beast's parser: 431 for the header limit, 413 for the body limit, else 400.
unsigned StatusForParseError(const boost::system::error_code& ec);

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_REQUESTCHECK_H
