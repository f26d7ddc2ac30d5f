// The bridge between a request and an extension, without a socket: the test extension runs against a body
// held in a string and writes into a string.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

#include "IsapiBridge.h"
#include "server/ServerProcess.h"

namespace sitedropserver {
namespace {

// Runs the echo extension through TExtensionCall in memory and compares the bytes it produces with
// the expected response. TRequestFixture parses a header and fills the call's context, TStringBody
// supplies the body bytes that were not yet read, and TStringSink gathers the output. Bytes
// already held go to Run separately, so a test decides how a body is split between the two. The
// response, its log note and its keep-alive decision are examined after Run has returned.
class TStringBody : public TBodySource {
 public:
  // unread adds bytes that are reported as outstanding but never delivered, so a test can claim a
  // body of 500 bytes without building one.
  explicit TStringBody(std::string rest, uint64_t unread = 0) : rest_(std::move(rest)), unread_(unread) {}
  // The end shows as a count of 0, not as a false result. With "lo" left and room for 8192 bytes,
  // the first call gives 2 and the next gives 0.
  bool Read(char* data, size_t size, size_t& count) override {
    count = std::min(size, rest_.size());
    rest_.copy(data, count);
    rest_.erase(0, count);
    return true;
  }
  uint64_t Unread() const override { return rest_.size() + unread_; }
  bool Failed() const override { return false; }

