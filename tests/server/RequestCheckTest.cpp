// The checks of a request's header, on bytes alone: no socket, no server.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

#include "RequestCheck.h"

namespace sitedropserver {
namespace {

struct TOutcome {
  unsigned Status = 0;    // the refusal, 0 for none
  bool Complete = false;  // the header was complete
  TRequestFacts Facts;
};

// Scans text as the connection does, first whole and then a byte at a time, and checks the complete header.
TOutcome Check(const std::string& text, size_t step, uint64_t maxBody = 1000) {
  TOutcome outcome;
  TRequestParser parser;
  LimitParser(parser, maxBody);
  boost::beast::flat_buffer buffer;
  for (size_t offset = 0; offset < text.size(); offset += step) {
    const std::string piece = text.substr(offset, step);
    auto space = buffer.prepare(piece.size());
    boost::asio::buffer_copy(space, boost::asio::buffer(piece));
    buffer.commit(piece.size());
    const THeaderScan scan = ScanHeader(parser, buffer, outcome.Status);
    if (scan == THeaderScan::Failed) return outcome;
    if (scan == THeaderScan::Done) {
      outcome.Complete = true;
      outcome.Status = CheckRequest(parser, outcome.Facts);
      return outcome;
    }
  }
  return outcome;
}

TEST(RequestCheck, MalformedHeadersAreRefusedWithTheirStatus) {
  struct TCase {
    const char* name;
    std::string request;
    unsigned status;
    // Also byte by byte. A header with bare LF line ends never looks complete when it comes in pieces: it
    // waits for its end until the header's time runs out.
    bool pieces = true;
  };
  const std::string post = "POST /ext HTTP/1.1\r\nHost: a\r\n";
  const TCase cases[] = {
      {"garbage line", "HELLO\r\n\r\n", 400},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", 400, false},
      {"bad token in the method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 505},
      {"HTTP/0.9 style line", "GET /\r\n\r\n", 400},
      {"conflicting lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"length not a number", post + "Content-Length: 1e3\r\n\r\n", 400},
      {"length beyond 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"two chunked fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked in HTTP/1.0", "POST /ext HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\tc\r\n\r\n", 400},
      {"zero byte in path", "GET /index.html%00.txt HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"broken escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"escape cut short", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"target not a path", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"unknown expectation", post + "Expect: magic\r\nContent-Length: 1\r\n\r\n", 417},
      {"header too large", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"header too large, no end", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40000, 'a'), 431},
      {"body over the limit", post + "Content-Length: 1001\r\n\r\n", 413},
  };
  for (const TCase& c : cases) {
    for (size_t step : {c.request.size(), size_t{1}}) {
      if (step == 1 && !c.pieces) continue;
      TOutcome outcome = Check(c.request, step);
      EXPECT_EQ(outcome.Status, c.status) << c.name << (step == 1 ? " (byte by byte)" : "");
    }
  }
}

TEST(RequestCheck, AcceptedRequestsAreDescribed) {
  {
    TOutcome get = Check("\r\n\r\nGET http://example.org/a%20b/c?x=1%2 HTTP/1.1\r\nHost: a\r\n\r\n", 1);
    ASSERT_TRUE(get.Complete);
    EXPECT_EQ(get.Status, 0u);
    EXPECT_EQ(get.Facts.RequestLine, "GET http://example.org/a%20b/c?x=1%2 HTTP/1.1");
    EXPECT_EQ(get.Facts.RawPath, "/a%20b/c");
    EXPECT_EQ(get.Facts.Path, "/a b/c");
    EXPECT_EQ(get.Facts.Query, "x=1%2");  // the query is handed over as sent
    EXPECT_TRUE(get.Facts.KeepAlive);
    EXPECT_FALSE(get.Facts.Chunked);
  }
  {
    TOutcome post =
        Check("POST /up HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nTransfer-Encoding: Chunked\r\n\r\n", 7);
    ASSERT_TRUE(post.Complete);
    EXPECT_EQ(post.Status, 0u);
    EXPECT_TRUE(post.Facts.Chunked);
    EXPECT_TRUE(post.Facts.ExpectContinue);
  }
  {
    TOutcome old = Check("HEAD / HTTP/1.0\r\nContent-Length: 12\r\nExpect: magic\r\n\r\n", 1);
    EXPECT_EQ(old.Status, 0u);  // an HTTP/1.0 expectation is ignored
    EXPECT_TRUE(old.Facts.Head);
    EXPECT_FALSE(old.Facts.KeepAlive);
    EXPECT_FALSE(old.Facts.ExpectContinue);
    EXPECT_EQ(old.Facts.ContentLength, 12u);
    EXPECT_EQ(old.Facts.Version, 10u);
  }
  // A header without its empty line is not complete yet.
  EXPECT_FALSE(Check("GET / HTTP/1.1\r\nHost: a\r\n", 1).Complete);
  EXPECT_EQ(Check("GET / HTTP/1.1\r\nHost: a\r\n", 1).Status, 0u);
}

// A length over the limit stops the parser before its header is done; the connection still reads the
// request's facts for its log line and its refusal.
TEST(RequestCheck, ARequestRefusedForItsLengthIsStillNamed) {
  TRequestParser parser;
  LimitParser(parser, 1000);
  boost::beast::flat_buffer buffer;
  const std::string text = "HEAD /up HTTP/1.0\r\nContent-Length: 1001\r\n\r\n";
  boost::asio::buffer_copy(buffer.prepare(text.size()), boost::asio::buffer(text));
  buffer.commit(text.size());
  unsigned status = 0;
  ASSERT_EQ(ScanHeader(parser, buffer, status), THeaderScan::Failed);
  ASSERT_EQ(status, 413u);
  ASSERT_FALSE(parser.is_header_done());
  TRequestFacts facts;
  EXPECT_EQ(CheckRequest(parser, facts), 0u);
  EXPECT_EQ(facts.RequestLine, "HEAD /up HTTP/1.0");
  EXPECT_TRUE(facts.Head);
  EXPECT_EQ(facts.ContentLength, 0u);  // that body is never read
}

}  // namespace
}  // namespace sitedropserver
