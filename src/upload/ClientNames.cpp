#include "upload/ClientNames.h"

#include <algorithm>

#include "platform/CodePages.h"
#include "platform/NormalForm.h"
#include "platform/Text.h"
#include "upload/ReplaceAll.h"

namespace sitedrop {

std::string ComposedName(const std::string& clientName) { return NfcOfUtf8(clientName); }

std::string StoredName(const std::string& clientName) {
  return IsValidUtf8(clientName) ? NfcOfUtf8(clientName) : AnsiToUtf8(clientName);
}

std::string StoredTail(const TUploadState& state) { return StoredName(state.TargetDir) + StoredName(state.FileName); }

std::string StoredUrlPath(const TUploadState& state) {
  return PercentEncode(ReplaceAll(StoredName(state.TargetDir), "\\", "/")) + PercentEncode(StoredName(state.FileName));
}

std::string ClientTextInPage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = Utf8SequenceAt(text, i, &c);
    if (n >= 2) {
      out += "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
      i += n;
    } else {
      out += HtmlEscape(std::string(1, text[i]));
      ++i;
    }
  }
  return out;
}

namespace {

// The system's own text in UTF-8: its well-formed UTF-8 sequences (a settings path written in UTF-8) as
// they are, every other byte read as windows-1252. The messages' own Latin-1 letters are always followed
// by an ASCII byte, so they never read as UTF-8.
std::string OwnTextInUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n >= 1) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += Windows1252ToUtf8(text.substr(i, 1));
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ErrorMessageInPage(std::string_view message, TQuote quote) {
  const size_t start = std::min(quote.At, message.size());
  const size_t stop = start + std::min(quote.Size, message.size() - start);
  return HtmlEscape(message.substr(0, start)) + ClientTextInPage(message.substr(start, stop - start)) +
         HtmlEscape(message.substr(stop));
}

std::string ErrorMessageInUtf8(std::string_view message, TQuote quote) {
  const size_t start = std::min(quote.At, message.size());
  const size_t stop = start + std::min(quote.Size, message.size() - start);
  return OwnTextInUtf8(message.substr(0, start)) + StoredName(std::string(message.substr(start, stop - start))) +
         OwnTextInUtf8(message.substr(stop));
}

}  // namespace sitedrop
