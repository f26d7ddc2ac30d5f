// sitedrop-server under hostile request bodies, run by hand (not a test). Prints:
//   cpu        the server's CPU time per byte on the wire of a 2 MB chunked body sent in 1-byte chunks and
//              in 64 KiB chunks, and their ratio
//   rss        the server's resident memory, idle and with 30 connections each holding a 29 MB chunked
//              body mid-way (the last chunk held back)
//   trickle    the time a normal upload takes while 33 clients trickle large bodies into sitedrop.so
//   throughput one 256 MiB upload (Content-Length) to the test extension, in MiB/s
// Usage: server_body_bench SERVER ECHO_EXTENSION SITEDROP_SO [cpu|rss|trickle|throughput]...
// The server gets --listen 127.0.0.1:0, its mounts and the words of $SITEDROP_SERVER_ARGS, so one build
// can be compared with another, or --request-buffering on with off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Null gives no words. The split is on whitespace alone, with no quoting: --name 'a b' becomes
// three words, so an argument holding a space cannot be passed this way.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The server as a child process; its CPU time is taken from wait4 when it ends.
class TServer {
 public:
  // Starts the child with its standard output on a pipe and blocks until it has printed one line,
  // from which the port is read. The words of the environment come last, after the mounts that the
  // caller passes.
  TServer(const std::string& binary, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    std::vector<std::string> argv = {binary, "--listen", "127.0.0.1:0", "--access-log", "off"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& word : Words(std::getenv("SITEDROP_SERVER_ARGS"))) argv.push_back(word);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> raw;
      // The pointers lead into argv's strings, which therefore must stay unchanged until execv;
      // execv also needs the null at the end.
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      // _exit skips the exit handlers and the flushing of stdio buffers that the fork copied from
      // the parent.
      _exit(127);
    }
    // The parent's copy of the write end has to go first: with it open, the read below would never
    // see end of file if the child died before printing its line.
    close(out[1]);
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) text += c;
    close(out[0]);
    size_t colon = text.rfind(':');
    if (text.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      std::fprintf(stderr, "the server did not start: %s\n", text.c_str());
      std::exit(1);
    }
    port_ = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
  }
  ~TServer() {
    if (pid_ > 0) Stop();
  }

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // Stops the server; returns the CPU seconds (user + system) it used in all.
  double Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    rusage usage{};
    // Blocks until the child is gone, since its usage is complete only then. A figure that needs
    // the CPU time must therefore end its server.
    wait4(pid_, &status, 0, &usage);
    // Tells the destructor that there is nothing left to stop. Stop must not run twice: kill with
    // -1 would signal every process the user is allowed to signal.
    pid_ = -1;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

  // A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
  long StatusKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    // The process is gone or has no such field; callers print the -1 as it is.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Opens a blocking loopback connection that the caller must close. A refused connection ends the
// whole run.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Repeats send because it may take only part of the data. False means that the peer closed or the
// send failed; MSG_NOSIGNAL makes that a return value instead of SIGPIPE.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, std::min<size_t>(size, 64 * 1024), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool SendAll(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

