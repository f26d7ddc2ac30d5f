// sitedrop-server over real sockets, with the echo extension mounted at /ext.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "server/ServerProcess.h"
#include "support/TempDir.h"

namespace sitedrop::testing {
namespace {

using namespace std::chrono_literals;

// The target goes out unescaped, so tests can send broken escapes. extra holds whole header lines,
// each with its own CRLF; the last CRLF here ends the header.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// Content-Length is taken from the body, so an empty body announces 0. extra follows the same rule
// as in Get().
std::string Post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

// Each test gets a fresh site and starts its own server as a local variable, which is destroyed,
// and so stopped, before the fixture's directories are.
class ServerTest : public ::testing::Test {
 protected:
  // The names are chosen for the rules they probe: an upper-case extension, a leading dot, a name
  // made of three dots that is not a parent reference, and a directory without an index. The home
  // page is 11 bytes long, a number that later checks on lengths and the log rely on.
  void SetUp() override {
    WriteFile(site_ / "index.html", "<p>home</p>");
    std::filesystem::create_directories(site_ / "docs");
    WriteFile(site_ / "docs/a.txt", "text");
    WriteFile(site_ / "docs/pic.JPG", "jpeg");
    std::filesystem::create_directories(site_ / "empty");
    WriteFile(site_ / ".secret", "hidden");
    WriteFile(site_ / "docs/...", "dots");
    WriteFile(outside_ / "secret.txt", "outside");
    // Two links lead out of the root, one to a file and one to a directory; the next two lead to
    // places inside it. The target "docs" is relative and resolves from the link's own directory.
    std::filesystem::create_symlink(outside_ / "secret.txt", site_ / "out.txt");
    std::filesystem::create_symlink(outside_.Path(), site_ / "outdir");
    std::filesystem::create_symlink(site_ / "docs/a.txt", site_ / "in.txt");
    std::filesystem::create_directory_symlink("docs", site_ / "indir");
  }

  // Starts a server on the test site with the echo extension at /ext and the given further options.
  std::unique_ptr<TServerProcess> Start(std::vector<std::string> options = {}, std::vector<std::string> env = {}) {
    // The test's options come last, so one that passes --timeout again gives the server both
    // values, its own after the 3 seconds set here.
    std::vector<std::string> args = {"--root", site_.Path(), "--mount", "/ext=" + EchoExtension(), "--timeout", "3"};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<TServerProcess>(args, env);
  }

