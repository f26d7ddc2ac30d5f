#include "upload/Unit1.h"

#include <new>

#include "platform/Exceptions.h"
#include "upload/Diagnostics.h"
#include "upload/JsonAnswer.h"
#include "upload/ResultPages.h"
#include "upload/Resumable.h"
#include "upload/SiteSettings.h"
#include "upload/UploadNames.h"

namespace sitedrop {

namespace {

// The kind of a failure caught in the upload block.
TErrorKind KindOf(const Exception& failure) {
  if (dynamic_cast<const EFCreateError*>(&failure) || dynamic_cast<const EWriteError*>(&failure))
    return TErrorKind::StoreFailed;
  if (dynamic_cast<const EFOpenError*>(&failure)) return TErrorKind::Settings;  // the success template
  return TErrorKind::Failed;
}

}  // namespace

void TWebModule1::WebModule1WebActionItem1Action(TObject* /*Sender*/, TWebRequest* Request, TWebResponse* Response,
                                                 bool& /*Handled*/) {
  const bool json = PrefersJson(Request->ServerVariable("HTTP_ACCEPT"));
  TUploadState state;
  const auto load = [&] {
    return LoadSiteSettingsLogged(*Request, env_, state, [&](TSettingsReport& report) {
      return LoadSiteSettings(Request->Host(), state, files_, &report);
    });
  };
  TSiteSettings settings;
  if (!json) {
    settings = load();
  } else {
    // A program gets its answer without the error template, so a Maxsize that is no number is answered too.
    try {
      settings = load();
    } catch (const EConvertError& e) {
      state.Fail(e.Message(), TErrorKind::Settings);
    }
  }
  if (TakesResumablePath(*Request, settings)) {
    ServeResumable(env_, files_, settings, state, *Request, *Response);
    return;
  }
  if (state.ErrorMessage.empty()) {
    try {
      TFormBody body(*Request, Request->ContentLength());
      TPendingUpload upload = ProcessUpload(body, settings, state);
      if (!body.Interrupted()) {
        // The page is made before the file gets its name: a template that cannot be read stores nothing.
        // A program's answer does not show it, but stores on the same terms.
        std::string page = ComposeSuccessPage(settings, state, files_);
        if (upload.Pending()) upload.Place(state);
        Response->SetContent(std::move(page));
      }
    } catch (const Exception& e) {
      state.Fail(e.Message(), KindOf(e), TargetQuote(e, settings, state));
      LogUploadFailure(*Request, env_, e);
    } catch (const std::bad_alloc&) {
      state.Fail(EOutOfMemory().Message(), TErrorKind::Failed);
    }
  }
  if (json) {
    SetJsonAnswer(*Response, settings, state);
  } else if (!state.ErrorMessage.empty()) {
    Response->SetContent(
        ComposeErrorPageLogged(*Request, env_, settings, [&] { return ComposeErrorPage(settings, state, files_); }));
  }
}

}  // namespace sitedrop
