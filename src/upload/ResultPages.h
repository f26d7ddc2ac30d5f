// The result pages: the success page with the stored file's URL, the error page with the message.
#ifndef SITEDROP_UPLOAD_RESULTPAGES_H
#define SITEDROP_UPLOAD_RESULTPAGES_H

#include <string>

#include "platform/Env.h"
#include "platform/Text.h"
#include "upload/UploadNames.h"
#include "upload/UploadTypes.h"

namespace sitedrop {

class TSiteFiles;

// The page text of the template at path (used as written; relative to the current directory), read now
// through env: its bytes up to the first zero byte, every line end (CR LF, CR alone, LF alone) written as
// CR LF, and CR LF after a last line that has none. A file without lines gives the empty text. Throws
// EFOpenError "Impossible d'ouvrir le fichier <path>" when the file cannot be read. The pages below take
// the same text as TSiteFiles keeps it.
std::string LoadPageText(TEnv& env, const std::string& path);

// The page text rule above applied to bytes already read.
std::string PageTextOf(const std::string& bytes);

// The PageOk template (files.PageText) with every "%TARGET%" replaced by the HTML-escaped target URL
// (TargetUrl). Throws as LoadPageText.
std::string ComposeSuccessPage(const TSiteSettings& settings, const TUploadState& state, TSiteFiles& files);

// The PageError template (files.PageText) with every "%ERROR%" replaced by the HTML-escaped ErrorMessage,
// the client text it quotes with its UTF-8 characters as character references (ErrorMessageInPage). Throws
// as LoadPageText.
std::string ComposeErrorPage(const TSiteSettings& settings, const TUploadState& state, TSiteFiles& files);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_RESULTPAGES_H
