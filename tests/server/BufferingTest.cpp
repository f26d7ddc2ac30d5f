// Request bodies read whole before the extension is called: memory, slow clients, the temporary files.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "server/ServerProcess.h"
#include "support/TempDir.h"

namespace sitedrop::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer keeps megabytes of its own per thread, which swamps the server's memory figure.
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// A field of /proc/PID/status, in kB.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The field must stand at the start of the line, with its colon. atol skips the blanks after it
  // and stops before "kB".
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  ADD_FAILURE() << "no " << field << " for " << pid;
  return -1;
}

// How many of the process's open files lie in dir (named or not).
int OpenFilesIn(pid_t pid, const std::string& dir) {
  int count = 0;
  std::error_code ec;
  // The links in /proc/PID/fd still show the directory for a file without a name, so matching the
  // start of the path finds it. A descriptor closed between the listing and the reading of its
  // link sets ec and is not counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(dir, 0) == 0) ++count;
  }
  return count;
}

// Chunk sizes are written in hex, so 4093 becomes "ffd". With last false the closing zero chunk is
// left out and the server has to wait for more.
std::string Chunked(const std::string& body, size_t chunk, bool last = true) {
  std::string wire;
  char line[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t n = std::min(chunk, body.size() - at);
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    wire += line + body.substr(at, n) + "\r\n";
  }
  return last ? wire + "0\r\n\r\n" : wire;
}

// Repeatable bytes that differ from place to place, so a body put together in the wrong order does
// not compare equal.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 7;
  for (char& c : bytes) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  return bytes;
}

// The length is ignored for a chunked body, and callers may then pass 0.
std::string Header(const std::string& target, bool chunked, size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" +
         (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                  : "Content-Length: " + std::to_string(length) + "\r\n") +
         "\r\n";
}

class BufferingTest : public ::testing::Test {
 protected:
  // The test's own options come last: some tests repeat --timeout or --temp-dir and count on the
  // later value.
  std::unique_ptr<TServerProcess> Start(std::vector<std::string> options) {
    std::vector<std::string> args = {"--mount",   "/ext=" + EchoExtension(), "--timeout", "5", "--temp-dir",
                                     temp_.Path()};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<TServerProcess>(args);
  }

  // Belongs to the fixture, so it outlives the servers, which are local to the test bodies.
  TTempDir temp_;
};

TEST_F(BufferingTest, BodiesBeyondMemoryArriveExactlyWithTheReadAheadHeld) {
  struct TCase {
    size_t size;
    size_t chunk;  // 0: sent with Content-Length
  };
  // One-byte chunks take six bytes each on the wire, so the 200000 bytes arrive as 1.2 MB that is
  // mostly framing.
  const TCase cases[] = {{3000000, 0}, {3000000, 4093}, {200000, 1}};
  for (const char* mode : {"on", "off"}) {
    auto server = Start({"--request-buffering", mode, "--body-buffer", "65536", "--read-ahead", "1000"});
    for (const TCase& c : cases) {
      const std::string name =
          std::string(mode) + " " + std::to_string(c.size) + " in chunks of " + std::to_string(c.chunk);
      const std::string body = Pattern(c.size);
      TClient client(server->Port());
      client.Send(Header("/ext", c.chunk > 0, body.size()) + (c.chunk > 0 ? Chunked(body, c.chunk) : body));
      const std::string answer = client.Read().body();
      // The total is the full size for chunked bodies too, while only the 1000 bytes of
      // --read-ahead are available at the start.
      EXPECT_NE(answer.find("total=" + std::to_string(c.size) + "\navailable=1000\ncomplete=yes\n"), std::string::npos)
          << name;
      EXPECT_TRUE(answer.substr(answer.find("body=") + 5) == body) << name;
    }
    EXPECT_EQ(ListDir(temp_.Path()), "") << mode;
  }
}

