// What sitedrop-server tells the service manager: the messages that arrive on a socket given as
// NOTIFY_SOCKET, in the order a unit of Type=notify relies on.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "server/ServerProcess.h"
#include "support/TempDir.h"

namespace sitedrop::testing {
namespace {

// A datagram socket bound at a path, as systemd's notification socket is.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ~TNotifySocket() { close(fd_); }

  // The next message's first line ("READY=1"), or "" when none comes within fifteen seconds (a sanitizer
  // build on a busy machine is slow).
  std::string Next() {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 15000) != 1) return "";
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    if (got <= 0) return "";
    const std::string message(buffer, static_cast<size_t>(got));
    return message.substr(0, message.find('\n'));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(NotifyTest, ReadyOnceListeningReloadingAroundTheLogReopenStoppingOnTheStop) {
  TTempDir dir;
  TNotifySocket notify(dir.Path() + "/notify");
  TServerProcess server({"--root", dir.Path(), "--access-log", dir.Path() + "/access.log"},
                        {"NOTIFY_SOCKET=" + dir.Path() + "/notify"});
  EXPECT_EQ(notify.Next(), "READY=1");
  // Served once, so that the signal finds the server in its loop.
  TClient client(server.Port());
  client.Send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().result_int(), 404);
  kill(server.Pid(), SIGHUP);
  EXPECT_EQ(notify.Next(), "RELOADING=1");
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
}

}  // namespace
}  // namespace sitedrop::testing
