#include "ServerResponse.h"

#include "HttpText.h"

namespace sitedropserver {

std::string ResponseHead(std::string_view statusText, bool keepAlive, unsigned version, TConnectionLine line) {
  std::string text = "HTTP/1.1 " + std::string(statusText) + "\r\nDate: " + HttpDate(std::time(nullptr)) +
                     "\r\nServer: " + kServerName + "\r\n";
  if (line == TConnectionLine::None) return text;
  if (!keepAlive)
    text += "Connection: close\r\n";
  else if (version == 10)
    text += "Connection: keep-alive\r\n";
  return text;
}

std::string ContinueResponse() { return "HTTP/1.1 100 Continue\r\n\r\n"; }

std::string StatusResponse(unsigned status, bool keepAlive, unsigned version, bool head, std::string_view page,
                           std::string_view extraHeaders) {
  std::string text = ResponseHead(std::to_string(status) + " " + std::string(ReasonPhrase(status)), keepAlive, version);
  text += extraHeaders;
  text += "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n";
  if (!head) text += page;
  return text;
}

}  // namespace sitedropserver
