#include <string_view>

#include "upload/Messages.h"
#include "upload/MultipartReader.h"
#include "upload/Storage.h"
#include "upload/Unit1.h"

namespace sitedrop {

void TWebModule1::ProcessUpload(TMemoryStream& BodyStream, const TSiteSettings& settings, TUploadState& state) {
  BodyStream.SetPosition(0);
  const std::string_view body(reinterpret_cast<const char*>(BodyStream.Memory()),
                              static_cast<size_t>(BodyStream.Size()));
  TFormLayout layout;
  const bool complete = ReadFormLayout(body, state, layout);
  if (!layout.FileHeader.empty()) state.FileName = ExtractPartFileName(layout.FileHeader);
  if (!complete) {
    state.ErrorMessage = messages::kMalformedForm;
    return;
  }
  // Written straight from the captured body: the content is never copied.
  StoreUpload(BodyStream.Memory() + layout.ContentStart, layout.ContentSize, settings, state);
}

std::string TWebModule1::ExtractPartFileName(const std::string& header) {
  static const std::string kKey = "filename=\"";
  const size_t key = header.find(kKey);
  if (key == std::string::npos) return std::string();
  const size_t start = key + kKey.size();
  const size_t stop = header.find_first_of(std::string("\"\0", 2), start);
  if (stop == std::string::npos) return std::string();
  const std::string value = header.substr(start, stop - start);
  const size_t cut = value.find_last_of("\\/:");
  std::string name = cut == std::string::npos ? value : value.substr(cut + 1);
  if (name == "." || name == "..") name.clear();
  return name;
}

}  // namespace sitedrop
