#ifndef SITEDROP_UPLOAD_REPLACEALL_H
#define SITEDROP_UPLOAD_REPLACEALL_H

#include <string>

namespace sitedrop {

// Replaces every occurrence of pattern in text, byte for byte, scanning from the left. The search goes on
// in the text after each occurrence, so inserted replacement text is never searched again. An empty
// replacement deletes every occurrence; an empty pattern leaves the text unchanged.
std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_REPLACEALL_H
