// An ISAPI extension for the server's tests: it reports what the server handed over and can misbehave on
// request. The path info picks the behaviour:
//   /echo (and any other)  reads the whole body and answers the method, path info, query, content type,
//                          the control block's counts, the server variables named in the query (comma
//                          separated) and the body
//   /nolength              answers without Content-Length
//   /noread                answers without reading the body
//   /nothing               returns HSE_STATUS_ERROR without answering
//   /hold                  reads the whole body, counting the calls that run at once
//   /peak                  answers the highest number of calls that ran at once
//   /probe                 answers how GetServerVariable treats a too-small buffer for the query's name
//   /inline                puts the start of its body after the header block's empty line
//   /slow                  waits a second before it answers
//   /open?N                opens /dev/null N times, answers how many it could open, and closes them
//   /hog?MS                opens /dev/null until no descriptor is left, holds them MS milliseconds,
//                          closes them and answers how many it held
//   /log                   appends three texts to its log entry (sized past a zero byte, unsized, sized
//                          short), then returns HSE_STATUS_ERROR without answering
// With SITEDROP_ECHO_LOG set, GetExtensionVersion and TerminateExtension append a line to that file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "isapi/isapi.h"

#define ECHO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> active{0};
std::atomic<int> peak{0};

void Log(const std::string& line) {
  if (const char* path = std::getenv("SITEDROP_ECHO_LOG")) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const std::string& name, bool& found) {
  std::vector<char> buffer(65536);
  DWORD size = static_cast<DWORD>(buffer.size());
  found = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name.c_str()), buffer.data(), &size);
  return found ? std::string(buffer.data(), size - 1) : std::string();
}

// Reads the held bytes and then the rest with ReadClient; false when a read fails or ends early.
bool ReadBody(EXTENSION_CONTROL_BLOCK* ecb, std::string& body) {
  body.assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  char chunk[8192];
  while (body.size() < ecb->cbTotalBytes) {
    DWORD size = sizeof chunk;
    if (!ecb->ReadClient(ecb->ConnID, chunk, &size) || size == 0) return false;
    body.append(chunk, size);
  }
  return true;
}

void Send(EXTENSION_CONTROL_BLOCK* ecb, const std::string& content, bool announce = true, std::string extra = "") {
  std::string block = "Content-Type: text/plain\r\n";
  if (announce) block += "Content-Length: " + std::to_string(content.size()) + "\r\n";
  block += "\r\n" + extra;
  char status[] = "200 OK";
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                             reinterpret_cast<LPDWORD>(block.data()));
  DWORD size = static_cast<DWORD>(content.size() - std::min(content.size(), extra.size()));
  if (size > 0) ecb->WriteClient(ecb->ConnID, const_cast<char*>(content.data()) + extra.size(), &size, HSE_IO_SYNC);
}

std::string Echo(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string body;
  bool complete = ReadBody(ecb, body);
  std::string out = "method=" + std::string(ecb->lpszMethod) + "\npathinfo=" + ecb->lpszPathInfo +
                    "\nquery=" + ecb->lpszQueryString + "\ncontenttype=" + ecb->lpszContentType +
                    "\ntotal=" + std::to_string(ecb->cbTotalBytes) + "\navailable=" + std::to_string(ecb->cbAvailable) +
                    "\ncomplete=" + (complete ? "yes" : "no") + "\n";
  std::string names = ecb->lpszQueryString;
  size_t start = 0;
  while (!names.empty() && start <= names.size()) {
    size_t comma = names.find(',', start);
    std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool found = false;
    std::string value = Variable(ecb, name, found);
    out += name + (found ? "=" + value : " unknown") + "\n";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out + "body=" + body;
}

}  // namespace

ECHO_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  std::strcpy(version->lpszExtensionDesc, "echo");
  Log("version");
  return TRUE;
}

ECHO_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string path = ecb->lpszPathInfo;
  if (path == "/nolength") {
    Send(ecb, "no length", false);
  } else if (path == "/nocontent") {
    char status[] = "204 No Content";
    char block[] = "X-Done: yes\r\n\r\n";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                               reinterpret_cast<LPDWORD>(block));
  } else if (path == "/noread") {
    Send(ecb, "not read");
  } else if (path == "/nothing") {
    return HSE_STATUS_ERROR;
  } else if (path == "/hold") {
    int now = ++active;
    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    std::string body;
    bool complete = ReadBody(ecb, body);
    --active;
    Send(ecb, "held " + std::to_string(body.size()) + (complete ? " complete" : " short"));
  } else if (path == "/peak") {
    Send(ecb, "peak=" + std::to_string(peak.load()));
  } else if (path == "/probe") {
    char name[256];
    std::snprintf(name, sizeof name, "%s", ecb->lpszQueryString);
    char small[2];
    DWORD size = 0;
    BOOL zero = ecb->GetServerVariable(ecb->ConnID, name, small, &size);
    DWORD needed = size;
    std::vector<char> exact(needed ? needed : 1);
    DWORD exactSize = needed;
    BOOL fits = ecb->GetServerVariable(ecb->ConnID, name, exact.data(), &exactSize);
    Send(ecb, "zero=" + std::to_string(zero) + " needed=" + std::to_string(needed) + " fits=" + std::to_string(fits) +
                  " size=" + std::to_string(exactSize) + " value=" + (fits ? std::string(exact.data()) : ""));
  } else if (path == "/inline") {
    Send(ecb, "inline body", true, "inline");
  } else if (path == "/slow") {
    sleep(1);
    Send(ecb, "slow");
  } else if (path == "/open" || path == "/hog") {
    const bool hog = path == "/hog";
    const long wanted = hog ? 1000000 : std::atol(ecb->lpszQueryString);
    std::vector<int> files;
    for (long i = 0; i < wanted; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      files.push_back(fd);
    }
    if (hog) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ecb->lpszQueryString)));
    for (int fd : files) ::close(fd);
    Send(ecb, (hog ? "held " : "opened ") + std::to_string(files.size()));
  } else if (path == "/log") {
    char first[] = "one\0junk", second[] = "two \"words\"", third[] = "threeXX";
    DWORD sizes[] = {sizeof first, 0, 5};
    ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, first, &sizes[0], nullptr);
    ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, second, &sizes[1], nullptr);
    ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, third, &sizes[2], nullptr);
    return HSE_STATUS_ERROR;
  } else {
    Send(ecb, Echo(ecb));
  }
  return HSE_STATUS_SUCCESS;
}

ECHO_EXPORT BOOL TerminateExtension(DWORD flags) {
  Log("terminate " + std::to_string(flags));
  return TRUE;
}