  TTempDir site_, outside_;
};

// Every case has a connection of its own, because a refused request must also end the connection:
// after a framing error the server cannot tell where a next request would begin.
TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  struct TCase {
    const char* name;
    std::string request;
    unsigned status;
  };
  // The versions the server does not speak expect 505, a transfer coding before chunked 501, and
  // contradictory or unreadable framing 400. The chunk line case sends 200000 characters with no
  // line end, so it must be refused by its length and not by its end.
  const TCase cases[] = {
      {"garbage line", "HELLO\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 505},
      {"conflicting lengths", "POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       400},
      {"length and chunked", "POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"chunked and length", "POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"negative length", "POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"length not a number", "POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 1e3\r\n\r\n", 400},
      {"length beyond 64 bits", "POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       400},
      {"chunked not last", "POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"unknown coding", "POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"coding before chunked", "POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"two chunked fields",
       "POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked in HTTP/1.0", "POST /ext HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk line without end",
       "POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(200000, 'e'), 400},
      {"bad chunk size", "POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", 400},
      {"zero byte in path", "GET /index.html%00.txt HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"broken escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"target not a path", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"unknown expectation", "POST /ext HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
      {"header too large", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"body over the limit", "POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n", 413},
      {"chunked body over the limit",
       "POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') +
           "\r\n0\r\n\r\n",
       413},
  };
  // The limit makes both 413 cases exceed it by one byte: Content-Length 1001, and a chunk of size
  // 3e9, which is hexadecimal for 1001.
  auto server = Start({"--max-body", "1000"});
  for (const TCase& c : cases) {
    TClient client(server->Port());
    // The result is ignored, because the server may answer and close before it has taken the whole
    // of a long request.
    client.Send(c.request);
    TResponse response = client.Read();
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    EXPECT_EQ(response[boost::beast::http::field::connection], "close") << c.name;
    // Six seconds is twice the --timeout that Start() sets, which leaves the server time to finish
    // with the connection.
    EXPECT_TRUE(client.ClosedWithin(6s)) << c.name;
  }
}

// The echo extension prints what it was handed and then the value of each variable named in the
// query, so one request covers the whole translation from HTTP fields to variables.
TEST_F(ServerTest, ExtensionGetsTheRequestThroughTheControlBlock) {
  auto server = Start();
  TClient client(server->Port());
  // The path carries %20 to show that the path info arrives decoded. X-Custom-Name is sent twice
  // to show that repeated fields are joined, and NO_SUCH asks for a variable that does not exist.
  client.Send(
      Post("/ext/sub/x%20y?SERVER_PROTOCOL,HTTP_HOST,CONTENT_LENGTH,CONTENT_TYPE,REQUEST_METHOD,PATH_INFO,"
           "QUERY_STRING,REMOTE_ADDR,SERVER_NAME,SERVER_PORT,HTTP_X_CUSTOM_NAME,SCRIPT_NAME,NO_SUCH",
           "hello", "Content-Type: text/plain\r\nX-Custom-Name: one\r\nX-Custom-Name: two\r\n"));
  TResponse response = client.Read();
  const std::string port = std::to_string(server->Port());
  EXPECT_EQ(response.result_int(), 200);
  // The body is compared as a whole, so a missing, added or reordered line fails too. The port
  // differs from run to run and is spliced in from the running server.
  EXPECT_EQ(
      response.body(),
      "method=POST\npathinfo=/sub/x y\nquery=SERVER_PROTOCOL,HTTP_HOST,CONTENT_LENGTH,CONTENT_TYPE,REQUEST_METHOD,"
      "PATH_INFO,QUERY_STRING,REMOTE_ADDR,SERVER_NAME,SERVER_PORT,HTTP_X_CUSTOM_NAME,SCRIPT_NAME,NO_SUCH\n"
      "contenttype=text/plain\ntotal=5\navailable=5\ncomplete=yes\nSERVER_PROTOCOL=HTTP/1.1\nHTTP_HOST=test\n"
      "CONTENT_LENGTH=5\nCONTENT_TYPE=text/plain\nREQUEST_METHOD=POST\nPATH_INFO=/sub/x y\n"
      "QUERY_STRING=SERVER_PROTOCOL,HTTP_HOST,CONTENT_LENGTH,CONTENT_TYPE,REQUEST_METHOD,PATH_INFO,QUERY_STRING,"
      "REMOTE_ADDR,SERVER_NAME,SERVER_PORT,HTTP_X_CUSTOM_NAME,SCRIPT_NAME,NO_SUCH\nREMOTE_ADDR=127.0.0.1\n"
      "SERVER_NAME=test\nSERVER_PORT=" +
          port + "\nHTTP_X_CUSTOM_NAME=one, two\nSCRIPT_NAME=/ext\nNO_SUCH unknown\nbody=hello");
  // The prefix alone gives an empty path info; a longer name is not below the prefix.
  client.Send(Get("/ext"));
  // The line end right after the equals sign is what shows the path info to be empty.
  EXPECT_NE(client.Read().body().find("pathinfo=\n"), std::string::npos);
  // /extra starts with the letters of /ext, but no slash follows them, so the request goes to the
  // static files, where no such name exists.
  client.Send(Get("/extra"));
  EXPECT_EQ(client.Read().result_int(), 404);
}

// The reply to a call with no room must name the size needed. For the host "test" that is 5, four
// characters and the ending zero byte; a variable that does not exist needs 0, which tells the two
// failures apart.
TEST_F(ServerTest, ServerVariablesFollowTheBufferSizeConvention) {
  auto server = Start();
  TClient client(server->Port());
  client.Send(Get("/ext/probe?HTTP_HOST"));
  EXPECT_EQ(client.Read().body(), "zero=0 needed=5 fits=1 size=5 value=test");
  client.Send(Get("/ext/probe?NO_SUCH"));
  EXPECT_EQ(client.Read().body(), "zero=0 needed=0 fits=0 size=0 value=");
}

// A read-ahead of 1000 bytes is far below the 300000 of the first body and above the 12 of the
// second, so both sides of the limit are covered.
TEST_F(ServerTest, BodiesArriveWholeWhateverTheirFraming) {
  auto server = Start({"--read-ahead", "1000"});
  const std::string big(300000, 'b');
  {
    TClient client(server->Port());  // beyond the read-ahead: the extension reads the rest
    client.Send(Post("/ext", big));
    std::string body = client.Read().body();
    // The extension is told the full length, yet has only the first 1000 bytes at hand when it is
    // called.
    EXPECT_NE(body.find("total=300000\navailable=1000\ncomplete=yes"), std::string::npos);
    // The 5 skips "body=", and the rest of the response must equal the body sent, to the last
    // byte.
    EXPECT_EQ(body.substr(body.find("body=") + 5), big);
  }
  {
    TClient client(server->Port());  // chunked: de-chunked and held whole, its length announced
    client.Send(
        "POST /ext?CONTENT_LENGTH HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
        "7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\n");
    // The chunks hold 5 and 7 bytes, so 12 is announced although the request carried no
    // Content-Length. The chunk extension and the trailer must leave no trace in the body.
    std::string body = client.Read().body();
    EXPECT_NE(body.find("total=12\navailable=12\ncomplete=yes\nCONTENT_LENGTH=12\nbody=hello, world"),
              std::string::npos)
        << body;
  }
  {
    TClient client(server->Port());  // sent in pieces with pauses
    // The first 1500 bytes already exceed the read-ahead and the other 500 follow after a pause.
    // The two letters would reveal a piece lost or put in the wrong place.
    client.Send("POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n" + std::string(1500, 'p'));
    std::this_thread::sleep_for(200ms);
    client.Send(std::string(500, 'q'));
    std::string body = client.Read().body();
    EXPECT_EQ(body.substr(body.find("body=") + 5), std::string(1500, 'p') + std::string(500, 'q'));
  }
}

// A connection can be reused only if the client can tell where the answer ends and the server
// where the request ended, so both sides of the framing are tried.
TEST_F(ServerTest, KeepAliveOnlyWhenTheResponseIsFramed) {
  auto server = Start();
  TClient client(server->Port());
  // Pipelined requests, a small unread body and an empty line after it: all answered on one connection.
  client.Send(Get("/ext/peak") + Post("/ext/noread", "unread body") + "\r\n" + Get("/index.html"));
  EXPECT_EQ(client.Read().result_int(), 200);
  // The 11 bytes the extension left unread must be discarded by the server; otherwise they would
  // be taken for the start of the next request.
  TResponse unread = client.Read();
  EXPECT_EQ(unread.body(), "not read");
  // In HTTP/1.1 a connection persists unless a Connection field says otherwise, so the field's
  // absence is the sign of keep-alive.
  EXPECT_EQ(unread.count(boost::beast::http::field::connection), 0u);
  EXPECT_EQ(client.Read().body(), "<p>home</p>");
  // A 204 has no body, so it keeps the connection without a Content-Length.
  client.Send(Get("/ext/nocontent") + Get("/index.html"));
  TResponse empty = client.Read();
  EXPECT_EQ(empty.result_int(), 204);
  EXPECT_EQ(empty.count(boost::beast::http::field::connection), 0u);
  EXPECT_EQ(client.Read().body(), "<p>home</p>");
  // A response without Content-Length ends with the connection.
  client.Send(Get("/ext/nolength"));
  // ReadRaw returns as soon as the server closes, so the 5 seconds are an upper bound and not a
  // pause.
  std::string raw = client.ReadRaw(5s);
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
  // "no length" has 9 characters; as the last bytes before the close they show that nothing
  // follows the body.
  EXPECT_EQ(raw.substr(raw.size() - 9), "no length");

  TClient old(server->Port());  // HTTP/1.0 keeps the connection only when asked
  old.Send("GET /ext/peak HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  TResponse kept = old.Read();
  // HTTP/1.0 closes by default, so here the server has to state the keep-alive explicitly.
  EXPECT_EQ(kept[boost::beast::http::field::connection], "keep-alive");
  old.Send("GET /ext/peak HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read()[boost::beast::http::field::connection], "close");
  EXPECT_TRUE(old.ClosedWithin(6s));

  TClient large(server->Port());  // an unread body too large to drain closes the connection
  // 3 << 20 is 3 MiB, against the 11 unread bytes that were drained on the first connection.
  large.Send(Post("/ext/noread", std::string(3 << 20, 'x')));
  EXPECT_EQ(large.Read()[boost::beast::http::field::connection], "close");
}

// A HEAD answer carries the length that a GET would have, 8 for "not read" and 11 for the home
// page, but no body. Read(true) tells the parser so; otherwise it would wait for those bytes.
TEST_F(ServerTest, HeadIsAnsweredWithoutBody) {
  auto server = Start();
  TClient client(server->Port());
  client.Send("HEAD /ext/noread HTTP/1.1\r\nHost: a\r\n\r\nHEAD /index.html HTTP/1.1\r\nHost: a\r\n\r\n" +
              Get("/index.html"));
  TResponse extension = client.Read(true);
  EXPECT_EQ(extension[boost::beast::http::field::content_length], "8");
  TResponse file = client.Read(true);
  EXPECT_EQ(file[boost::beast::http::field::content_length], "11");
  // Had a body been sent for either, it would be read here as the next response.
  EXPECT_EQ(client.Read().body(), "<p>home</p>");
}

TEST_F(ServerTest, ContinueIsSentOnlyToHttp11Clients) {
  auto server = Start();
  TClient client(server->Port());
  client.Send("POST /ext HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // ReadRaw takes the interim answer off the connection byte for byte. Read() would return it as a
  // response, since a 100 has no body and is complete after its header.
  EXPECT_EQ(client.ReadRaw(1s), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  EXPECT_NE(client.Read().body().find("body=hello"), std::string::npos);

  TClient old(server->Port());
  old.Send("POST /ext HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // An HTTP/1.0 client does not know interim answers, so half a second of silence is expected
  // before it sends the body.
  EXPECT_EQ(old.ReadRaw(500ms), "");
  old.Send("hello");
  EXPECT_NE(old.Read().body().find("body=hello"), std::string::npos);

  TClient refused(server->Port());  // too large: the final status instead of 100
  refused.Send("POST /ext HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 40000000\r\n\r\n");
  // Read() returns the first response whatever its status, so a 100 sent ahead of the refusal
  // would show up here. The client sends none of the announced body.
  EXPECT_EQ(refused.Read().result_int(), 413);
}

// Four ways of being slow: sending nothing, stopping inside the header, sending the header too
// slowly, and sending the body too slowly. The first gets no answer, the others get 408.
TEST_F(ServerTest, SlowClientsAreCutOff) {
  auto server = Start({"--timeout", "1"});
  TClient idle(server->Port());  // an idle connection closes silently
  EXPECT_TRUE(idle.ClosedWithin(3s));
  EXPECT_EQ(idle.ReadRaw(10ms), "");

  TClient partial(server->Port());  // a header that stops half-way
  partial.Send("GET / HTTP/1.1\r\nHo");
  // Once part of a request has come there is something to answer, unlike on the idle connection
  // above.
  EXPECT_EQ(partial.Read().result_int(), 408);

  TClient drip(server->Port());  // a header dripped byte by byte, each in time, but too slow as a whole
  // The header has 47 bytes, so at one byte per 100 ms it takes about 4.7 s. No single gap comes
  // near the timeout of 1 s, so a timer restarted by each byte would let it through.
  const std::string header = "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ..........\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  for (char c : header) {
    // A failed send means the server has closed its side, and the drip ends early.
    if (!drip.Send(std::string(1, c))) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(drip.Read().result_int(), 408);

  TClient body(server->Port());  // a body that trickles in below the minimum rate
  body.Send("POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
  // At about 10 bytes a second, at most 40 of the 100000 bytes are sent in 4 seconds. The loop
  // ends sooner when the server stops accepting.
  for (int i = 0; i < 40 && body.Send("x"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(body.Read().result_int(), 408);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitGet503) {
  auto server = Start({"--max-connections", "2"});
  // Both connections stay open after their answers and so keep their places. Reading both answers
  // before the third connects makes sure that the server has counted them.
  TClient first(server->Port()), second(server->Port());
  first.Send(Get("/index.html"));
  second.Send(Get("/index.html"));
  EXPECT_EQ(first.Read().result_int(), 200);
  EXPECT_EQ(second.Read().result_int(), 200);
  TClient third(server->Port());
  third.Send(Get("/index.html"));
  EXPECT_EQ(third.Read().result_int(), 503);
}

// Forty calls are held inside the extension at once, each waiting for the second half of its body.
// A server that ran fewer calls in parallel would report a lower peak.
TEST_F(ServerTest, ExtensionCallsRunConcurrently) {
  // Without buffering, so that each call waits for the rest of its body.
  auto server = Start({"--read-ahead", "10", "--request-buffering", "off"});
  // TClient can be neither copied nor moved, so the vector holds pointers.
  std::vector<std::unique_ptr<TClient>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<TClient>(server->Port()));
    held.back()->Send("POST /ext/hold HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'h'));
  }
  // Gives the server a second to start all 40 calls before the peak is asked for.
  std::this_thread::sleep_for(1s);
  TClient probe(server->Port());
  probe.Send(Get("/ext/peak"));
  EXPECT_EQ(probe.Read().body(), "peak=40");
  for (auto& client : held) {
    // The second 50 bytes complete the announced 100 and let the call return, which shows that
    // each call kept its own connection's body.
    client->Send(std::string(50, 'h'));
    EXPECT_EQ(client->Read().body(), "held 100 complete");
  }
}

TEST_F(ServerTest, ExtensionThatAnswersNothingGives500) {
  auto server = Start();
  TClient client(server->Port());
  // The second request is already waiting when the first fails, so its answer shows that a 500 for
  // a silent extension does not cost the connection.
  client.Send(Get("/ext/nothing") + Get("/ext/inline"));
  EXPECT_EQ(client.Read().result_int(), 500);
  EXPECT_EQ(client.Read().body(), "inline body");
}

// What leaves the root is refused with 403 however it is spelled, while a hidden name gets 404,
// the same as a missing one.
TEST_F(ServerTest, StaticFilesStayInsideTheRoot) {
  // An empty body in a case means that the body is not compared, which suits the error and
  // redirect pages.
  struct TCase {
    const char* name;
    std::string request;
    unsigned status;
    std::string contentType, body;
  };
  // %61 is the letter a, %2e a dot and %2f a slash, so the encoded cases show that names are
  // judged after decoding. The links out of the root fail by where they lead, since their names
  // look harmless.
  const TCase cases[] = {
      {"index of the root", Get("/"), 200, "text/html", "<p>home</p>"},
      {"a file", Get("/docs/a.txt"), 200, "text/plain", "text"},
      {"extension case ignored", Get("/docs/pic.JPG"), 200, "image/jpeg", "jpeg"},
      {"encoded name", Get("/docs/%61.txt"), 200, "text/plain", "text"},
      {"symlink inside", Get("/in.txt"), 200, "text/plain", "text"},
      {"symlinked directory inside", Get("/indir/a.txt"), 200, "text/plain", "text"},
      {"empty segments", Get("//docs//a.txt"), 200, "text/plain", "text"},
      {"a file named with a final slash", Get("/docs/a.txt/"), 404, "text/html", ""},
      {"a name below a file", Get("/docs/a.txt/b"), 404, "text/html", ""},
      {"missing", Get("/nope.html"), 404, "text/html", ""},
      {"directory without index", Get("/empty/"), 403, "text/html", ""},
      {"directory without slash", Get("/docs"), 301, "text/html", ""},
      {"... named with two slashes", Get("//docs"), 301, "text/html", ""},
      {"dot dot", Get("/docs/../../etc/passwd"), 403, "text/html", ""},
      {"encoded dot dot", Get("/docs/%2e%2e/%2E%2E/etc/passwd"), 403, "text/html", ""},
      {"encoded slash and dots", Get("/docs%2f..%2f..%2fetc%2fpasswd"), 403, "text/html", ""},
      {"symlink out", Get("/out.txt"), 403, "text/html", ""},
      {"symlinked directory out", Get("/outdir/secret.txt"), 403, "text/html", ""},
      {"hidden file", Get("/.secret"), 404, "text/html", ""},
      {"a name made of dots", Get("/docs/..."), 200, "application/octet-stream", "dots"},
      {"post to a file", Post("/index.html", ""), 405, "text/html", ""},
      {"delete", "DELETE /index.html HTTP/1.1\r\nHost: a\r\n\r\n", 405, "text/html", ""},
  };
  auto server = Start();
  for (const TCase& c : cases) {
    TClient client(server->Port());
    client.Send(c.request);
    TResponse response = client.Read();
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    EXPECT_EQ(response[boost::beast::http::field::content_type], c.contentType) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body(), c.body) << c.name;
    }
    // Both /docs and //docs must lead to /docs/. A Location of //docs/ would be read by a client
    // as a host named docs.
    if (c.status == 301) {
      EXPECT_EQ(response[boost::beast::http::field::location], "/docs/") << c.name;
    }
    // HTTP asks a 405 to list the methods that the resource does accept.
    if (c.status == 405) {
      EXPECT_EQ(response[boost::beast::http::field::allow], "GET, HEAD") << c.name;
    }
  }
}

// One connection carries nearly everything here: whole copies, a range, a conditional request, an
// impossible range and a small file. An answer framed wrongly would garble the one after it.
TEST_F(ServerTest, StaticFilesAreSentWholeInRangesAndConditionally) {
  std::string data(1 << 20, '\0');
  uint32_t state = 12345;
  for (char& c : data) {
    // A simple generator with a fixed start gives the same bytes in each run; the unsigned
    // arithmetic wraps by definition. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  WriteFile(site_ / "docs/big.bin", data);
  auto server = Start();
  TClient client(server->Port());
  // Three whole copies asked for at once and read only later: the server waits while the socket is full.
  client.Send(Get("/docs/big.bin") + Get("/docs/big.bin") + Get("/docs/big.bin"));
  // The pause lets the server fill the socket while nobody reads, so that it has to stop and
  // resume in the middle of a file.
  std::this_thread::sleep_for(300ms);
  std::string tag;
  for (int i = 0; i < 3; ++i) {
    TResponse whole = client.Read();
    ASSERT_EQ(whole.result_int(), 200);
    // Compared with == inside EXPECT_TRUE, so that a failure does not print a megabyte of binary
    // data.
    EXPECT_TRUE(whole.body() == data) << "copy " << i << " differs";
    EXPECT_EQ(whole["Accept-Ranges"], "bytes");
    tag = std::string(whole[boost::beast::http::field::etag]);
  }
  ASSERT_FALSE(tag.empty());
  // The same connection goes on after each answer, so each was framed exactly.
  client.Send(Get("/docs/big.bin", "Range: bytes=1000-524287\r\n"));
  TResponse part = client.Read();
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(part[boost::beast::http::field::content_range], "bytes 1000-524287/1048576");
  // Both ends of a range are included: 524287 - 1000 + 1 = 523288 bytes.
  EXPECT_TRUE(part.body() == data.substr(1000, 523288));
  client.Send(Get("/docs/big.bin", "If-None-Match: " + tag + "\r\n"));
  TResponse same = client.Read();
  EXPECT_EQ(same.result_int(), 304);
  EXPECT_EQ(same.body(), "");
  client.Send(Get("/docs/big.bin", "Range: bytes=2000000-\r\n"));
  // The file has 1048576 bytes, so a range from 2000000 has nothing to give. The 416 names the
  // real size in place of a range.
  TResponse beyond = client.Read();
  EXPECT_EQ(beyond.result_int(), 416);
  EXPECT_EQ(beyond[boost::beast::http::field::content_range], "bytes */1048576");
  client.Send(Get("/docs/a.txt"));
  EXPECT_EQ(client.Read().body(), "text");
  // The log is written by another process, so its last lines may arrive a little after the
  // answers.
  std::this_thread::sleep_for(200ms);
  const std::string out = server->Output();
  EXPECT_NE(out.find(R"("GET /docs/big.bin HTTP/1.1" 200 1048576)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("GET /docs/big.bin HTTP/1.1" 206 523288)"), std::string::npos) << out;
  // A 304 has no body, and the log shows a dash for its size instead of a number.
  EXPECT_NE(out.find(R"("GET /docs/big.bin HTTP/1.1" 304 -)"), std::string::npos) << out;
}

// A client that does not read its file holds only its own connection, not the I/O thread that sends it.
TEST_F(ServerTest, AFileWaitingForItsReaderLetsTheThreadServeOthers) {
  std::string data(16 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; adding the block number makes neighbouring blocks of 4096
  // bytes differ, so a block sent twice or skipped is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(site_ / "docs/big.bin", data);
  // With a single I/O thread both connections share it, so a send that blocked for the first
  // client would hold up the second.
  auto server = Start({"--io-threads", "1"});
  TClient reader(server->Port());
  reader.Send(Get("/docs/big.bin"));
  std::this_thread::sleep_for(300ms);  // far more than the socket holds: the server waits for the reader
  TClient other(server->Port());
  other.Send(Get("/docs/a.txt"));
  // Two seconds instead of the default ten, so that an answer delayed by the stalled reader fails
  // the test.
  EXPECT_EQ(other.Read(false, 2s).body(), "text");
  // The first client starts to read only now and must still get the whole file, which shows that
  // the interrupted send resumes where it stopped.
  TResponse whole = reader.Read();
  EXPECT_TRUE(whole.body() == data) << whole.body().size() << " bytes";
}

// The file shrinks while it waits for its reader: the answer stops short, the connection closes, and
// standard error names the file.
// A file asked for again on one thread is served from its open descriptor only while its name still names
// it: one stored anew under the name (by rename, as the extension stores) is served at once, whole or in a
// range, and one removed is gone.
TEST_F(ServerTest, AFileReplacedUnderItsNameIsServedAnewAtOnce) {
  // One I/O thread, so that each request meets whatever that thread kept from the request before.
  auto server = Start({"--io-threads", "1"});
  TClient client(server->Port());
  auto get = [&](const std::string& extra = "") {
    client.Send(Get("/docs/a.txt", extra));
    return client.Read();
  };
  // The rename puts a different file under the name in one step. A descriptor opened earlier still
  // refers to the old file and would go on giving the old bytes.
  auto replace = [&](const std::string& bytes) {
    WriteFile(site_ / "docs/a.new", bytes);
    std::filesystem::rename(site_ / "docs/a.new", site_ / "docs/a.txt");
  };
  EXPECT_EQ(get().body(), "text");
  // The repeated request gives the server the occasion to reuse the open file before it is
  // replaced.
  EXPECT_EQ(get().body(), "text");
  replace("second, longer");
  EXPECT_EQ(get().body(), "second, longer");
  TResponse part = get("Range: bytes=1-3\r\n");
  EXPECT_EQ(part.result_int(), 206);
  // Positions count from 0, so bytes 1 to 3 of "second, longer" are "eco"; the same range of
  // "third" is "hir".
  EXPECT_EQ(part.body(), "eco");
  replace("third");
  EXPECT_EQ(get("Range: bytes=1-3\r\n").body(), "hir");
  std::filesystem::remove(site_ / "docs/a.txt");
  // A removed file can still be read through an open descriptor, so the 404 shows that the name
  // itself is looked up again.
  EXPECT_EQ(get().result_int(), 404);
}

// The length is promised in the header before the file shrinks. With fewer bytes to send, closing
// is the one way to tell the client that the answer is incomplete; a second answer would be taken
// for the rest of the file.
TEST_F(ServerTest, AFileThatShrinksWhileSentClosesTheConnection) {
  WriteFile(site_ / "docs/big.bin", std::string(16 << 20, 'b'));
  auto server = Start();
  TClient reader(server->Port());
  reader.Send(Get("/docs/big.bin") + Get("/docs/a.txt"));
  std::this_thread::sleep_for(300ms);
  // Cuts the same file in place from 16 MiB to 1 MiB, so the server's open descriptor sees the
  // change, unlike after a rename.
  std::filesystem::resize_file(site_ / "docs/big.bin", 1 << 20);
  const std::string raw = reader.ReadRaw(5s);
  EXPECT_LT(raw.size(), size_t{16 << 20});
  // The big file holds nothing but the letter b, so "text" could come only from an answer to the
  // second request, either its type or its body.
  EXPECT_EQ(raw.find("text"), std::string::npos) << "a second answer after a short one";
  // ReadRaw ends on a close and on a timeout alike; this tells which it was.
  EXPECT_TRUE(reader.ClosedWithin(1s));
  const std::string errors = server->Errors();
  EXPECT_NE(errors.find("docs/big.bin ended after "), std::string::npos) << errors;
  // 16777216 is 16 << 20, the size the file had when its answer began.
  EXPECT_NE(errors.find(" of 16777216 bytes (it shrank while sent); connection closed"), std::string::npos) << errors;
}

// Files below /docs/ get the two protective headers and the page outside it gets neither, while
// the charset goes to text in both places and not to the image.
TEST_F(ServerTest, UploadedContentIsSandboxedAndTextGetsTheCharset) {
  auto server = Start({"--untrusted", "/docs/", "--charset", "utf-8"});
  TClient client(server->Port());
  client.Send(Get("/docs/a.txt"));
  TResponse uploaded = client.Read();
  EXPECT_EQ(uploaded[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(uploaded["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(uploaded["Content-Security-Policy"], "sandbox");
  client.Send(Get("/index.html"));
  TResponse own = client.Read();
  EXPECT_EQ(own[boost::beast::http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(own.count("X-Content-Type-Options"), 0u);
  EXPECT_EQ(own.count("Content-Security-Policy"), 0u);
  client.Send(Get("/docs/pic.JPG"));
  EXPECT_EQ(client.Read()[boost::beast::http::field::content_type], "image/jpeg");
}

// The address in X-Forwarded-For counts only when the connection comes from the trusted proxy, and
// then the last entry is used, the one the proxy itself added. The first entry is whatever the
// client claimed and must not reach the extension or the log.
TEST_F(ServerTest, TrustedProxyNamesTheForwardedClient) {
  auto server = Start({"--trusted-proxy", "127.0.0.1", "--max-connections-per-client", "2"});
  const std::string forwarded = "X-Forwarded-For: 6.6.6.6, 198.51.100.7\r\n";
  {
    TClient proxy(server->Port());
    proxy.Send(Get("/ext?REMOTE_ADDR,REMOTE_HOST", forwarded));
    const std::string body = proxy.Read().body();
    EXPECT_NE(body.find("REMOTE_ADDR=198.51.100.7\nREMOTE_HOST=198.51.100.7\n"), std::string::npos) << body;
    // Connects from another loopback address with the same header; the extension must see the
    // address of the connection instead.
    TClient other(server->Port(), "127.0.0.2");  // not a trusted proxy: its header is not believed
    other.Send(Get("/ext?REMOTE_ADDR", forwarded));
    EXPECT_NE(other.Read().body().find("REMOTE_ADDR=127.0.0.2\n"), std::string::npos);
  }
  // The proxy's connections are not held to 2; the requests of one forwarded client in progress are.
  std::vector<std::unique_ptr<TClient>> slow;
  // The three requests name one forwarded client. The 50 ms between them settle which two are in
  // progress when the third arrives and is refused.
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<TClient>(server->Port()));
    slow.back()->Send(Get("/ext/slow", "X-Forwarded-For: 198.51.100.8\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  // A different forwarded client over the same proxy address has a count of its own and is served.
  TClient another(server->Port());
  another.Send(Get("/ext/slow", "X-Forwarded-For: 198.51.100.9\r\n"));
  EXPECT_EQ(slow[0]->Read().result_int(), 200);
  EXPECT_EQ(slow[1]->Read().result_int(), 200);
  TResponse refused = slow[2]->Read();
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused[boost::beast::http::field::retry_after], "1");
  EXPECT_EQ(another.Read().result_int(), 200);
  // Its place comes back when its requests end.
  slow[2]->Send(Get("/index.html", "X-Forwarded-For: 198.51.100.8\r\n"));
  // This goes over the connection that received the 503, so that refusal ended the request and not
  // the connection. By now the first two answers have been read and the client's places are free.
  EXPECT_EQ(slow[2]->Read().result_int(), 200);
  std::this_thread::sleep_for(200ms);
  const std::string out = server->Output();
  // The line break in front ties the address to the start of a log line; the server's "listening
  // on" line comes before the first entry.
  EXPECT_NE(out.find("\n198.51.100.7 - - ["), std::string::npos) << out;
  EXPECT_NE(out.find("\n198.51.100.8 - - ["), std::string::npos) << out;
  EXPECT_EQ(out.find("6.6.6.6"), std::string::npos) << out;
}

// The second target contains a double quote, which would end the quoted request field of the log
// line early if it were written as it is; it must appear as \x22.
TEST_F(ServerTest, AccessLogHasOneCommonLogFormatLinePerRequest) {
  auto server = Start();
  {
    TClient client(server->Port());
    client.Send(Get("/index.html") + Get("/nope\"x"));
    // Both answers are read before the log is, so both requests have been carried out by then.
    client.Read();
    client.Read();
  }
  std::this_thread::sleep_for(200ms);
  const std::string out = server->Output();
  // The line breaks at both ends make the pattern match a whole line. The day, month and time vary
  // and are matched by form; the final 11 is the size of the body.
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"(\n127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /index\.html HTTP/1\.1" 200 11\n)")))
      << out;
  EXPECT_NE(out.find(R"("GET /nope\x22x HTTP/1.1" 404 )"), std::string::npos) << out;
}

TEST_F(ServerTest, HeadSendsNoBodyAndLogsNone) {
  auto server = Start({"--max-body", "1000"});
  {
    TClient client(server->Port());
    client.Send("HEAD /ext/noread HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.Read(true).result_int(), 200);
  }
  {
    // A length over the limit is refused before the header is taken further, yet it is still a HEAD.
    TClient client(server->Port());
    client.Send("HEAD /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n");
    EXPECT_EQ(client.Read(true).result_int(), 413);
    // Read(true) leaves bytes after the header in the client's buffer, and ReadRaw returns them
    // first, so a body sent with the 413 would be seen here.
    EXPECT_EQ(client.ReadRaw(2s), "");
  }
  std::this_thread::sleep_for(200ms);
  const std::string out = server->Output();
  // The dash stands in the log although the answer's header announces a length, because no body
  // was sent.
  EXPECT_NE(out.find(R"("HEAD /ext/noread HTTP/1.1" 200 -)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("HEAD /ext HTTP/1.1" 413 -)"), std::string::npos) << out;
}

// Ending has an order: requests in progress are answered, idle connections are closed, the
// extension is terminated, and the process exits with 0. The extension's own log records its part.
TEST_F(ServerTest, StopWaitsForRequestsThenTerminatesTheExtension) {
  // Declared before the server, so the directory outlives the process that writes to it.
  TTempDir logDir;
  const std::string logPath = logDir / "echo.log";
  auto server = Start({}, {"SITEDROP_ECHO_LOG=" + logPath});
  // The constructor returns once the server listens, so the extension has been loaded and asked
  // for its version before the first request.
  EXPECT_EQ(ReadFile(logPath), "version\n");
  TClient slow(server->Port());
  slow.Send(Get("/ext/slow"));
  TClient idle(server->Port());
  std::this_thread::sleep_for(300ms);
  // Stop() blocks until the process is gone, so it runs on a second thread while this one reads
  // the answer still owed. The 0 also rules out a SIGKILL, for which Stop() returns -1.
  std::thread stopper([&] { EXPECT_EQ(server->Stop(), 0); });
  EXPECT_EQ(slow.Read().body(), "slow");
  EXPECT_TRUE(idle.ClosedWithin(3s));
  // Once joined, the server has exited and the extension's log is complete. The thread uses server
  // by reference, so it must end before server does.
  stopper.join();
  EXPECT_EQ(ReadFile(logPath), "version\nterminate 2\n");
}

// The two timeouts lie far apart, 2 s for a header and 30 s otherwise, so the timing of each step
// shows which one applied.
TEST_F(ServerTest, HeaderMustArriveWithinTheHeaderTimeoutWhileBodiesKeepTheTimeout) {
  auto server = Start({"--timeout", "30", "--header-timeout", "2", "--max-connections", "4"});
  // Connections that drip a header, a byte well within --timeout each, hold every slot...
  std::vector<std::unique_ptr<TClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<TClient>(server->Port()));
    slow.back()->Send("GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ");
  }
  std::this_thread::sleep_for(300ms);
  {
    TClient refused(server->Port());
    refused.Send(Get("/index.html"));
    // The four unfinished headers take up the limit of 4, so even a complete request is turned
    // away.
    EXPECT_EQ(refused.Read().result_int(), 503);
  }
  // ... until the header's time is out: then they get 408 and lose their connection.
  for (int tick = 0; tick < 10; ++tick) {
    for (auto& client : slow) client->Send("a");
    std::this_thread::sleep_for(300ms);
  }
  for (auto& client : slow) {
    EXPECT_EQ(client->Read().result_int(), 408);
    EXPECT_TRUE(client->ClosedWithin(1s));
  }
  // Once they stop sending, the server stops reading what they send after the answer, and their slots are
  // free.
  slow.clear();
  std::this_thread::sleep_for(300ms);
  TClient fresh(server->Port());
  fresh.Send(Get("/index.html"));
  EXPECT_EQ(fresh.Read().body(), "<p>home</p>");
  // The wait for a next request counts too: an idle connection closes, unanswered.
  EXPECT_TRUE(fresh.ClosedWithin(5s));
  EXPECT_EQ(fresh.ReadRaw(10ms), "");

  // A body may pause for longer than the header's time.
  TClient body(server->Port());
  body.Send("POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhe");
  // Three seconds exceed the header's 2 but not the general 30, so the unfinished body must
  // survive the pause.
  std::this_thread::sleep_for(3s);
  body.Send("llo");
  EXPECT_NE(body.Read().body().find("complete=yes\nbody=hello"), std::string::npos);
}

// The total limit of 8 leaves four places free when the fifth connection comes, so its 503 can
// stem only from the limit of 4 for one address.
TEST_F(ServerTest, OneClientAddressCannotTakeEverySlot) {
  auto server = Start({"--max-connections-per-client", "4", "--max-connections", "8"});
  std::vector<std::unique_ptr<TClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<TClient>(server->Port()));
    // The header lacks its final empty line, so the connection stays busy and keeps its place
    // without getting an answer.
    held.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n");
  }
  std::this_thread::sleep_for(300ms);
  TClient fifth(server->Port());
  fifth.Send(Get("/index.html"));
  TResponse refused = fifth.Read();
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused[boost::beast::http::field::retry_after], "1");
  // Another address (all of 127.0.0.0/8 is this machine) is served meanwhile.
  TClient other(server->Port(), "127.0.0.2");
  other.Send(Get("/index.html"));
  EXPECT_EQ(other.Read().result_int(), 200);
  // A connection that ends gives its place back.
  held.pop_back();
  // The server needs a moment to notice the close before it can give the place to another
  // connection.
  std::this_thread::sleep_for(300ms);
  TClient again(server->Port());
  again.Send(Get("/index.html"));
  EXPECT_EQ(again.Read().result_int(), 200);
}

TEST_F(ServerTest, ChunkLinesAndTrailersAreLimitedTo32KiB) {
  struct TCase {
    const char* name;
    std::string chunks;
    unsigned status;
  };
  // 31744 and 33792 bytes, 1 KiB below and above the limit of 32768.
  const std::string under(31 * 1024, 'e'), over(33 * 1024, 'e');
  std::string manyFields;
  // A field takes at most 42 bytes, but the thousand together come to 39890, so the limit has to
  // count the trailer as a whole.
  for (int i = 0; i < 1000; ++i) manyFields += "X-T" + std::to_string(i) + ": " + std::string(30, 't') + "\r\n";
  const TCase cases[] = {
      {"chunk line under the limit", "5;e=" + under + "\r\nhello\r\n0\r\n\r\n", 200},
      {"chunk line over the limit", "5;e=" + over + "\r\nhello\r\n0\r\n\r\n", 400},
      {"last chunk line over the limit", "5\r\nhello\r\n0;e=" + over + "\r\n\r\n", 400},
      {"trailer under the limit", "5\r\nhello\r\n0\r\nX-T: " + under + "\r\n\r\n", 200},
      {"trailer over the limit", "5\r\nhello\r\n0\r\nX-T: " + over + "\r\n\r\n", 400},
      {"trailer of many fields over the limit", "5\r\nhello\r\n0\r\n" + manyFields + "\r\n", 400},
  };
  auto server = Start();
  for (const TCase& c : cases) {
    TClient client(server->Port());
    client.Send("POST /ext HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    TResponse response = client.Read();
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    if (c.status == 200) {
      // Below the limit, the chunk extension and the trailer are accepted and dropped, and the
      // body is just the five letters.
      EXPECT_NE(response.body().find("complete=yes\nbody=hello"), std::string::npos) << c.name;
    }
  }
}

// The server's address space is capped while it runs, so that collecting a large body fails for
// want of memory. That one request must get 503, and the process must live on.
TEST_F(ServerTest, RunningOutOfMemoryWhileReadingIsAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit leaves";
#endif
  // The body of 64 MiB is within both the read-ahead and the body limit, so the server tries to
  // hold it whole and does not refuse it for its size.
  auto server = Start({"--read-ahead", "67108864", "--max-body", "100000000"});
  // Limits the server's address space to what it uses now and room bytes more.
  auto limitRoom = [&](uint64_t room) {
    std::ifstream status("/proc/" + std::to_string(server->Pid()) + "/status");
    uint64_t size = 0;
    // VmSize is given in kB of 1024 bytes. After the 7 characters of the label stoull skips the
    // blanks and stops before the unit, so "VmSize: 12000 kB" gives 12288000.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) size = std::stoull(line.substr(7)) * 1024;
    ASSERT_GT(size, 0u);
    // The limit is what the process uses already plus the room. The 48 MiB passed below is less
    // than the 64 MiB the body needs.
    const rlimit limit{size + room, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server->Pid(), RLIMIT_AS, &limit, nullptr), 0);
  };
  // Room for the connection, but not for 64 MiB of read-ahead.
  limitRoom(48 << 20);

  TClient client(server->Port());
  // The server may answer while the body is still on its way, so sending and reading run side by
  // side. The sender gives up as soon as a send fails.
  std::thread sender([&] {
    if (!client.Send("POST /ext HTTP/1.1\r\nHost: a\r\nContent-Length: 67108864\r\n\r\n")) return;
    const std::string piece(1 << 20, 'm');
    // 64 pieces of 1 MiB are exactly the 67108864 bytes announced.
    for (int i = 0; i < 64 && client.Send(piece); ++i) {
    }
  });
  TResponse response = client.Read(false, 30s);
  sender.join();
  EXPECT_EQ(response.result_int(), 503);
  EXPECT_EQ(response[boost::beast::http::field::connection], "close");
  // The server goes on serving.
  TClient next(server->Port());
  next.Send(Get("/index.html"));
  EXPECT_EQ(next.Read().body(), "<p>home</p>");
}

// Covers pages for a missing file, for HEAD and for a connection over the limit, as well as a
// status without a page and a page that does not exist.
TEST_F(ServerTest, ErrorPagesReplaceTheServersOwn) {
  TTempDir pages;
  WriteFile(pages / "404.html", "<p>introuvable</p>");
  WriteFile(pages / "503.html", "<p>plus tard</p>");
  // The option is given once with its value as a separate argument and once after an equals sign,
  // so both spellings are covered. The limit of one connection provokes the 503.
  auto server = Start({"--error-page", "404=" + (pages / "404.html"), "--error-page=503=" + (pages / "503.html"),
                       "--max-connections", "1"});
  TClient client(server->Port());
  client.Send(Get("/nope.html") + "HEAD /nope.html HTTP/1.1\r\nHost: a\r\n\r\n" + Get("/empty/"));
  TResponse missing = client.Read();
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "<p>introuvable</p>");
  EXPECT_EQ(missing[boost::beast::http::field::content_type], "text/html");
  TResponse head = client.Read(true);
  // The custom page has 18 bytes, so HEAD announces the length of the replacement and not that of
  // the built-in page.
  EXPECT_EQ(head[boost::beast::http::field::content_length], "18");
  // A status without a page of its own keeps the built-in one.
  EXPECT_NE(client.Read().body().find("<h1>403 Forbidden</h1>"), std::string::npos);
  // The refusal beyond the connection limit (the client above holds the only one) has its page too.
  TClient refused(server->Port());
  refused.Send(Get("/"));
  TResponse busy = refused.Read();
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_EQ(busy.body(), "<p>plus tard</p>");

  // A page that cannot be read stops the start.
  const std::string command =
      ServerBinary() + " --listen 127.0.0.1:0 --error-page 413=" + (pages / "none.html") + " 2>/dev/null";
  // Run through the shell because TServerProcess fails the test when a server does not start.
  // std::system returns a wait status, from which the exit code is taken.
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
}

}  // namespace
}  // namespace sitedrop::testing
