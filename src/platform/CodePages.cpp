/*
 * Checks UTF-8 and turns windows-1252 bytes into it, without any system call. Validation walks the
 * text one sequence at a time through a single decoder that also yields the code point. The
 * conversion maps each byte to a code point, then encodes that.
 */
#include "platform/CodePages.h"

namespace sitedrop {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Does not check c, so callers must pass a valid code point. For example, 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// windows-1252 0x80 to 0x9F; the undefined five keep their own number, as MultiByteToWideChar gives them.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

size_t Utf8SequenceAt(std::string_view text, size_t at, char32_t* codePoint) {
  if (at >= text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[at]);
  size_t length;
  char32_t c;
  char32_t least;  // the smallest code point that needs this many bytes: anything below is overlong
  if (b0 < 0x80) {
    if (codePoint != nullptr) *codePoint = b0;
    // Here and below, codePoint is written only on success, so a caller's value survives a 0
    // result.
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // Lead bytes C0 and C1 are left out because they could only begin overlong forms.
    length = 2, c = b0 & 0x1F, least = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, least = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Subtracting is sound since at is below the size here, and unlike at + length it cannot
  // overflow.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if (!IsContinuation(b)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone lets through: E0 80 80 decodes to 0, below 0x800; ED A0 80
  // gives the surrogate D800; F4 90 80 80 gives 0x110000.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (codePoint != nullptr) *codePoint = c;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Windows1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Byte 0x80 reads entry 0 and becomes three bytes, so the reserve above is an estimate and not
    // a limit.
    AppendUtf8(b >= 0x80 && b <= 0x9F ? k1252High[b - 0x80] : b, out);
  }
  return out;
}

}  // namespace sitedrop
