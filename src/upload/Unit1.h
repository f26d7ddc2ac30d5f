// TWebModule1: the web module of the upload, with the upload action and the reading and storing of the
// uploaded file.
#ifndef SITEDROP_UPLOAD_UNIT1_H
#define SITEDROP_UPLOAD_UNIT1_H

#include <cstdint>
#include <string>

#include "platform/Env.h"
#include "platform/MemoryStream.h"
#include "upload/SiteFiles.h"
#include "upload/Storage.h"
#include "upload/UploadTypes.h"
#include "web/BodyReader.h"
#include "web/WebModule.h"

namespace sitedrop {

// Holds no data of a request: every value of a request lives in one call of the upload action, so an
// instance carries nothing from one request to the next. It works through the file operations of env and
// reads the settings file and the templates through files; both must outlive it (the library hands it
// the system's env and its one TSiteFiles). An instance serves one request at a time.
class TWebModule1 : public TWebModule {
 public:
  TWebModule1(TEnv& env, TSiteFiles& files) : env_(env), files_(files) {}

  // The upload action, the OnAction event of the module's action item. Loads the settings of the request's
  // host; when they are sound, reads the body through ProcessUpload, composes the success page, only then
  // gives the stored file its name, and sets the page as the response content. When a message is left at
  // the end, the error page replaces it. Leaves Handled unchanged.
  //
  // Failures of the class Exception raised while the body is read and processed, the success page is
  // composed or the file is placed are caught: their message becomes ErrorMessage (an allocation failure
  // counts as EOutOfMemory), and nothing is stored. A body that ends before its announced length records
  // "Transfert interrompu !" (and no success page is composed); a negative announced length means the held
  // bytes are the whole body. Everything else that fails, the settings' Maxsize conversion and the error
  // page's template among them, leaves the action.
  //
  // On a site with ResumeDir, a request with a Tus-Resumable header or an OPTIONS request is answered by
  // ServeResumable (Resumable.h) instead, once the settings are loaded.
  //
  // Failures only the site's operator can fix (the settings, a template, the file system) also go to the
  // server's log through Request->AppendToLog (Diagnostics.h); the response is the same either way.
  //
  // A request whose Accept header (the server variable HTTP_ACCEPT) prefers application/json
  // (PrefersJson) gets the JSON answer of JsonAnswer.h instead of a page: the upload runs the same way,
  // the success page included, but no error page is composed, and a Maxsize that is no whole number is
  // answered with the settings status rather than leaving the action.
  void WebModule1WebActionItem1Action(TObject* Sender, TWebRequest* Request, TWebResponse* Response, bool& Handled);

  // Reads the body to its end as it arrives (the form, TFormReader), sets state.TargetDir and
  // state.FileName, and stores the file under the acceptance rules of settings (TUploadStore) without
  // giving it its name yet. Returns the file to place; or assigns the refusal to state.ErrorMessage
  // ("Transfert interrompu !" when the body stopped short, which wins over everything) and returns
  // nothing pending. Throws the creation and write failures of the store, and what reading the body
  // throws; nothing is left behind then.
  TPendingUpload ProcessUpload(TBodyReader& BodyStream, const TSiteSettings& settings, TUploadState& state);

  // As above over a body in memory, and the file placed at once.
  void ProcessUpload(TMemoryStream& BodyStream, const TSiteSettings& settings, TUploadState& state);

  // The bare file name from a file part's header block (PartFileName).
  std::string ExtractPartFileName(const std::string& header);

 private:
  TEnv& env_;
  TSiteFiles& files_;
};

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_UNIT1_H
