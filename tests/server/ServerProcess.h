// sitedrop-server started as a child process for a test, and a raw HTTP client to talk to it byte for byte.
#ifndef SITEDROP_TESTS_SERVER_SERVERPROCESS_H
#define SITEDROP_TESTS_SERVER_SERVERPROCESS_H

#include <sys/types.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sitedrop::testing {

// Starts the server with --listen 127.0.0.1:0, the given arguments and the environment variables
// ("NAME=value"), and waits for its "listening on" line. Standard output (the access log) goes to a file
// that Output() reads, standard error to one that Errors() reads (and that is shown when the test has
// failed). descriptors, when not 0, is the server's descriptor limit, soft and hard. The destructor stops
// the server with SIGTERM (SIGKILL after 10 s). Not copyable.
class TServerProcess {
 public:
  TServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 unsigned long descriptors = 0);
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // Everything the server printed on standard output so far.
  std::string Output() const;
  // Everything the server printed on standard error so far.
  std::string Errors() const;
  // Sends SIGTERM and waits for the exit; returns the exit status, or -1 after a SIGKILL.
  int Stop();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string outputPath_, errorPath_;
};

using TResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One TCP connection to 127.0.0.1. Every wait ends after the given time. Not copyable.
class TClient {
 public:
  // from: the local address to connect from (any of 127.0.0.0/8 is this machine), or the default.
  explicit TClient(uint16_t port, const char* from = nullptr);
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // Sends all bytes; false when the connection refused them.
  bool Send(const std::string& bytes);
  // Reads one response (without a body for HEAD). Fails the test and returns status 0 when none came.
  TResponse Read(bool head = false, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The bytes that arrive within the wait, or until the server closes.
  std::string ReadRaw(std::chrono::milliseconds wait);
  // True when the server closed the connection within the wait (pending bytes are dropped).
  bool ClosedWithin(std::chrono::milliseconds wait);

 private:
  // Appends what arrives within the wait; false on a close or a timeout.
  bool Fill(std::chrono::milliseconds wait);

  int fd_ = -1;
  std::string pending_;
};

// The path of the server binary and of the test extension, as the build gave them.
std::string ServerBinary();
std::string EchoExtension();

}  // namespace sitedrop::testing

#endif  // SITEDROP_TESTS_SERVER_SERVERPROCESS_H