// A body that the worker reads from the socket itself: it stops at the body's end, so that a request sent
// right behind it is served on the same connection, and a client that stops sending fails the worker's
// read after --timeout.
TEST_F(BufferingTest, ABodyReadFromTheSocketByTheWorkerStopsAtItsEndOrAtTheTimeout) {
  struct TCase {
    const char* mode;
    size_t size;  // with "on", 8 MiB, the smallest body that streams to the free worker
  };
  for (const TCase& c : {TCase{"off", 3000000}, TCase{"on", 8u << 20}}) {
    auto server = Start({"--request-buffering", c.mode, "--read-ahead", "1000", "--timeout", "1"});
    const std::string body = Pattern(c.size);
    {
      TClient client(server->Port());
      // Both requests go out in one piece. If the worker read past the Content-Length of the
      // first, it would swallow the start of the second, and the second answer would not come.
      client.Send(Header("/ext", false, body.size()) + body + Header("/ext/hold", false, 5) + "hello");
      const std::string answer = client.Read(false, 30s).body();
      EXPECT_NE(answer.find("complete=yes\n"), std::string::npos) << c.mode;
      EXPECT_TRUE(answer.substr(answer.find("body=") + 5) == body) << c.mode;
      EXPECT_EQ(client.Read().body(), "held 5 complete") << c.mode;
    }
    {
      TClient client(server->Port());
      // With "on", the start must fill the body buffer (1 MiB) before the call begins.
      client.Send(Header("/ext/hold", false, body.size()) + body.substr(0, (1 << 20) + 300000));
      TResponse response = client.Read(false, 10s);
      // The call sees all that was sent, 1048576 + 300000 = 1348576 bytes, and then a failed read.
      EXPECT_EQ(response.body(), "held " + std::to_string((1 << 20) + 300000) + " short") << c.mode;
      // The rest of the body is still owed, so a later request on this connection could not be
      // told from it.
      EXPECT_EQ(response[boost::beast::http::field::connection], "close") << c.mode;
    }
  }
}

TEST_F(BufferingTest, ChunkedBodiesHeldMidWayTakeAtMostTheBodyBufferEach) {
  const uint64_t bodyBuffer = 1 << 20;
  const int connections = 30;
  auto server = Start({"--body-buffer", std::to_string(bodyBuffer)});
  // Lets the start-up settle, since the idle figure is the base of the bound below.
  std::this_thread::sleep_for(100ms);
  const long idle = StatusKb(server->Pid(), "VmRSS");
  // Nearly three times the body buffer, without the closing chunk, so that each request stays
  // unfinished.
  const std::string part = Chunked(std::string(3000000, 'm'), 65536, false);
  std::vector<std::unique_ptr<TClient>> clients;
  // All the bodies are sent before the first one is ended, so the server holds the 30 of them at
  // the same time.
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<TClient>(server->Port()));
    ASSERT_TRUE(clients.back()->Send(Header("/ext/noread", true, 0) + part));
  }
  for (auto& client : clients) {
    client->Send("0\r\n\r\n");
    EXPECT_EQ(client->Read().body(), "not read");
  }
  if (!kMemoryMeasurable) GTEST_SKIP() << "the server's memory is not measurable under the thread sanitizer";
  // VmHWM is the highest resident size so far, so the peak is still seen after the requests have
  // ended.
  const long peak = StatusKb(server->Pid(), "VmHWM");
  // The bound is the idle size plus a fifth and 30 buffers of 1024 kB, 30720 kB. Bodies kept whole
  // in memory would take about 87900 kB and break it.
  EXPECT_LE(peak, idle * 12 / 10 + static_cast<long>(connections * bodyBuffer / 1024))
      << "idle " << idle << " kB, peak " << peak << " kB";
}

