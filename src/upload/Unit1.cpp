#include "upload/Unit1.h"

#include <new>

#include "platform/Exceptions.h"
#include "upload/Diagnostics.h"
#include "upload/ResultPages.h"
#include "upload/Resumable.h"
#include "upload/SiteSettings.h"

namespace sitedrop {

void TWebModule1::WebModule1WebActionItem1Action(TObject* /*Sender*/, TWebRequest* Request, TWebResponse* Response,
                                                 bool& /*Handled*/) {
  TUploadState state;
  const TSiteSettings settings =
      LoadSiteSettingsLogged(*Request, env_, state, [&] { return LoadSiteSettings(Request->Host(), state, files_); });
  if (TakesResumablePath(*Request, settings)) {
    ServeResumable(env_, files_, settings, state, *Request, *Response);
    return;
  }
  if (state.ErrorMessage.empty()) {
    try {
      TRequestBody body(*Request, Request->ContentLength());
      TPendingUpload upload = ProcessUpload(body, settings, state);
      if (!body.Interrupted()) {
        // The page is made before the file gets its name: a template that cannot be read stores nothing.
        std::string page = ComposeSuccessPage(settings, state, files_);
        if (upload.Pending()) upload.Place(state);
        Response->SetContent(std::move(page));
      }
    } catch (const Exception& e) {
      state.ErrorMessage = e.Message();
      LogUploadFailure(*Request, env_, e);
    } catch (const std::bad_alloc&) {
      state.ErrorMessage = EOutOfMemory().Message();
    }
  }
  if (!state.ErrorMessage.empty()) {
    Response->SetContent(
        ComposeErrorPageLogged(*Request, env_, settings, [&] { return ComposeErrorPage(settings, state, files_); }));
  }
}

}  // namespace sitedrop
