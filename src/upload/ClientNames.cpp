#include "upload/ClientNames.h"

#include "platform/CodePages.h"
#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "platform/NormalForm.h"
#include "platform/Text.h"
#include "upload/Messages.h"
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

// Where the client text that message quotes lies: [start, stop); start == stop when it quotes none.
void QuotedClientText(const std::string& message, const std::string& dirRoot, size_t& start, size_t& stop) {
  start = 0;
  stop = 0;
  const std::string type = messages::TypeNotAllowed("");  // "... (" + ")"
  const std::string typeHead = type.substr(0, type.size() - 1);
  const std::string createHead = messages::CannotCreateFile(SystemPath(dirRoot));
  if (message.size() > typeHead.size() && message.compare(0, typeHead.size(), typeHead) == 0 && message.back() == ')') {
    start = typeHead.size();
    stop = message.size() - 1;
  } else if (message.compare(0, createHead.size(), createHead) == 0) {
    start = createHead.size();
    stop = message.size();
  }
}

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

std::string ErrorMessageInPage(const std::string& message, const std::string& dirRoot) {
  size_t start = 0;
  size_t stop = 0;
  QuotedClientText(message, dirRoot, start, stop);
  const std::string_view whole(message);
  return HtmlEscape(message.substr(0, start)) + ClientTextInPage(whole.substr(start, stop - start)) +
         HtmlEscape(message.substr(stop));
}

std::string ErrorMessageInUtf8(const std::string& message, const std::string& dirRoot) {
  size_t start = 0;
  size_t stop = 0;
  QuotedClientText(message, dirRoot, start, stop);
  const std::string_view whole(message);
  return OwnTextInUtf8(whole.substr(0, start)) + StoredName(message.substr(start, stop - start)) +
         OwnTextInUtf8(whole.substr(stop));
}

}  // namespace sitedrop
