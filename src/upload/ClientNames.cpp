#include "upload/ClientNames.h"

#include "platform/CodePages.h"
#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "platform/Html.h"
#include "upload/Messages.h"
#include "upload/ReplaceAll.h"
#include "upload/UploadNames.h"

namespace sitedrop {

std::string StoredName(const std::string& clientName) {
  return IsValidUtf8(clientName) ? clientName : AnsiToUtf8(clientName);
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

std::string ErrorMessageInPage(const std::string& message, const std::string& dirRoot) {
  // Where the quoted client text lies: [start, stop) of the message; nothing when start == stop.
  size_t start = 0;
  size_t stop = 0;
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
  const std::string_view whole(message);
  return HtmlEscape(message.substr(0, start)) + ClientTextInPage(whole.substr(start, stop - start)) +
         HtmlEscape(message.substr(stop));
}

}  // namespace sitedrop
