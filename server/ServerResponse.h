// The text of the responses the server composes: the status line with the server's own header lines, and
// the whole answer of a status it gives itself (a refusal, a redirect, an error). Pure functions,
// thread-safe.
#ifndef SITEDROP_SERVER_SERVERRESPONSE_H
#define SITEDROP_SERVER_SERVERRESPONSE_H

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace sitedropserver {

// The name in the Server line and in SERVER_SOFTWARE.
constexpr const char* kServerName = "sitedrop-server";

// How a response head ends the connection question.
enum class TConnectionLine {
  Auto,  // "Connection: close" when not kept alive, "Connection: keep-alive" for a kept HTTP/1.0 client
  None   // no Connection line: the header block that follows has its own
};

// "HTTP/1.1 <statusText>" CR LF, then the Date (of now) and Server lines and the Connection line that
// line asks for, each ending in CR LF. version is the request's (10 or 11). The caller appends further
// lines and the empty line.
std::string ResponseHead(std::string_view statusText, bool keepAlive, unsigned version,
                         TConnectionLine line = TConnectionLine::Auto);
// Appends the same head, for status and its reason phrase, to out.
void AppendResponseHead(std::string& out, unsigned status, bool keepAlive, unsigned version);

// The interim response to "Expect: 100-continue".
std::string ContinueResponse();

// A whole response of a status the server answers itself: the head, extraHeaders (complete lines, may be
// empty), Content-Type text/html, Content-Length of page and the empty line; then page unless head (the
// request was HEAD: the length is announced, the page not sent).
std::string StatusResponse(unsigned status, bool keepAlive, unsigned version, bool head, std::string_view page,
                           std::string_view extraHeaders = {});

// The page of each status the server answers itself: its own small page, or the file an --error-page gave
// for the status. Filled once at the start; then read-only and thread-safe.
class TErrorPages {
 public:
  // Reads each file whole (a later one for the same status wins). Throws std::runtime_error naming a file
  // that cannot be read.
  void Load(const std::vector<TErrorPage>& pages);
  // The page for status.
  std::string PageFor(unsigned status) const;

 private:
  std::map<unsigned, std::string> pages_;
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_SERVERRESPONSE_H
