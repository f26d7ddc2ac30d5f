#include "upload/Unit1.h"

#include <new>

#include "platform/Exceptions.h"
#include "upload/Diagnostics.h"
#include "upload/Messages.h"
#include "upload/ResultPages.h"
#include "upload/SiteSettings.h"

namespace sitedrop {
namespace {

// Copies the whole body into BodyStream: the held bytes, then client reads straight into the stream's
// own storage, each asking for all that is still missing. Returns false when the client stopped short.
bool CaptureBody(TWebRequest& request, int32_t contentLength, TMemoryStream& BodyStream) {
  const std::span<const uint8_t> held = request.HeldBody();
  const int64_t heldCount = static_cast<int64_t>(held.size());
  if (heldCount > INT32_MAX) throw EStreamError(messages::kStreamExpand);
  BodyStream.Write(held.data(), static_cast<int32_t>(heldCount));
  if (contentLength <= heldCount) return true;
  const int32_t remainder = static_cast<int32_t>(contentLength - heldCount);
  BodyStream.SetSize(contentLength);
  int32_t read = 0;
  while (read < remainder) {
    const int32_t n = request.ReadClient(BodyStream.Memory() + heldCount + read, remainder - read);
    if (n <= 0 || n > remainder - read) return false;
    read += n;
  }
  return true;
}

}  // namespace

void TWebModule1::WebModule1WebActionItem1Action(TObject* /*Sender*/, TWebRequest* Request, TWebResponse* Response,
                                                 bool& /*Handled*/) {
  TUploadState state;
  const TSiteSettings settings =
      LoadSiteSettingsLogged(*Request, state, [&] { return LoadSiteSettings(Request->Host(), state); });
  if (state.ErrorMessage.empty()) {
    try {
      const int32_t contentLength = Request->ContentLength();
      TMemoryStream BodyStream;
      if (!CaptureBody(*Request, contentLength, BodyStream)) {
        state.ErrorMessage = messages::kTransferInterrupted;
      } else {
        ProcessUpload(BodyStream, settings, state);
        Response->SetContent(ComposeSuccessPage(settings, state));
      }
    } catch (const Exception& e) {
      state.ErrorMessage = e.Message();
      LogUploadFailure(*Request, e);
    } catch (const std::bad_alloc&) {
      state.ErrorMessage = EOutOfMemory().Message();
    }
  }
  if (!state.ErrorMessage.empty())
    Response->SetContent(ComposeErrorPageLogged(*Request, settings, [&] { return ComposeErrorPage(settings, state); }));
}

}  // namespace sitedrop
