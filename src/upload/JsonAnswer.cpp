/*
 * Decides whether a client is answered in JSON and builds that answer from the upload's state.
 * PrefersJson rates the Accept value twice through MatchOf, once for JSON and once for HTML, and
 * compares the two ratings. SetJsonAnswer takes code, reason and status word from JsonStatusOf and
 * fills the response; both ask Stored about the same state, so the status code and the choice
 * between url and message agree.
 */
#include "upload/JsonAnswer.h"

#include <cstdlib>

#include "platform/Text.h"
#include "upload/ClientNames.h"
#include "upload/UploadNames.h"

namespace sitedrop {
namespace {

std::string_view Trim(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const size_t stop = text.find_last_not_of(" \t");
  return text.substr(start, stop - start + 1);
}

// A q value as RFC 9110 writes it: 0 to 1 with up to three decimals. Anything else is unreadable (-1).
double Quality(std::string_view text) {
  // Five characters hold a digit, the point and three decimals, as in "0.125"; longer text is
  // turned away before any parsing.
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return -1;
  if (text.size() > 1 && (text[1] != '.' || text.size() == 2)) return -1;
  for (size_t i = 2; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
  }
  const double q = std::strtod(std::string(text).c_str(), nullptr);
  // "1.001" passes the character checks above, so the upper bound is tested on the number itself.
  return q > 1 ? -1 : q;
}

// The quality and specificity (3 exact, 2 type/*, 1 */*, 0 no match) that accept gives type/subtype.
struct TMatch {
  double Q = 0;
  int Specificity = 0;
};

TMatch MatchOf(std::string_view accept, std::string_view type, std::string_view subtype) {
  TMatch best;
  size_t start = 0;
  while (start <= accept.size()) {
    const size_t comma = accept.find(',', start);
    const std::string_view range =
        accept.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // One past the end stops the loop after the last range. An empty range, as after a trailing
    // comma, has no slash and is skipped below.
    start = comma == std::string_view::npos ? accept.size() + 1 : comma + 1;

    const size_t semicolon = range.find(';');
    const std::string_view media = Trim(range.substr(0, semicolon));
    const size_t slash = media.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view rangeType = Trim(media.substr(0, slash));
    const std::string_view rangeSubtype = Trim(media.substr(slash + 1));
    int specificity = 0;
    if (rangeType == "*" && rangeSubtype == "*") {
      specificity = 1;
    } else if (SameText(rangeType, type) && rangeSubtype == "*") {
      specificity = 2;
    } else if (SameText(rangeType, type) && SameText(rangeSubtype, subtype)) {
      specificity = 3;
    }
    // An equally specific range gets past this test, but the strict comparison at the end keeps
    // the earlier one: "text/html;q=0.5, text/html;q=0.9" rates HTML 0.5.
    if (specificity == 0 || specificity < best.Specificity) continue;

    double q = 1;
    size_t param = semicolon;
    while (param != std::string_view::npos) {
      const size_t next = range.find(';', param + 1);
      const std::string_view item =
          Trim(range.substr(param + 1, next == std::string_view::npos ? std::string_view::npos : next - param - 1));
      const size_t equals = item.find('=');
      if (equals != std::string_view::npos && SameText(Trim(item.substr(0, equals)), "q")) {
        q = Quality(Trim(item.substr(equals + 1)));
        break;  // what follows q are accept-extensions
      }
      param = next;
    }
    if (q < 0) continue;  // an unreadable range says nothing
    // Of two equally specific ranges the first counts.
    if (specificity > best.Specificity) best = TMatch{q, specificity};
  }
  return best;
}

// A failure caught with an empty message still is one.
bool Stored(const TUploadState& state) { return state.ErrorMessage.empty() && state.ErrorKind == TErrorKind::None; }

}  // namespace

bool PrefersJson(std::string_view accept) {
  const TMatch json = MatchOf(accept, "application", "json");
  const TMatch html = MatchOf(accept, "text", "html");
  // "application/json;q=0" alone gives JSON quality 0 at specificity 3 and HTML quality 0 at
  // specificity 0; without this test the tie below would go to JSON.
  if (json.Q <= 0) return false;
  return json.Q > html.Q || (json.Q == html.Q && json.Specificity > html.Specificity);
}

std::string JsonString(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes in
    // the comparison below.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

TJsonStatus JsonStatusOf(const TUploadState& state) {
  if (Stored(state)) return {201, "Created", "stored"};
  switch (state.ErrorKind) {
    case TErrorKind::Settings: return {500, "Internal Server Error", "settings"};
    case TErrorKind::MalformedForm: return {400, "Bad Request", "malformed"};
    case TErrorKind::Interrupted: return {400, "Bad Request", "interrupted"};
    case TErrorKind::Exists: return {409, "Conflict", "exists"};
    case TErrorKind::Extension: return {415, "Unsupported Media Type", "extension"};
    case TErrorKind::Size: return {413, "Payload Too Large", "size"};
    case TErrorKind::StoreFailed: return {500, "Internal Server Error", "storage"};
    // None gets here only with a message set, since Stored has taken the case without one; it is
    // reported as failed.
    case TErrorKind::None:
    case TErrorKind::Failed: break;
  }
  return {500, "Internal Server Error", "failed"};
}

void SetJsonAnswer(TWebResponse& response, const TSiteSettings& settings, const TUploadState& state) {
  const TJsonStatus status = JsonStatusOf(state);
  response.SetStatus(status.Code, status.Reason);
  response.SetContentType("application/json; charset=utf-8");
  // JsonString supplies the quotes around each value, so the literals carry only those of the
  // keys.
  std::string body = "{\"status\":" + JsonString(status.Status);
  if (Stored(state)) {
    const std::string url = TargetUrl(settings, state);
    // HttpRoot is the operator's text: in the object as UTF-8, in the header as the page has it.
    body += ",\"url\":" + JsonString(StoredName(url));
    response.AddHeader("Location", url);
  } else {
    body += ",\"message\":" + JsonString(ErrorMessageInUtf8(state.ErrorMessage, state.ErrorQuote));
  }
  body += "}";
  response.SetContent(std::move(body));
}

}  // namespace sitedrop
