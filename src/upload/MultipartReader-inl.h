// The search of MultipartReader.h, a template so that the acceptance test inlines.
#ifndef SITEDROP_UPLOAD_MULTIPARTREADER_INL_H
#define SITEDROP_UPLOAD_MULTIPARTREADER_INL_H

#include <cstddef>
#include <cstring>
#include <vector>

namespace sitedrop {

template <typename Accept>
size_t FindAccepted(std::string_view haystack, std::string_view needle, size_t from, Accept accept) {
  const size_t m = needle.size();
  if (m == 0 || from > haystack.size()) return std::string_view::npos;
  if (needle.find(needle[0], 1) == std::string_view::npos) {
    // The first byte occurs nowhere else in the needle (CR LF + a delimiter line, as a rule), so a failed
    // comparison never skips a start: the next candidate lies beyond the bytes that matched. Each byte
    // is looked at a bounded number of times, and memchr makes the common case fast.
    const char* const begin = haystack.data();
    const char* const end = begin + haystack.size();
    for (const char* p = begin + from; end - p >= static_cast<std::ptrdiff_t>(m); ++p) {
      p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<size_t>(end - p) - m + 1));
      if (p == nullptr) break;
      if (std::memcmp(p + 1, needle.data() + 1, m - 1) == 0 && accept(static_cast<size_t>(p - begin))) {
        return static_cast<size_t>(p - begin);
      }
    }
    return std::string_view::npos;
  }
  // Otherwise Knuth-Morris-Pratt. fail[i]: length of the longest proper border of needle[0..i].
  std::vector<size_t> fail(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = from, k = 0; i < haystack.size(); ++i) {
    while (k > 0 && haystack[i] != needle[k]) k = fail[k - 1];
    if (haystack[i] == needle[k]) ++k;
    if (k == m) {
      const size_t at = i + 1 - m;
      if (accept(at)) return at;
      k = fail[k - 1];
    }
  }
  return std::string_view::npos;
}

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_MULTIPARTREADER_INL_H
