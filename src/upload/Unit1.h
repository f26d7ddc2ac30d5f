// TWebModule1: the web module of the upload, with the upload action and the reading and storing of the
// uploaded file.
#ifndef SITEDROP_UPLOAD_UNIT1_H
#define SITEDROP_UPLOAD_UNIT1_H

#include <cstdint>
#include <string>

#include "platform/MemoryStream.h"
#include "upload/UploadTypes.h"
#include "web/WebModule.h"

namespace sitedrop {

// Holds no data: every value of a request lives in one call of the upload action, so an instance carries
// nothing from one request to the next. An instance serves one request at a time.
class TWebModule1 : public TWebModule {
 public:
  // The upload action, the OnAction event of the module's action item. Loads the settings of the request's
  // host; when they are sound, captures the whole body into memory and runs ProcessUpload on it, then
  // sets the success page as the response content. When a message is left at the end, the error page
  // replaces it. Leaves Handled unchanged.
  //
  // Failures of the class Exception raised while the body is captured, processed or the success page is
  // composed are caught: their message becomes ErrorMessage (an allocation failure counts as EOutOfMemory).
  // A body that ends before its announced length records "Transfert interrompu !"; a negative announced
  // length means the held bytes are the whole body. Everything else that fails, the settings' Maxsize
  // conversion and the error page's template among them, leaves the action.
  //
  // Failures only the site's operator can fix (the settings, a template, the file system) also go to the
  // server's log through Request->AppendToLog (Diagnostics.h); the response is the same either way.
  void WebModule1WebActionItem1Action(TObject* Sender, TWebRequest* Request, TWebResponse* Response, bool& Handled);

  // Reads the form out of BodyStream from its first byte, sets state.TargetDir and state.FileName, applies
  // the acceptance rules of settings and stores the file below settings.DirRoot, or assigns the refusal to
  // state.ErrorMessage. Never changes the stream's bytes. Throws the platform's memory and file failures.
  void ProcessUpload(TMemoryStream& BodyStream, const TSiteSettings& settings, TUploadState& state);

  // The bare file name from a file part's header block: the value after the first filename="
  // (exactly this case) up to the next double quote or zero byte, less everything up to its last
  // backslash, "/" or ":". "." and ".." and a block without such a value give the empty name.
  std::string ExtractPartFileName(const std::string& header);
};

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_UNIT1_H
