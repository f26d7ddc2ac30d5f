// The result pages: the success page with the stored file's URL, the error page with the message.
#ifndef SITEDROP_UPLOAD_RESULTPAGES_H
#define SITEDROP_UPLOAD_RESULTPAGES_H

#include <string>

#include "platform/Html.h"
#include "upload/UploadTypes.h"

namespace sitedrop {

// The page text of the template at path (used as written; relative to the current directory): its bytes
// up to the first zero byte, every line end (CR LF, CR alone, LF alone) written as CR LF, and CR LF after
// a last line that has none. A file without lines gives the empty text. Throws EFOpenError
// "Impossible d'ouvrir le fichier <path>" when the file cannot be opened.
std::string LoadPageText(const std::string& path);

// The page text rule above applied to bytes already read.
std::string PageTextOf(const std::string& bytes);

// Every byte that is not an ASCII letter or digit, "-", ".", "_", "~" or "/" as "%" and two upper-case
// hex digits.
std::string PercentEncode(const std::string& text);

// The stored file's URL: HttpRoot, then TargetDir with its backslashes as slashes, then FileName; the last
// two percent-encoded. Nothing is added between them.
std::string TargetUrl(const TSiteSettings& settings, const TUploadState& state);

// The PageOk template with every "%TARGET%" replaced by the HTML-escaped target URL. Throws as LoadPageText.
std::string ComposeSuccessPage(const TSiteSettings& settings, const TUploadState& state);

// The PageError template with every "%ERROR%" replaced by the HTML-escaped ErrorMessage. Throws as
// LoadPageText.
std::string ComposeErrorPage(const TSiteSettings& settings, const TUploadState& state);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_RESULTPAGES_H
