// Unicode normalisation of text in UTF-8: the system's own tables (ICU on POSIX, NormalizeString on
// Windows), so that a name sent decomposed (e as e and a combining accent, as macOS sends it) and the
// same name sent composed are one text.
#ifndef SITEDROP_PLATFORM_NORMALFORM_H
#define SITEDROP_PLATFORM_NORMALFORM_H

#include <string>
#include <string_view>

namespace sitedrop {

// Well-formed UTF-8 text in normalisation form C (canonical decomposition, then canonical composition),
// in UTF-8. Text that is not well-formed UTF-8, or that the system cannot normalise, comes back as it
// is. Pure and thread-safe; throws only std::bad_alloc.
std::string NfcOfUtf8(std::string_view text);

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_NORMALFORM_H