TEST_F(BufferingTest, TricklingClientsHoldNoExtensionCallUnlessTheyStreamWithoutBuffering) {
  struct TCase {
    const char* mode;
    bool chunked;
    bool callsHeld;  // whether the extension is called while the bodies still trickle in
  };
  // Even with "off" a chunked body is collected first; only a body with a Content-Length reaches
  // the extension while it is still arriving.
  const TCase cases[] = {{"on", false, false}, {"on", true, false}, {"off", false, true}, {"off", true, false}};
  const int tricklers = 33;
  for (const TCase& c : cases) {
    const std::string name = std::string(c.mode) + (c.chunked ? " chunked" : " with length");
    auto server = Start({"--request-buffering", c.mode});
    std::vector<std::unique_ptr<TClient>> clients;
    // 48 KiB of the announced 1000000 bytes, so that no body comes near its end during the test.
    const std::string start =
        c.chunked ? Chunked(std::string(48 * 1024, 't'), 4096, false) : std::string(48 * 1024, 't');
    for (int i = 0; i < tricklers; ++i) {
      clients.push_back(std::make_unique<TClient>(server->Port()));
      clients.back()->Send(Header("/ext/hold", c.chunked, 1000000) + start);
    }
    for (int round = 0; round < 3; ++round) {
      // The chunk size "10" is hex for the 16 bytes that follow, so both forms trickle at the same
      // rate.
      for (auto& client : clients) client->Send(c.chunked ? "10\r\n0123456789abcdef\r\n" : "0123456789abcdef");
      std::this_thread::sleep_for(100ms);
    }
    // A normal request gets through at once, whatever the trickling ones do. The bound is generous, so
    // that a busy machine does not fail the test; the trickling bodies would take minutes to end.
    TClient normal(server->Port());
    const auto sent = std::chrono::steady_clock::now();
    normal.Send(Header("/ext/hold", false, 5) + "hello");
    EXPECT_EQ(normal.Read(false, 10s).body(), "held 5 complete") << name;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << name;
    TClient probe(server->Port());
    probe.Send("GET /ext/peak HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string peak = probe.Read().body();
    // The 33 held calls and one more make 34. Where the bodies are still being collected, no two
    // calls overlap and the peak stays at 1.
    if (c.callsHeld)
      EXPECT_EQ(peak, "peak=" + std::to_string(tricklers + 1)) << name;
    else
      EXPECT_EQ(peak, "peak=1") << name;
  }
}

TEST_F(BufferingTest, ATempDirThatCannotTakeTheBodyIsAnswered) {
  TTempDir dirs;
  const std::string small = dirs / "small";
  std::filesystem::create_directory(small);
  // Without the right to mount, the test still runs its other case instead of being skipped.
  const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0;
  struct TCase {
    const char* name;
    std::string tempDir;
    unsigned status;
  };
  std::vector<TCase> cases = {{"no such directory", dirs / "missing", 500}};
  if (mounted)
    cases.push_back({"a full file system", small, 507});
  else
    std::fprintf(stderr, "cannot mount a small file system here (%s): the full case is left out\n",
                 std::strerror(errno));
  for (const TCase& c : cases) {
    auto server = Start({"--temp-dir", c.tempDir, "--body-buffer", "65536"});
    TClient client(server->Port());
    // 300000 bytes exceed both the 65536 bytes of memory and the 64 KiB file system, so the store
    // must turn to the directory and fail there.
    client.Send(Header("/ext", false, 300000) + std::string(300000, 'f'));
    TResponse response = client.Read();
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    EXPECT_EQ(response[boost::beast::http::field::connection], "close") << c.name;
    // The server goes on serving, a body that fits in memory included.
    TClient next(server->Port());
    next.Send(Header("/ext/hold", false, 5) + "hello");
    EXPECT_EQ(next.Read().body(), "held 5 complete") << c.name;
    // The client may have its answer before the log line has reached the captured output.
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(server->Output().find("\"POST /ext HTTP/1.1\" " + std::to_string(c.status)), std::string::npos)
        << c.name << ": " << server->Output();
  }
  // Each server ended with its round of the loop, so no open file keeps the mount busy.
  if (mounted) {
    EXPECT_EQ(ListDir(small), "");
    ::umount(small.c_str());
  }
}

TEST_F(BufferingTest, NothingIsLeftInTheTempDirWhenTheServerIsKilled) {
  auto server = Start({"--body-buffer", "65536"});
  TClient client(server->Port());
  // Only a fifth of the announced body is sent: enough to pass the memory limit and open the file,
  // too little to end the request and close it.
  client.Send(Header("/ext", false, 5000000) + std::string(1000000, 'k'));
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Polls for up to 5 seconds, as the moment at which the body reaches the file depends on the
  // server's pace.
  while (OpenFilesIn(server->Pid(), temp_.Path()) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(OpenFilesIn(server->Pid(), temp_.Path()), 1) << "the body never reached a file";
  // The file is open but has no name. SIGKILL gives the server no chance to clean up, so the
  // kernel has to free the file when its last descriptor closes.
  EXPECT_EQ(ListDir(temp_.Path()), "");
  ::kill(server->Pid(), SIGKILL);
  server->Stop();
  EXPECT_EQ(ListDir(temp_.Path()), "");
}

}  // namespace
}  // namespace sitedrop::testing