 private:
  std::string rest_;
  uint64_t unread_;
};

class TStringSink : public TResponseSink {
 public:
  // The buffers only point at memory owned elsewhere, so their bytes are copied at once, in order.
  bool Write(const std::vector<boost::asio::const_buffer>& buffers) override {
    for (const auto& b : buffers) Bytes.append(static_cast<const char*>(b.data()), b.size());
    return true;
  }
  std::string Bytes;
};

struct TRequestFixture {
  explicit TRequestFixture(const std::string& header) {
    // The limit has to be set before put, because the parser compares Content-Length with it while
    // reading the header.
    LimitParser(Parser, 1 << 20);
    boost::system::error_code ec;
    Parser.put(boost::asio::buffer(header), ec);
    EXPECT_TRUE(Parser.is_header_done()) << header;
    EXPECT_EQ(CheckRequest(Parser, Facts), 0u) << header;
    // The context points into this fixture, so a copied fixture would still refer to the
    // original's members, and the fixture must outlive the call that uses it.
    Context.Facts = &Facts;
    Context.Fields = &Parser.get();
    Context.Prefix = "/ext";
    Context.RemoteAddress = "192.0.2.7";
    Context.Stopping = &Stopping;
    // Lies between the unread bodies of 50 and 500 bytes used below, so one can be drained and the
    // other cannot.
    Context.DrainLimit = 100;
  }
  TRequestParser Parser;
  TRequestFacts Facts;
  TCallContext Context;
  std::atomic<bool> Stopping{false};
};

TEST(IsapiBridge, ExtensionReadsHeldBytesThenTheSourceAndItsAnswerIsFramed) {
  TExtension extension(sitedrop::testing::EchoExtension());
  TRequestFixture request("POST /ext/a?REMOTE_ADDR,CONTENT_LENGTH HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
  TStringBody body("lo");
  TStringSink sink;
  TExtensionCall call(request.Context, body, sink);
  std::string held = "hel";
  EXPECT_EQ(call.Run(extension, held, 5), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  const TExtensionResponse& response = call.Response();
  EXPECT_TRUE(response.HeaderGiven);
  EXPECT_TRUE(response.KeepAlive);
  EXPECT_EQ(response.Announced, response.BodySent);
  EXPECT_EQ(call.LoggedStatus(), 200u);
  // rfind with position 0 tests for a prefix. The date changes from run to run, so this check
  // stops before it and the next resumes at "GMT".
  EXPECT_EQ(sink.Bytes.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u) << sink.Bytes;
  EXPECT_NE(sink.Bytes.find("GMT\r\nServer: sitedrop-server\r\nContent-Type: text/plain\r\n"), std::string::npos);
  // available=3 counts only the held "hel"; the extension fetched "lo" through ReadClient to reach
  // the total of 5.
  EXPECT_NE(sink.Bytes.find("total=5\navailable=3\ncomplete=yes\nREMOTE_ADDR=192.0.2.7\nCONTENT_LENGTH=5\nbody=hello"),
            std::string::npos)
      << sink.Bytes;
  // Outside the call the callbacks answer nothing.
  uint32_t size = 1;
  char byte;
  EXPECT_FALSE(call.ReadClient(&byte, size));
  EXPECT_FALSE(call.ServerVariable("REMOTE_ADDR"));
}

// HSE_APPEND_LOG_PARAMETER: each text ends at its zero byte or its size, whichever comes first (a size of 0
// leaves it to the zero byte); the texts of one request are joined for its log line.
TEST(IsapiBridge, TextsForTheLogAreCollectedForTheRequestsLine) {
  TExtension extension(sitedrop::testing::EchoExtension());
  TRequestFixture request("GET /ext/log HTTP/1.1\r\nHost: h\r\n\r\n");
  TStringBody body("");
  TStringSink sink;
  TExtensionCall call(request.Context, body, sink);
  std::string held;
  call.Run(extension, held, 0);
  // The first text has a size of 9 but stops at its zero byte, the second has size 0 and runs to
  // its terminator, and the third is cut to 5 of its 7 characters.
  EXPECT_EQ(call.Response().LogNote, "one; two \"words\"; three");
  EXPECT_EQ(sink.Bytes, "") << "nothing of it reaches the client";
  EXPECT_FALSE(call.AppendLog("late")) << "outside the call";
  EXPECT_EQ(call.Response().LogNote, "one; two \"words\"; three");
}

TEST(IsapiBridge, KeepAliveOnlyWhenTheRestOfTheBodyCanBeDrained) {
  TExtension extension(sitedrop::testing::EchoExtension());
  struct TCase {
    const char* name;
    std::string header;
    uint64_t unread;
    bool keepAlive;
    std::string connectionLine;
  };
  // HTTP/1.1 keeps a connection open by default, so only closing needs a line; in HTTP/1.0 it is
  // keeping it open that must be stated.
  const TCase cases[] = {
      {"small unread body", "POST /ext/noread HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n", 50, true, ""},
      {"unread body over the drain limit", "POST /ext/noread HTTP/1.1\r\nHost: h\r\nContent-Length: 500\r\n\r\n", 500,
       false, "Connection: close\r\n"},
      {"HTTP/1.0 asking for keep-alive", "GET /ext/noread HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, true,
       "Connection: keep-alive\r\n"},
      {"HEAD: the body is counted, not sent", "HEAD /ext/noread HTTP/1.1\r\nHost: h\r\n\r\n", 0, true, ""},
  };
  for (const TCase& c : cases) {
    TRequestFixture request(c.header);
    TStringBody body("", c.unread);
    TStringSink sink;
    TExtensionCall call(request.Context, body, sink);
    std::string held;
    call.Run(extension, held, c.unread);
    EXPECT_EQ(call.Response().KeepAlive, c.keepAlive) << c.name;
    // "not read" has 8 characters, and they count for HEAD as well.
    EXPECT_EQ(call.Response().BodySent, 8u) << c.name;
    const bool head = request.Facts.Head;
    // The tail is the 4 bytes that end the header plus the 8 of the body, 12 in all; for HEAD
    // nothing may follow the empty line.
    EXPECT_EQ(sink.Bytes.substr(sink.Bytes.size() - (head ? 4 : 12)), head ? "\r\n\r\n" : "\r\n\r\nnot read") << c.name;
    // Searching for the neighbouring fields as one string also proves that no Connection line
    // stands between them when none is expected.
    EXPECT_NE(sink.Bytes.find("Server: sitedrop-server\r\n" + c.connectionLine + "Content-Type"), std::string::npos)
        << c.name << ": " << sink.Bytes;
  }
}

}  // namespace
}  // namespace sitedropserver
