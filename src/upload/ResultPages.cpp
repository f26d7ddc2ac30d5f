#include "upload/ResultPages.h"

#include "platform/FileSystem.h"
#include "upload/ReplaceAll.h"

namespace sitedrop {

std::string PageTextOf(const std::string& bytes) {
  std::string page;
  page.reserve(bytes.size() + 2);
  const size_t end = bytes.find('\0');
  const size_t size = end == std::string::npos ? bytes.size() : end;
  size_t i = 0;
  while (i < size) {
    size_t stop = i;
    while (stop < size && bytes[stop] != '\r' && bytes[stop] != '\n') ++stop;
    page.append(bytes, i, stop - i);
    page += "\r\n";
    i = stop;
    if (i < size && bytes[i] == '\r') ++i;
    if (i < size && bytes[i] == '\n') ++i;
  }
  return page;
}

std::string LoadPageText(const std::string& path) { return PageTextOf(ReadFileBytes(path)); }

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string TargetUrl(const TSiteSettings& settings, const TUploadState& state) {
  return settings.HttpRoot + PercentEncode(ReplaceAll(state.TargetDir, "\\", "/")) + PercentEncode(state.FileName);
}

std::string ComposeSuccessPage(const TSiteSettings& settings, const TUploadState& state) {
  const std::string url = TargetUrl(settings, state);
  return ReplaceAll(LoadPageText(settings.PageOk), "%TARGET%", HtmlEscape(url));
}

std::string ComposeErrorPage(const TSiteSettings& settings, const TUploadState& state) {
  return ReplaceAll(LoadPageText(settings.PageError), "%ERROR%", HtmlEscape(state.ErrorMessage));
}

}  // namespace sitedrop
