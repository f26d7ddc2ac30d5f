/*
 * Feeds a form's body piece by piece through the reader into the store, then finishes the upload;
 * the stream overload also places the file, a step the body-reader overload leaves to its caller.
 */
#include "upload/FormReader.h"
#include "upload/Messages.h"
#include "upload/Storage.h"
#include "upload/Unit1.h"
#include "upload/UploadNames.h"

namespace sitedrop {

TPendingUpload TWebModule1::ProcessUpload(TBodyReader& BodyStream, const TSiteSettings& settings, TUploadState& state) {
  TUploadStore store(env_, settings, state);
  TFormReader reader(state, store);
  for (std::span<const uint8_t> piece = BodyStream.Next(); !piece.empty(); piece = BodyStream.Next()) {
    reader.Feed(piece);
  }
  // The loop ends on an empty piece even when the transfer broke off, so this check must come
  // before Finish, or a cut body would be finished as a whole one.
  if (BodyStream.Interrupted()) {
    state.Fail(messages::kTransferInterrupted, TErrorKind::Interrupted);
    return {};
  }
  return store.Finish(reader.Complete());
}

void TWebModule1::ProcessUpload(TMemoryStream& BodyStream, const TSiteSettings& settings, TUploadState& state) {
  TMemoryBody body({BodyStream.Memory(), static_cast<size_t>(BodyStream.Size())});
  TPendingUpload upload = ProcessUpload(body, settings, state);
  if (upload.Pending()) upload.Place(state);
}

std::string TWebModule1::ExtractPartFileName(const std::string& header) { return PartFileName(header); }

}  // namespace sitedrop
