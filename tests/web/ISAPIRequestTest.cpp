/*
 * Drives the ISAPI request and response classes against an in-memory fake server. A test first
 * fills the fake's fields, then builds the request from the fake's control block, and then
 * compares what the classes return, or what the fake recorded, with the expected bytes. The
 * response is built on the request and answers through the same fake, so its status, headers and
 * writes are read back from there.
 */
#include <gtest/gtest.h>

#include "support/FakeServer.h"
#include "web/ISAPIRequest.h"

namespace sitedrop {
namespace {

using testing::TFakeServer;

TEST(ISAPIRequest, ReadsTheControlBlock) {
  TFakeServer server;
  server.method = "put";
  server.pathInfo = "/a/b";
  // The explicit length of 2 matters: made from a plain C string, the text would end at its
  // leading zero byte and be empty.
  server.held = std::string("\0\xFF", 2);
  TISAPIRequest request(*server.ECB());
  EXPECT_EQ(request.Method(), "put");
  EXPECT_EQ(request.MethodType(), TMethodType::mtPut);
  EXPECT_EQ(request.PathInfo(), "/a/b");
  const auto held = request.HeldBody();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data()), held.size()), std::string("\0\xFF", 2));
}

// The limit counts the terminating zero: 4095 characters and the zero fill 4096 bytes, while 4096
// characters would need 4097. A value that does not fit reads as empty, not as a shortened host
// name.
TEST(ISAPIRequest, ServerVariablesFitIn4096BytesWithTheirZero) {
  const struct {
    const char* name;
    size_t length;
    bool readable;
  } cases[] = {
      {"empty", 0, true},
      {"short", 12, true},
      {"longest that fits", 4095, true},
      {"one byte too long", 4096, false},
      {"far too long", 10000, false},
  };
  for (const auto& c : cases) {
    TFakeServer server;
    server.variables["HTTP_HOST"] = std::string(c.length, 'h');
    TISAPIRequest request(*server.ECB());
    EXPECT_EQ(request.Host(), c.readable ? std::string(c.length, 'h') : "") << c.name;
  }
  TFakeServer server;
  TISAPIRequest request(*server.ECB());
  EXPECT_EQ(request.ServerVariable("NO_SUCH_VARIABLE"), "");
  EXPECT_EQ(request.ContentLength(), -1);
}

TEST(ISAPIRequest, ClientReadReturnsTheCountOrMinusOne) {
  TFakeServer server;
  // One read does not run on into the next chunk: the six bytes go out as 4 and 2, although 8 were
  // asked for the second time. The empty chunk then gives 0, and only after it does the failure
  // give -1.
  server.chunks = {"abcdef", ""};
  server.readFailsAtEnd = true;
  TISAPIRequest request(*server.ECB());
  char buffer[8] = {};
  EXPECT_EQ(request.ReadClient(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(request.ReadClient(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(request.ReadClient(buffer, 8), 0) << "an empty read";
  EXPECT_EQ(request.ReadClient(buffer, 8), -1) << "the server answered FALSE";
  EXPECT_EQ(server.readRequests, (std::vector<uint32_t>{4, 8, 8, 8}));
}

TEST(ISAPIResponse, SendsStatusHeadersAndContentOnce) {
  const struct {
    const char* name;
    std::string protocol;
    std::string content;
    std::vector<std::string> events;
    // Content-Length counts bytes, 6 for this page, and is left out when the content is empty.
    std::string headers;
  } cases[] = {
      {"page",
       "HTTP/1.1",
       "\xE9t\xE9<p>",
       {"header", "write"},
       "Content-Type: text/html\r\nContent-Length: 6\r\nContent:\r\n\r\n"},
      {"empty page", "HTTP/1.0", "", {"header"}, "Content-Type: text/html\r\nContent:\r\n\r\n"},
      {"no protocol", "", "page", {"write"}, ""},
      {"no protocol, empty page", "", "", {}, ""},
  };
  for (const auto& c : cases) {
    TFakeServer server;
    server.variables["SERVER_PROTOCOL"] = c.protocol;
    TISAPIRequest request(*server.ECB());
    TISAPIResponse response(request);
    response.SetContent(c.content);
    response.SendResponse();
    EXPECT_TRUE(response.Sent()) << c.name;
    EXPECT_EQ(server.events, c.events) << c.name;
    EXPECT_EQ(server.Written(), c.content) << c.name;
    // Without a protocol no header goes out, so the fake's status stays 0 and the content is
    // written alone.
    EXPECT_EQ(server.StatusCode(), c.protocol.empty() ? 0u : 200u) << c.name;
    if (!c.protocol.empty()) {
      EXPECT_EQ(server.statusTexts, std::vector<std::string>{"200 OK"}) << c.name;
      EXPECT_EQ(server.headerBlocks, std::vector<std::string>{c.headers}) << c.name;
    }
    for (const bool sync : server.writesSync) EXPECT_TRUE(sync) << c.name;
  }
}

}  // namespace
}  // namespace sitedrop
