/*
 * Finds the segments of an upload form in a body held whole in memory and records where the file's
 * bytes lie. ReadFormLayout moves forward through the body, each search starting where the
 * previous segment ended, and passes the directory value through NormaliseTargetDir. The content's
 * end comes from FindAccepted, whose callback checks the two bytes after each candidate.
 */
#include "upload/MultipartReader.h"

#include "upload/ReplaceAll.h"

namespace sitedrop {
namespace {
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";
}  // namespace

// The backslash goes on before the removal, so "a.." becomes "a..\" and then "a\", and an empty
// value gives a lone backslash.
std::string NormaliseTargetDir(const std::string& value) {
  std::string dir = value;
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  return ReplaceAll(dir, "..", "");
}

bool ReadFormLayout(std::string_view body, TUploadState& state, TFormLayout& layout) {
  const size_t firstBlock = body.find(kBlankLine);
  if (firstBlock == std::string_view::npos) return false;
  const size_t valueStart = firstBlock + kBlankLine.size();
  const size_t valueEnd = body.find(kLineEnd, valueStart);
  if (valueEnd == std::string_view::npos) return false;
  std::string_view value = body.substr(valueStart, valueEnd - valueStart);
  value = value.substr(0, value.find('\0'));
  state.TargetDir = NormaliseTargetDir(std::string(value));

  const size_t headerStart = valueEnd + kLineEnd.size();
  const size_t headerEnd = body.find(kBlankLine, headerStart);
  if (headerEnd == std::string_view::npos) return false;
  const size_t contentStart = headerEnd + kBlankLine.size();
  layout.FileHeader.assign(body.substr(headerStart, contentStart - headerStart));
  layout.ContentStart = static_cast<int32_t>(contentStart);

  // The delimiter line is the header block's first line; the header block ends in CR LF CR LF, so it has one.
  const std::string_view delimiter = body.substr(headerStart, body.find(kLineEnd, headerStart) - headerStart);
  std::string needle;
  needle.reserve(delimiter.size() + kLineEnd.size());
  needle.append(kLineEnd).append(delimiter);
  const size_t end = FindAccepted(body, needle, contentStart, [&](size_t at) {
    // A match at the body's very end leaves fewer than two bytes, which equal neither ending, so
    // it is refused. So is a line "--bc" when the delimiter is "--b".
    const std::string_view after = body.substr(at + needle.size(), 2);
    return after == "--" || after == kLineEnd;
  });
  if (end == std::string_view::npos) return false;
  layout.ContentSize = static_cast<int32_t>(end - contentStart);
  return true;
}

}  // namespace sitedrop
