/*
 * Turns the names a client sends into the names an upload is stored under, and derives paths, a
 * URL and failure texts from them. The parsing functions work on raw request text; the later ones
 * read TargetDir and FileName from the upload state on each call and keep nothing between calls.
 */
#include "upload/UploadNames.h"

#include "upload/ClientNames.h"
#include "upload/Messages.h"
#include "upload/ReplaceAll.h"

namespace sitedrop {

std::string NormaliseTargetDir(std::string_view value) {
  std::string dir(value.substr(0, value.find('\0')));
  // Appended before the dots go, so the result still ends with a backslash: ".." becomes "..\",
  // then "\".
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  return ReplaceAll(dir, "..", "");
}

std::string PartFileName(std::string_view header) {
  static constexpr std::string_view kKey = "filename=\"";
  const size_t key = header.find(kKey);
  if (key == std::string_view::npos) return std::string();
  const size_t start = key + kKey.size();
  // The explicit length 2 keeps the zero byte in the searched set; a plain literal would end
  // before it.
  const size_t stop = header.find_first_of(std::string_view("\"\0", 2), start);
  if (stop == std::string_view::npos) return std::string();
  const std::string_view value = header.substr(start, stop - start);
  const size_t cut = value.find_last_of("\\/:");
  std::string name(cut == std::string_view::npos ? value : value.substr(cut + 1));
  if (name == "." || name == "..") name.clear();
  return name;
}

bool HasControlByte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

TClientPath TargetDirPath(const TSiteSettings& settings, const TUploadState& state) {
  return TClientPath{settings.DirRoot, StoredName(state.TargetDir)};
}

TClientPath TargetFilePath(const TSiteSettings& settings, const TUploadState& state) {
  return TClientPath{settings.DirRoot, StoredTail(state)};
}

std::string CannotCreateTarget(const TClientPath& target, TQuote* quote) {
  const std::string tail = SystemPath(target.Tail);
  std::string message = messages::CannotCreateFile(SystemPath(target.Root) + tail);
  // Counted back from the end, as the path closes the message: 40 bytes with a 10-byte tail give
  // At 30.
  if (quote != nullptr) *quote = TQuote{message.size() - tail.size(), tail.size()};
  return message;
}

TQuote TargetQuote(const Exception& failure, const TSiteSettings& settings, const TUploadState& state) {
  if (dynamic_cast<const EFCreateError*>(&failure) == nullptr) return {};
  TQuote quote;
  // The exception's type does not tell which file failed, so the message is rebuilt and compared
  // whole.
  return failure.Message() == CannotCreateTarget(TargetFilePath(settings, state), &quote) ? quote : TQuote{};
}

std::string TargetUrl(const TSiteSettings& settings, const TUploadState& state) {
  return settings.HttpRoot + StoredUrlPath(state);
}

}  // namespace sitedrop