// Reads until the server closes or the response announced by Content-Length is complete.
std::string ReadResponse(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The header must end before the body's start, so the same text inside a body does not
      // count. With the header block ending at byte 100 and a length of 20, the response is
      // complete at 100 + 4 + 20 = 124 bytes. Without the header, reading goes on until the server
      // closes.
      size_t at = text.find("Content-Length: ");
      if (at != std::string::npos && at < end && text.size() >= end + 4 + std::stoul(text.substr(at + 16))) return text;
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A close and an error look the same to the caller: it gets what has arrived so far, possibly
    // nothing.
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Builds the wire form: a hexadecimal size line, the data and a line end for each chunk. 2,000,000
// bytes in chunks of 65,536 make 30 full ones and a last one of 33,920, announced as 8480. Without
// the closing zero chunk the result can be sent repeatedly as parts of one unfinished body.
std::string Chunked(size_t bodySize, size_t chunk, bool last) {
  std::string wire;
  char line[32];
  for (size_t at = 0; at < bodySize; at += chunk) {
    const size_t n = std::min(chunk, bodySize - at);
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    wire += line;
    wire.append(n, 'c');
    wire += "\r\n";
  }
  if (last) wire += "0\r\n\r\n";
  return wire;
}

// Each chunk size gets a server of its own, because CPU time is known only as a total once a
// process has ended.
void Cpu(const std::string& binary, const std::string& echo) {
  const size_t body = 2000000;
  const std::string header = "POST /ext/hold HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto measure = [&](size_t chunk, int rounds, double& perByte) {
    const std::string wire = header + Chunked(body, chunk, true);
    double idle;
    {
      // A server that is started and stopped without a request gives the cost of starting and
      // stopping, which is subtracted below.
      TServer server(binary, {"--mount", "/ext=" + echo});
      idle = server.Stop();
    }
    TServer server(binary, {"--mount", "/ext=" + echo});
    for (int i = 0; i < rounds; ++i) {
      int fd = Connect(server.Port());
      SendAll(fd, wire);
      // The number in the expected answer is the value of body; the two must change together.
      if (ReadResponse(fd).find("held 2000000 complete") == std::string::npos) std::fprintf(stderr, "bad answer\n");
      close(fd);
    }
    const double cpu = server.Stop() - idle;
    // A 1-byte chunk takes six bytes on the wire ("1", CR LF, the byte, CR LF), so its cost per
    // body byte is about six times its cost per wire byte. The ratio printed at the end compares
    // wire bytes.
    perByte = cpu / (static_cast<double>(wire.size()) * rounds);
    std::printf("  %6zu-byte chunks: %3d x %8zu wire bytes, %.3f s CPU, %.2f ns per wire byte, %.1f ns per body byte\n",
                chunk, rounds, wire.size(), cpu, perByte * 1e9, cpu / (static_cast<double>(body) * rounds) * 1e9);
  };
  double small = 0, large = 0;
  std::printf("cpu: a 2 MB chunked body\n");
  measure(1, 5, small);
  measure(65536, 100, large);
  std::printf("  ratio per wire byte, 1-byte / 64 KiB chunks: %.1f\n", small / large);
}

