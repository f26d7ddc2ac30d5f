/*
 * Builds response text by appending to strings, with no socket involved. Both head builders go
 * through one helper, which leaves the header block open so that callers can add lines before the
 * empty line; StatusResponse does this and closes the block itself. The error pages sit in a map
 * from status to text that must be loaded before lookups begin, and a status without an entry gets
 * the built-in page.
 */
#include "ServerResponse.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "HttpText.h"

namespace sitedropserver {

namespace {

// Puts nothing between statusCode and reason, so the separating space must come in with one of
// them; ResponseHead passes its whole text as statusCode.
void AppendHead(std::string& out, std::string_view statusCode, std::string_view reason, bool keepAlive,
                unsigned version, TConnectionLine line) {
  out += "HTTP/1.1 ";
  out += statusCode;
  out += reason;
  out += "\r\nDate: ";
  AppendHttpDate(out, std::time(nullptr));
  out += "\r\nServer: ";
  out += kServerName;
  out += "\r\n";
  if (line == TConnectionLine::None) return;
  // A kept HTTP/1.1 connection gets no line, since that version persists by default.
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
}

}  // namespace

std::string ResponseHead(std::string_view statusText, bool keepAlive, unsigned version, TConnectionLine line) {
  std::string text;
  text.reserve(128 + statusText.size());
  AppendHead(text, statusText, {}, keepAlive, version, line);
  return text;
}

void AppendResponseHead(std::string& out, unsigned status, bool keepAlive, unsigned version) {
  char code[16];
  // One byte is held back for the space: 404 becomes "404 ", a view of four characters.
  const auto end = std::to_chars(code, code + sizeof code - 1, status).ptr;
  *end = ' ';
  AppendHead(out, std::string_view(code, static_cast<size_t>(end + 1 - code)), ReasonPhrase(status), keepAlive, version,
             TConnectionLine::Auto);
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
    // The error_code overload makes a missing file end in the exception below rather than a
    // filesystem_error.
    if (!std::filesystem::is_regular_file(page.File, ec) || !in)
      throw std::runtime_error("--error-page: cannot read " + page.File);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("--error-page: cannot read " + page.File);
    pages_[page.Status] = std::move(text);
  }
}

std::string TErrorPages::PageFor(unsigned status) const {
  // Uses find because operator[] would insert, which concurrent readers of the map could not
  // tolerate.
  auto found = pages_.find(status);
  return found != pages_.end() ? found->second : StatusPage(status);
}

}  // namespace sitedropserver
