/*
 * Builds the result in one pass, copying the text between matches.
 */
#include "upload/ReplaceAll.h"

namespace sitedrop {

std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement) {
  // An empty pattern would match at from without moving it on, and the loop would never end.
  if (pattern.empty()) return text;
  std::string result;
  result.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
    result.append(text, from, at - from);
    result += replacement;
  }
  result.append(text, from, std::string::npos);
  return result;
}

}  // namespace sitedrop
