// Reading the upload form out of the captured body.
#ifndef SITEDROP_UPLOAD_MULTIPARTREADER_H
#define SITEDROP_UPLOAD_MULTIPARTREADER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upload/UploadTypes.h"

namespace sitedrop {

// Where the file's bytes lie in the body, and the file part's header block.
struct TFormLayout {
  int32_t ContentStart = 0;
  int32_t ContentSize = 0;
  std::string FileHeader;
};

// The directory value as TargetDir: a backslash appended unless it ends with one, then every ".." removed.
std::string NormaliseTargetDir(const std::string& value);

// Reads the body's three leading segments: the first part's header block (dropped), the directory value
// (up to its CR LF, cut at a zero byte) and the file part's header block (up to its CR LF CR LF). Sets
// state.TargetDir as soon as the directory value is read, then locates the content: it ends right before
// the first CR LF + delimiter line (the file header's first line) at or after ContentStart that is
// followed by "--" or by CR LF. Returns false, the layout incomplete, when any of these is missing.
// Linear in the body's size whatever its bytes.
bool ReadFormLayout(std::string_view body, TUploadState& state, TFormLayout& layout);

// The offset of the first occurrence of needle in haystack at or after from, or npos. Linear in the sizes
// whatever their bytes, so that a hostile body cannot make it quadratic.
// accept(offset) may refuse an occurrence; the search then goes on after it.
template <typename Accept>
size_t FindAccepted(std::string_view haystack, std::string_view needle, size_t from, Accept accept);

}  // namespace sitedrop

#include "upload/MultipartReader-inl.h"

#endif  // SITEDROP_UPLOAD_MULTIPARTREADER_H
