/*
 * Converts between HTTP's text forms and plain values: escaped paths, dates, status lines, header
 * blocks, file types and log text. Malformed escapes, dates and lengths come back as an empty
 * optional, so callers must test before use. The header readers share one line walker, and
 * ParseHttpDate drives a small reader whose failure sticks until the end. The only state kept
 * between calls is each thread's pair of formatted dates in AppendHttpDate.
 */
#include "HttpText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace sitedropserver {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes only A to Z, whatever the locale, so header names compare the same everywhere.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls visit(name, value) for each "Name: value" line of a header block, up to its empty line.
template <class Visit>
void ForEachHeaderLine(std::string_view block, Visit visit) {
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    // When no line end is found, end is npos and substr takes the whole rest, so a last line
    // without CRLF is still visited before the loop returns.
    std::string_view line = block.substr(0, end);
    if (line.empty()) return;
    size_t colon = line.find(':');
    // A line without a colon, such as a status line with none in its text, is skipped. The name is
    // passed untrimmed, so a blank before the colon keeps it from matching.
    if (colon != std::string_view::npos) visit(line.substr(0, colon), Trim(line.substr(colon + 1)));
    if (end == std::string_view::npos) return;
    block.remove_prefix(end + 2);
  }
}

}  // namespace

// Decodes in one pass, so an escape that yields a percent sign is not decoded again. A plus sign
// stays as it is.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "%4" the index 0 + 2 reaches the size 2 and the text is
      // refused, while "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so both a raw zero byte and "%00" are refused; C file calls would end
    // the path there.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// Compares whole segments: "/a/.." is found through its last segment, while "/a..b" and "/..." are
// not. The path must already be decoded, since "%2e%2e" does not match here.
bool HasDotDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    // At the last segment end is the path's size, so start moves past it and the loop stops.
    start = end + 1;
  }
  return false;
}

// Looks only at the last nine characters, the length of " HTTP/2.0": the digits sit at 6 and 8 and
// the dot at 7. A line ending in HTTP/2.0 gives true; HTTP/1.1, or a version without a minor
// digit, gives false.
bool NamesOtherHttpVersion(std::string_view requestLine) {
  if (requestLine.size() < 9) return false;
  std::string_view version = requestLine.substr(requestLine.size() - 9);
  if (version.substr(0, 6) != " HTTP/" || version[7] != '.' || !std::isdigit(static_cast<unsigned char>(version[6])) ||
      !std::isdigit(static_cast<unsigned char>(version[8])))
    return false;
  return version.substr(6) != "1.0" && version.substr(6) != "1.1";
}

std::string HttpDate(std::time_t when) {
  std::string text;
  AppendHttpDate(text, when);
  return text;
}

