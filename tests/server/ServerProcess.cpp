/*
 * Runs the server under test as a child process and speaks HTTP to it over plain sockets. The
 * child writes its two output streams to temporary files; the parent polls the first for the port
 * the system chose, and clients then connect to that port. What a client receives gathers in one
 * buffer from which whole responses are cut, so bytes beyond one answer stay for the next read.
 * Stopping reaps the child, whose output stays readable until the object is destroyed.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace sitedrop::testing {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

std::string ServerBinary() { return SITEDROP_SERVER_BINARY; }
std::string EchoExtension() { return SITEDROP_ECHO_EXTENSION; }

TServerProcess::TServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                               unsigned long descriptors) {
  // mkstemp writes the chosen name over the X's, so the pattern must be a writable array and the
  // path is copied after the call.
  char pattern[] = "/tmp/sitedrop-server-out-XXXXXX";
  int out = mkstemp(pattern);
  outputPath_ = pattern;
  char errorPattern[] = "/tmp/sitedrop-server-err-XXXXXX";
  int err = mkstemp(errorPattern);
  errorPath_ = errorPattern;
  std::vector<std::string> argv = {ServerBinary(), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out, 1);
    dup2(err, 2);
    if (descriptors > 0) {
      const rlimit limit{descriptors, descriptors};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // putenv keeps the pointer and copies nothing; the strings of env stay alive until execv
    // replaces the process.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    // Reached when execv fails. _exit skips the exit handlers inherited from the test program, and
    // the parent's waitpid sees the death.
    _exit(127);
  }
  close(out);
  close(err);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    std::string text = Output();
    size_t at = text.find("listening on http://127.0.0.1:");
    // A line without its newline may still lack digits of the port. The searched text has 30
    // characters, so for port 40123 the substring takes the 5 characters from at + 30 up to eol.
    size_t eol = text.find('\n', at);
    if (at != std::string::npos && eol != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 30, eol - at - 30)));
      return;
    }
    int status = 0;
    // A child that died ends the wait at once instead of after 10 s. It is reaped here, so pid_ is
    // cleared and Stop() will not signal a number the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the server did not start: " << Output() << Errors();
}

TServerProcess::~TServerProcess() {
  // Stopping first lets Errors() include what the server writes while it shuts down.
  Stop();
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "the server's standard error:\n%s", Errors().c_str());
  unlink(outputPath_.c_str());
  unlink(errorPath_.c_str());
}

std::string TServerProcess::Errors() const {
  std::ifstream in(errorPath_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TServerProcess::Output() const {
  std::ifstream in(outputPath_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int TServerProcess::Stop() {
  // Makes a second call harmless, such as the destructor's after a test has called Stop() itself.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

TClient::TClient(uint16_t port, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "cannot bind " << from;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "no connection";
}

TClient::~TClient() { close(fd_); }

bool TClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test program.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TClient::Fill(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<size_t>(n));
  return true;
}

TResponse TClient::Read(bool head, std::chrono::milliseconds wait) {
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  // 4 GiB, because Beast's default limit for a response body is 8 MiB and tests fetch 16 MiB
  // files.
  parser.body_limit(1ull << 32);
  // Without eager parsing, put() would stop after the header and the loop would wait for more
  // although the body is already in pending_.
  parser.eager(true);
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // Bytes past this response stay, so the next Read() finds a pipelined answer here without
      // touching the socket.
      pending_.erase(0, used);
      if (parser.is_done()) return parser.release();
      if (ec && ec != http::error::need_more) {
        ADD_FAILURE() << "malformed response: " << ec.message() << ": " << pending_;
        return {};
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(left)) {
      boost::beast::error_code ec;
      // A body without Content-Length is complete at the end of the stream, which the parser must
      // be told; one with a length that fell short stays unfinished.
      if (parser.is_header_done()) parser.put_eof(ec);
      if (parser.is_done()) return parser.release();
      ADD_FAILURE() << "no complete response; got: " << pending_;
      return {};
    }
  }
}

std::string TClient::ReadRaw(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(left)) break;
  }
  return std::exchange(pending_, std::string());
}

bool TClient::ClosedWithin(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    // 0 is an orderly close and a negative value a reset; both count as closed.
    if (n <= 0) return true;
  }
}

}  // namespace sitedrop::testing
