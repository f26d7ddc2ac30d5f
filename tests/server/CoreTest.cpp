// The server's core over real sockets: the worker pool and its queue, bodies streamed to a free worker,
// and the descriptor table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "server/ServerProcess.h"
#include "support/TempDir.h"

namespace sitedrop::testing {
namespace {

using namespace std::chrono_literals;

std::string Post(const std::string& target, size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The server's CPU time so far, user and system, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST(CoreTest, WorkersBoundTheCallsAndAFullQueueIsAnswered503) {
  TServerProcess server({"--mount", "/ext=" + EchoExtension(), "--request-buffering", "off", "--read-ahead", "10",
                         "--workers", "2", "--queue", "1"});
  std::vector<std::unique_ptr<TClient>> held;
  for (int i = 0; i < 3; ++i) {  // two calls wait for their bodies, the third for a worker
    held.push_back(std::make_unique<TClient>(server.Port()));
    held.back()->Send(Post("/ext/hold", 100) + std::string(50, 'h'));
    std::this_thread::sleep_for(200ms);
  }
  TClient refused(server.Port());
  refused.Send(Post("/ext/hold", 100) + std::string(100, 'h'));
  TResponse busy = refused.Read();
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_EQ(busy[boost::beast::http::field::retry_after], "1");
  for (auto& client : held) {
    client->Send(std::string(50, 'h'));
    EXPECT_EQ(client->Read().body(), "held 100 complete");
  }
  TClient probe(server.Port());
  probe.Send(Get("/ext/peak"));
  EXPECT_EQ(probe.Read().body(), "peak=2");
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(server.Output().find("\"POST /ext/hold HTTP/1.1\" 503 "), std::string::npos) << server.Output();
  EXPECT_NE(server.Errors().find("wait for a worker (--queue): answering 503"), std::string::npos) << server.Errors();
}

// With --temp-dir missing, a body that passes through the temporary file is answered 500: one that streams
// to the worker in one pass is stored.
TEST(CoreTest, ALargeBodyStreamsToAFreeWorkerWhileAtMostHalfTheWorkersDoSo) {
  TTempDir dir;
  TServerProcess server({"--mount", "/ext=" + EchoExtension(), "--workers", "2", "--temp-dir", dir / "missing"});
  const size_t size = 9 << 20;
  const std::string body(size, 's');
  {
    TClient client(server.Port());
    client.Send(Post("/ext/hold", size) + body);
    EXPECT_EQ(client.Read(false, 30s).body(), "held " + std::to_string(size) + " complete");
  }
  // One streaming call waits for the rest of its body: it holds the one worker of two that may stream.
  TClient waiting(server.Port());
  waiting.Send(Post("/ext/hold", size) + body.substr(0, 2 << 20));
  std::this_thread::sleep_for(300ms);
  TClient second(server.Port());
  second.Send(Post("/ext/hold", size) + body);
  EXPECT_EQ(second.Read(false, 30s).result_int(), 500) << "buffered, into the missing directory";
  waiting.Send(body.substr(2 << 20));
  EXPECT_EQ(waiting.Read(false, 30s).body(), "held " + std::to_string(size) + " complete");
}

TEST(CoreTest, ConnectionsLeaveAReserveOfDescriptorsForTheExtension) {
  TServerProcess server({"--mount", "/ext=" + EchoExtension(), "--workers", "4", "--max-connections-per-client", "0"},
                        {}, 256);
  EXPECT_NE(server.Errors().find("warning: the descriptor limit is 256"), std::string::npos) << server.Errors();
  // More connections than the table can hold: the first are held, the rest answered 503.
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<TClient>(server.Port()));
  std::this_thread::sleep_for(500ms);
  // The first connection's call still opens the files it needs.
  clients.front()->Send(Get("/ext/open?32"));
  EXPECT_EQ(clients.front()->Read().body(), "opened 32");
  int refused = 0;
  for (size_t i = 150; i < clients.size(); ++i) {
    const std::string answer = clients[i]->ReadRaw(100ms);
    if (answer.find("HTTP/1.1 503 Service Unavailable\r\n") == 0) ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST(CoreTest, AcceptPausesWithoutSpinningWhileNoDescriptorIsLeft) {
  TTempDir site;
  std::ofstream(site / "index.html") << "home";
  TServerProcess server({"--root", site.Path(), "--mount", "/ext=" + EchoExtension()}, {}, 256);
  TClient hog(server.Port());
  hog.Send(Get("/ext/hog?1500"));
  std::this_thread::sleep_for(300ms);
  const long before = CpuTicks(server.Pid());
  TClient fresh(server.Port());  // taken by the kernel's backlog; accepted once the table has room again
  fresh.Send(Get("/index.html"));
  EXPECT_NE(hog.Read().body().find("held "), std::string::npos);
  const long spent = CpuTicks(server.Pid()) - before;
  EXPECT_EQ(fresh.Read().body(), "home");
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "ticks of CPU while accept failed for 1.2 s";
  EXPECT_EQ(Count(server.Errors(), "cannot accept connections"), 1u) << server.Errors();
}

}  // namespace
}  // namespace sitedrop::testing
