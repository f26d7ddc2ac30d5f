/*
 * Turns template bytes into page text and fills each page's placeholder with a value escaped
 * beforehand, since ReplaceAll inserts it as it stands.
 */
#include "upload/ResultPages.h"

#include "upload/ClientNames.h"
#include "upload/ReplaceAll.h"
#include "upload/SiteFiles.h"

namespace sitedrop {

std::string PageTextOf(const std::string& bytes) {
  std::string page;
  // The two extra bytes hold the CR LF added to an unterminated last line. Bare LF ends can need
  // more: "a", LF, "b" is 3 bytes, reserves 5 and becomes 6, so the string grows by itself.
  page.reserve(bytes.size() + 2);
  const size_t end = bytes.find('\0');
  const size_t size = end == std::string::npos ? bytes.size() : end;
  ForEachLine(std::string_view(bytes).substr(0, size), [&](std::string_view line) {
    page.append(line);
    page += "\r\n";
    return true;
  });
  return page;
}

std::string LoadPageText(TEnv& env, const std::string& path) { return PageTextOf(env.ReadFileBytes(path)); }

std::string ComposeSuccessPage(const TSiteSettings& settings, const TUploadState& state, TSiteFiles& files) {
  const std::string url = TargetUrl(settings, state);
  return ReplaceAll(*files.PageText(settings.PageOk), "%TARGET%", HtmlEscape(url));
}

std::string ComposeErrorPage(const TSiteSettings& settings, const TUploadState& state, TSiteFiles& files) {
  return ReplaceAll(*files.PageText(settings.PageError), "%ERROR%",
                    ErrorMessageInPage(state.ErrorMessage, state.ErrorQuote));
}

}  // namespace sitedrop