void AppendHttpDate(std::string& out, std::time_t when) {
  // Every response has the date of its second, and a static file that of its change: the thread's last two
  // are kept, so that most responses format none.
  struct TFormatted {
    bool Set = false;
    std::time_t When = 0;
    char Text[40] = {};
  };
  // Each thread has its own slots, so no lock is needed.
  thread_local TFormatted recent[2];
  thread_local int lastUsed = 0;
  for (int i = 0; i < 2; ++i)
    if (recent[i].Set && recent[i].When == when) {
      lastUsed = i;
      out += recent[i].Text;
      return;
    }
  std::tm parts{};
  gmtime_r(&when, &parts);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Overwrites the slot that was not used last. When a response writes the current date and then a
  // file's date, the next second replaces the old current date and keeps the file's.
  lastUsed = 1 - lastUsed;
  TFormatted& slot = recent[lastUsed];
  // The names come from the tables above because the format is English in every locale, which
  // strftime would not ensure.
  std::snprintf(slot.Text, sizeof slot.Text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  slot.When = when;
  slot.Set = true;
  out += slot.Text;
}

namespace {

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A reader of a date's text, piece by piece; every piece fails once one has failed.
class TDateReader {
 public:
  explicit TDateReader(std::string_view text) : text_(text) {}
  bool Ok() const { return ok_; }
  // True only when every piece matched and nothing is left over, so one test at the end covers the
  // whole date, trailing text included.
  bool AtEnd() const { return ok_ && text_.empty(); }
  void Literal(std::string_view literal) {
    // substr shortens itself at the end of the text, so a text that is too short simply compares
    // unequal.
    if (ok_ && text_.substr(0, literal.size()) == literal)
      text_.remove_prefix(literal.size());
    else
      ok_ = false;
  }
  // count digits; with padded, the first may be a blank.
  int Number(size_t count, bool padded = false) {
    int value = 0;
    for (size_t i = 0; ok_ && i < count; ++i) {
      // The blank counts as one of the count characters but adds no digit: " 6" gives 6 and both
      // characters are removed below.
      if (i < text_.size() && padded && i == 0 && text_[0] == ' ') continue;
      if (i >= text_.size() || text_[i] < '0' || text_[i] > '9') {
        ok_ = false;
        break;
      }
      value = value * 10 + (text_[i] - '0');
    }
    if (ok_) text_.remove_prefix(count);
    // After a failure this may be a partial value; it means nothing until AtEnd has confirmed the
    // reading.
    return value;
  }
  // Counts from 0 for January, as tm_mon and the table in DateOf expect. The 0 returned on failure
  // is still a valid index.
  int Month() {
    for (int month = 0; ok_ && month < 12; ++month)
      if (text_.substr(0, 3) == kMonthNames[month]) {
        text_.remove_prefix(3);
        return month;
      }
    ok_ = false;
    return 0;
  }
  // A day's name: its three letters, or (long) its whole name.
  void DayName(bool longName) {
    static constexpr const char* kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr const char* kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                            "Friday", "Saturday", "Sunday"};
    // Only the spelling is checked; whether the day fits the date is not compared.
    for (int day = 0; ok_ && day < 7; ++day) {
      std::string_view name = longName ? kLong[day] : kShort[day];
      if (text_.substr(0, name.size()) == name) {
        text_.remove_prefix(name.size());
        return;
      }
    }
    ok_ = false;
  }

 private:
  std::string_view text_;
  bool ok_ = true;
};

// Expects month from 0 to 11, which it uses as an index before any check. Ranges are tested here
// because timegm would quietly carry an excess over, turning 31 April into 1 May.
std::optional<std::time_t> DateOf(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 February, and the leap test below narrows it: 2000 passes, 1900 does not.
  // Second 60 is let through for a leap second, and timegm carries it into the next minute.
  if (day < 1 || day > kDays[month] || hour > 23 || minute > 59 || second > 60 || year < 1900) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 1 && day == 29 && !leap) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the parts as UTC; mktime would apply the server's time zone.
  return timegm(&parts);
}

}  // namespace

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto time = [&](TDateReader& in) {
    hour = in.Number(2);
    in.Literal(":");
    minute = in.Number(2);
    in.Literal(":");
    second = in.Number(2);
  };
  // The comma tells the three forms apart: after a three-letter day it is at index 3, after a full
  // day name further on, and the third form has none.
  const size_t comma = text.find(',');
  if (comma == 3) {  // Sun, 06 Nov 1994 08:49:37 GMT
    TDateReader in(text);
    in.DayName(false);
    in.Literal(", ");
    day = in.Number(2);
    in.Literal(" ");
    month = in.Month();
    in.Literal(" ");
    year = in.Number(4);
    in.Literal(" ");
    time(in);
    in.Literal(" GMT");
    if (!in.AtEnd()) return std::nullopt;
  } else if (comma != std::string_view::npos) {  // Sunday, 06-Nov-94 08:49:37 GMT
    TDateReader in(text);
    in.DayName(true);
    in.Literal(", ");
    day = in.Number(2);
    in.Literal("-");
    month = in.Month();
    in.Literal("-");
    year = in.Number(2);
    // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;
    in.Literal(" ");
    time(in);
    in.Literal(" GMT");
    if (!in.AtEnd()) return std::nullopt;
  } else {  // Sun Nov  6 08:49:37 1994
    TDateReader in(text);
    in.DayName(false);
    in.Literal(" ");
    month = in.Month();
    in.Literal(" ");
    day = in.Number(2, true);
    in.Literal(" ");
    time(in);
    in.Literal(" ");
    year = in.Number(4);
    if (!in.AtEnd()) return std::nullopt;
  }
  return DateOf(year, month, day, hour, minute, second);
}

