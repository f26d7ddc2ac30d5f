// The search of MultipartReader.h, a template so that the acceptance test inlines.
#ifndef SITEDROP_UPLOAD_MULTIPARTREADER_INL_H
#define SITEDROP_UPLOAD_MULTIPARTREADER_INL_H

#include <vector>

namespace sitedrop {

template <typename Accept>
size_t FindAccepted(std::string_view haystack, std::string_view needle, size_t from, Accept accept) {
  const size_t m = needle.size();
  if (m == 0 || from > haystack.size()) return std::string_view::npos;
  // fail[i]: length of the longest proper border of needle[0..i].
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
