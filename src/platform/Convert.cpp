/*
 * Turns text into a 32-bit signed integer. The prefix selects a hexadecimal or a decimal parser;
 * both report failure as an empty optional, which becomes one exception at the end.
 */
#include "platform/Convert.h"

#include <optional>

#include "platform/Exceptions.h"

namespace sitedrop {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the digits of text from i to its end; nullopt when there are none or one is not a digit.
std::optional<int32_t> ParseHex(const std::string& text, size_t i) {
  if (i >= text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(d);
    // Testing after each digit keeps value within 36 bits, so the shift cannot overflow however
    // long the text is, and leading zeros cost nothing.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // The bit pattern is kept: 80000000 becomes -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::optional<int32_t> ParseDecimal(const std::string& text, size_t i) {
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  // The magnitude may reach 2^31 only for a negative number.
  const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > limit) return std::nullopt;
  }
  // Negation happens in 64 bits because the magnitude 2147483648 has no positive 32-bit form.
  const int64_t signed_value = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return static_cast<int32_t>(signed_value);
}

}  // namespace

int32_t StrToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::optional<int32_t> result;
  // A sign is not skipped here, so "-$10" goes to ParseDecimal and fails at the "$".
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    result = ParseHex(text, i + 1);
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    // For "0x" alone the start index equals the size, and ParseHex answers nullopt.
    result = ParseHex(text, i + 2);
  } else {
    result = ParseDecimal(text, i);
  }
  if (!result) throw EConvertError(messages::InvalidInteger(text));
  return *result;
}

}  // namespace sitedrop
