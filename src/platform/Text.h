// Text helpers shared by every layer: ASCII letter case, URL percent encoding, line splitting and HTML
// escaping. Bytes outside ASCII are never folded, so Latin-1 and UTF-8 text keeps its letters. Pure
// functions; thread-safe.
#ifndef SITEDROP_PLATFORM_TEXT_H
#define SITEDROP_PLATFORM_TEXT_H

#include <string>
#include <string_view>

namespace sitedrop {

// c with an ASCII lower-case letter made upper-case (UpperAscii) or the reverse (LowerAscii); every other
// byte unchanged.
inline char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// text with every ASCII letter upper-case (UpperCaseAscii) or lower-case (LowerCaseAscii).
std::string UpperCaseAscii(std::string_view text);
std::string LowerCaseAscii(std::string_view text);

// Whether every byte of text is ASCII (below 0x80).
bool IsAscii(std::string_view text);

// Whether a and b are the same text, ASCII letter case aside.
bool SameText(std::string_view a, std::string_view b);

// Every byte that is not an ASCII letter or digit, "-", ".", "_", "~" or "/" as "%" and two upper-case
// hex digits.
std::string PercentEncode(std::string_view text);

// & < > " ' as &amp; &lt; &gt; &quot; &#39;; every other byte unchanged.
std::string HtmlEscape(std::string_view text);

// Splits text into lines, each ending at CR LF, LF or CR (the last may end with the text); calls
// f(line) with each line less its end, in order, until f returns false. An empty text has no line.
template <typename F>
void ForEachLine(std::string_view text, F f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    if (!f(text.substr(i, end - i))) return;
    i = end;
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
}

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_TEXT_H