void Rss(const std::string& binary, const std::string& echo) {
  const int connections = 30;
  const size_t body = 29000000;
  TServer server(binary, {"--mount", "/ext=" + echo});
  std::this_thread::sleep_for(200ms);
  const long idle = server.StatusKb("VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    fds.push_back(Connect(server.Port()));
    SendAll(fds.back(), "POST /ext/hold HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  // Round-robin, so that every connection is part-way at the same time; the final chunk is held back.
  const std::string step = Chunked(1 << 20, 65536, false);
  // Only whole steps are sent: 28 of 1,048,576 bytes, 29,360,128 in all, is the first count to
  // reach 29,000,000.
  for (size_t sent = 0; sent < body; sent += 1 << 20)
    for (int fd : fds) SendAll(fd, step);
  // send returns once the kernel has the bytes, so the server may still be reading; the pause lets
  // it catch up.
  std::this_thread::sleep_for(500ms);
  // VmHWM is the highest resident size since the process started, so it also catches a peak that
  // passed before this moment. The figure per connection is taken from it.
  const long held = server.StatusKb("VmRSS"), peak = server.StatusKb("VmHWM");
  std::printf("rss: %d connections each holding a %.0f MB chunked body mid-way\n", connections, body / 1e6);
  std::printf("  idle %ld kB, while held %ld kB, peak %ld kB (%.1f MB per connection above idle)\n", idle, held, peak,
              (peak - idle) / 1024.0 / connections);
  for (int fd : fds) close(fd);
}

// The boundary XyZ has to match the one in the request header, and the content of 'f' bytes can
// never contain it. The field dir is what puts "bench" into the path that Trickle looks for.
std::string Form(const std::string& name, size_t size) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\nbench\r\n--XyZ\r\nContent-Disposition: "
         "form-data; name=\"file\"; filename=\"" +
         name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(size, 'f') + "\r\n--XyZ--\r\n";
}

// Sets up a scratch directory with settings, pages and a copy of the extension, occupies the
// server with slow uploads, then times one ordinary upload among them.
void Trickle(const std::string& binary, const std::string& sitedrop) {
  namespace fs = std::filesystem;
  const fs::path work = fs::temp_directory_path() / ("sitedrop-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "uploads");
  fs::copy_file(sitedrop, work / "sitedrop.so");
  std::ofstream(work / "ok.html") << "OK %TARGET%\n";
  std::ofstream(work / "error.html") << "ERROR %ERROR%\n";
  {
    // The inner block closes the stream, so the settings are completely on disk before the server
    // starts.
    std::ofstream ini(work / "sitedrop.ini");
    ini << "[bench]\nExtensions=*\nDirRoot=" << (work / "uploads").string() << "/\nHttpRoot=/uploads/\n"
        << "AllowReplace=yes\nPageOk=" << (work / "ok.html").string()
        << "\nPageError=" << (work / "error.html").string() << "\nMaxsize=40960\n";
  }
  {
    TServer server(binary, {"--mount", "/upload=" + (work / "sitedrop.so").string()});
    const int clients = 33;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      fds.push_back(Connect(server.Port()));
      // Announces 29,999,000 bytes but sends 48 KiB. At 4 KiB a second the rest would take about
      // two hours, so these requests stay unfinished for the whole measurement.
      SendAll(fds.back(),
              "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
              "Content-Length: 29999000\r\n\r\n" +
                  std::string(48 * 1024, 't'));
    }
    bool trickling = true;
    std::thread trickler([&] {
      while (trickling) {
        for (int fd : fds) SendAll(fd, std::string(4096, 't'));
        std::this_thread::sleep_for(1s);
      }
    });
    std::this_thread::sleep_for(2s);
    const std::string form = Form("normal.bin", 100000);
    // Started before the connection is made, so that time spent waiting to be accepted or served
    // counts too.
    const auto start = TClock::now();
    int fd = Connect(server.Port());
    SendAll(fd,
            "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
            "Content-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
    const std::string answer = ReadResponse(fd);
    const double ms = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    close(fd);
    // Without a line end, find returns npos and the whole answer is taken, so an empty answer
    // prints as an empty status.
    const std::string status = answer.substr(0, answer.find("\r\n"));
    // The success page is "OK %TARGET%", so this path is HttpRoot, the form's dir and the file
    // name together.
    const bool stored = answer.find("OK /uploads/bench/normal.bin") != std::string::npos;
    std::printf("trickle: %d clients trickling 30 MB bodies into sitedrop.so at 4 KiB/s\n", clients);
    std::printf("  a normal 100 kB upload: \"%s\" in %.0f ms, %s\n", status.c_str(), ms,
                stored ? "stored" : "NOT stored (the extension's limit answered)");
    trickling = false;
    // The thread sends on the descriptors in fds, so it has to end before they are closed.
    trickler.join();
    for (int fd : fds) close(fd);
  }
  // Comes after the block in which the server lives, so the process that uses these files has
  // ended by now.
  fs::remove_all(work);
}

void Throughput(const std::string& binary, const std::string& echo) {
  const size_t body = 256u << 20;
  // The body limit is set to exactly the size sent, and one server takes all three rounds.
  TServer server(binary, {"--mount", "/ext=" + echo, "--max-body", std::to_string(body)});
  const std::string piece(1 << 20, 'u');
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = TClock::now();
    int fd = Connect(server.Port());
    SendAll(fd, "POST /ext/hold HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n");
    // 256 pieces of 1 MiB make exactly the announced length; another piece size must divide body
    // evenly.
    for (size_t sent = 0; sent < body; sent += piece.size()) SendAll(fd, piece);
    const std::string answer = ReadResponse(fd);
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    close(fd);
    if (answer.find("complete") == std::string::npos) std::fprintf(stderr, "bad answer: %s\n", answer.c_str());
    // 256 is body in MiB and must follow it: a round of 0.5 s gives 512 MiB/s.
    best = std::max(best, 256 / seconds);
  }
  std::printf("throughput: one 256 MiB upload (Content-Length), best of 3: %.0f MiB/s\n", best);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SERVER ECHO_EXTENSION SITEDROP_SO [cpu|rss|trickle|throughput]...\n", argv[0]);
    return 2;
  }
  // An ignored signal stays ignored across execv, so the servers started here inherit this
  // setting.
  signal(SIGPIPE, SIG_IGN);
  const std::string binary = argv[1], echo = argv[2], sitedrop = argv[3];
  std::vector<std::string> figures(argv + 4, argv + argc);
  // With no figure named, all four run in this order. A word that matches none of them runs
  // nothing, and a repeated one runs again.
  if (figures.empty()) figures = {"cpu", "rss", "trickle", "throughput"};
  const char* extra = std::getenv("SITEDROP_SERVER_ARGS");
  std::printf("server: %s %s\n", binary.c_str(), extra ? extra : "");
  for (const std::string& figure : figures) {
    if (figure == "cpu") Cpu(binary, echo);
    if (figure == "rss") Rss(binary, echo);
    if (figure == "trickle") Trickle(binary, sitedrop);
    if (figure == "throughput") Throughput(binary, echo);
    std::fflush(stdout);
  }
  return 0;
}
