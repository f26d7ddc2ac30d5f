// Small pieces of HTTP text that the server composes or takes apart. Pure functions, thread-safe.
#ifndef SITEDROP_SERVER_HTTPTEXT_H
#define SITEDROP_SERVER_HTTPTEXT_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace sitedropserver {

// Decodes %XX escapes of a request path. Returns nothing when an escape is malformed or the result holds
// a zero byte. A '+' stays a '+' (it means a space only in form data, not in a path).
std::optional<std::string> PercentDecode(std::string_view text);

// True when the slash-separated path holds a ".." segment.
bool HasDotDotSegment(std::string_view path);

// True when a request line ends in a well-formed HTTP version other than 1.0 and 1.1 ("HTTP/2.0").
bool NamesOtherHttpVersion(std::string_view requestLine);

// The date in the form of RFC 9110 ("Tue, 22 Dec 2026 00:35:00 GMT").
std::string HttpDate(std::time_t when);
// Appends HttpDate(when) to out.
void AppendHttpDate(std::string& out, std::time_t when);

// A date in one of the three forms that RFC 9110 has recipients accept: the IMF-fixdate of HttpDate, the
// obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 lies in 20xx) and
// asctime's ("Sun Nov  6 08:49:37 1994"). Nothing for any other text, a day or time out of range included.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The reason phrase of a status code the server sends itself ("Not Found"); "Unknown" for others.
std::string_view ReasonPhrase(unsigned status);

// The small HTML page of a status the server answers itself.
std::string StatusPage(unsigned status);

// The status text an extension handed over, made safe for a status line: control bytes become blanks, the
// length is cut to 512 bytes, and a text that does not begin with three digits and a blank gets "200 " in
// front.
std::string SafeStatusText(std::string_view text);

// The numeric code at the start of a status text; 0 when there is none.
unsigned StatusCodeOf(std::string_view statusText);

// The Content-Length that a header block announces: the value of the only Content-Length line, or of
// several that agree. Nothing when there is none, when one is no decimal number, or when they disagree.
std::optional<uint64_t> AnnouncedLength(std::string_view headerBlock);

// True when a header block holds a Connection line whose options include "close".
bool AnnouncesClose(std::string_view headerBlock);

// The Content-Type for a file name, by its extension without regard to case; application/octet-stream
// for any other.
std::string_view ContentTypeFor(std::string_view fileName);

// Text for a log line: quotes, backslashes, control bytes and bytes above 126 as \xHH.
std::string LogEscape(std::string_view text);

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_HTTPTEXT_H
