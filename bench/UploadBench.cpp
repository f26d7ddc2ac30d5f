// Measures what an upload costs once its body is in memory, against the cheapest way to do the same
// work measured in the same run:
// - locating the content (the form reader) against one counting pass over the body;
// - the whole ProcessUpload (the body in pieces of one client read, the reader, the rules, the staged file
//   written as the content comes, flushed and named) against writing the same bytes to a file with
//   write + fsync + rename.
// Usage: upload_bench [MiB] [rounds]; prints figures and ratios, fails on nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "upload/FormReader.h"
#include "upload/Unit1.h"

using namespace sitedrop;
using Clock = std::chrono::steady_clock;

namespace {

std::string Body(size_t bytes) {
  std::string content(bytes, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);  // random bytes: CR, LF and '-' occur as in real files
  }
  const std::string b = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\nbench\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\nContent-Type: "
         "application/octet-stream\r\n\r\n" +
         content + "\r\n--" + b + "--\r\n";
}

template <typename F>
double BestSeconds(int rounds, F f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void Report(const char* what, double seconds, double peerSeconds, size_t bytes) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%-28s %9.2f ms %9.1f MiB/s   peer %9.2f ms %9.1f MiB/s   ratio %.2f\n", what, seconds * 1e3,
              mib / seconds, peerSeconds * 1e3, mib / peerSeconds, seconds / peerSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string body = Body(mib * 1024 * 1024);
  TMemoryStream stream;
  stream.Write(body.data(), static_cast<int32_t>(body.size()));

  char pattern[] = "/tmp/sitedrop-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;

  volatile size_t sink = 0;
  const double read = BestSeconds(rounds, [&] {
    TUploadState state;
    TFormLayout layout;
    ReadFormLayout(body, state, layout);
    sink = sink + static_cast<size_t>(layout.ContentSize);
  });
  const double scan = BestSeconds(rounds, [&] {
    sink = sink + static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));  // one full pass
  });
  Report("form reader vs one pass", read, scan, body.size());

  TSiteSettings settings;
  settings.DirRoot = root + "/";
  settings.Extensions = "bin";
  settings.AllowReplace = "yes";
  settings.Maxsize = "2147483647";
  settings.MaxSizeKb = INT32_MAX;
  TSiteFiles files(DefaultEnv());
  TWebModule1 module(DefaultEnv(), files);
  const double store = BestSeconds(rounds, [&] {
    TUploadState state;
    TMemoryBody pieces({stream.Memory(), static_cast<size_t>(stream.Size())}, kClientReadBuffer);
    TPendingUpload upload = module.ProcessUpload(pieces, settings, state);
    if (upload.Pending()) upload.Place(state);
    if (!state.ErrorMessage.empty()) std::fprintf(stderr, "refused: %s\n", state.ErrorMessage.c_str());
  });
  const double plain = BestSeconds(rounds, [&] {
    const std::string temp = root + "/plain.tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const ssize_t n = ::write(fd, body.data() + 200, body.size() - 250);
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), (root + "/plain.bin").c_str());
    sink = sink + static_cast<size_t>(n);
  });
  Report("ProcessUpload vs write+fsync", store, plain, body.size());

  std::error_code error;
  std::filesystem::remove_all(root, error);
  return 0;
}