// A code without an entry still gets a phrase, so StatusPage can title any number, 418 as "418
// Unknown".
std::string_view ReasonPhrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

// The title holds only a number and a fixed phrase, so it needs no HTML escaping.
std::string StatusPage(unsigned status) {
  std::string title = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  return "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\r\n";
}

// Turns free text into a status of one line that starts with a code: "404 Not Found" stays, "404"
// gets the blank that follows a code, and "Fine" becomes "200 Fine". An empty text becomes "200 ".
std::string SafeStatusText(std::string_view text) {
  std::string out(text.substr(0, 512));
  // Line ends become blanks here, so the text cannot end the status line early and add header
  // lines.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  bool numbered = out.size() >= 4 && std::isdigit(static_cast<unsigned char>(out[0])) &&
                  std::isdigit(static_cast<unsigned char>(out[1])) &&
                  std::isdigit(static_cast<unsigned char>(out[2])) && out[3] == ' ';
  if (out.size() == 3 && std::all_of(out.begin(), out.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return out + " ";
  return numbered ? out : "200 " + out;
}

// Reads just the first three characters, so "404 Not Found" gives 404. Anything without three
// leading digits gives 0, which no valid status uses.
unsigned StatusCodeOf(std::string_view statusText) {
  if (statusText.size() < 3) return 0;
  unsigned code = 0;
  for (int i = 0; i < 3; ++i) {
    if (statusText[i] < '0' || statusText[i] > '9') return 0;
    code = code * 10 + static_cast<unsigned>(statusText[i] - '0');
  }
  return code;
}

// Gives nothing both for an absent length and for an unusable one, so the caller cannot tell them
// apart. Repeated fields are accepted when they agree: 5 and 5 give 5, while 5 and 6 give nothing.
std::optional<uint64_t> AnnouncedLength(std::string_view headerBlock) {
  std::optional<uint64_t> found;
  bool bad = false;
  ForEachHeaderLine(headerBlock, [&](std::string_view name, std::string_view value) {
    if (!EqualsNoCase(name, "Content-Length")) return;
    // Eighteen digits stay below 10 to the 18th, which fits uint64_t, so stoull below cannot
    // overflow and throw. Signs, blanks and lists such as "5, 5" fail the digit test.
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      bad = true;
      return;
    }
    uint64_t n = std::stoull(std::string(value));
    if (found && *found != n) bad = true;
    found = n;
  });
  if (bad) return std::nullopt;
  return found;
}

bool AnnouncesClose(std::string_view headerBlock) {
  bool close = false;
  ForEachHeaderLine(headerBlock, [&](std::string_view name, std::string_view value) {
    if (!EqualsNoCase(name, "Connection")) return;
    while (!value.empty()) {
      size_t comma = value.find(',');
      // Each list item is compared whole and without case: "keep-alive, Close" counts, "closed"
      // does not. With no comma left, substr takes the rest as the last item.
      if (EqualsNoCase(Trim(value.substr(0, comma)), "close")) close = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  });
  return close;
}

std::string_view ContentTypeFor(std::string_view fileName) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},    {"json", "application/json"},
      {"txt", "text/plain"},        {"csv", "text/csv"},           {"xml", "application/xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},        {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},      {"bmp", "image/bmp"},          {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"gz", "application/gzip"},    {"tar", "application/x-tar"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},          {"mp4", "video/mp4"},
      {"webm", "video/webm"},       {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"wasm", "application/wasm"}, {"doc", "application/msword"}, {"ini", "text/plain"},
  }};
  size_t dot = fileName.rfind('.');
  size_t slash = fileName.rfind('/');
  // A dot before the last slash belongs to a directory: in "v1.2/readme" it is no extension.
  // Otherwise the last dot counts, so "a.tar.gz" is looked up as gz.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = fileName.substr(dot + 1);
  for (const auto& [known, type] : kTypes)
    if (EqualsNoCase(ext, known)) return type;
  return "application/octet-stream";
}

// Keeps a logged value on one line and inside its quotes. A quote becomes \x22, and the backslash
// is escaped too, as \x5C, so that text which already looks like an escape stays distinguishable
// from a real one.
std::string LogEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes above 0x7F would be negative; the unsigned copy makes them
    // compare and print as two hex digits.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace sitedropserver
