#include "ServerResponse.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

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

void TErrorPages::Load(const std::vector<TErrorPage>& pages) {
  for (const TErrorPage& page : pages) {
    std::error_code ec;
    std::ifstream in(page.File, std::ios::binary);
    if (!std::filesystem::is_regular_file(page.File, ec) || !in)
      throw std::runtime_error("--error-page: cannot read " + page.File);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("--error-page: cannot read " + page.File);
    pages_[page.Status] = std::move(text);
  }
}

std::string TErrorPages::PageFor(unsigned status) const {
  auto found = pages_.find(status);
  return found != pages_.end() ? found->second : StatusPage(status);
}

}  // namespace sitedropserver
