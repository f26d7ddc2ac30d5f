#include "upload/Storage.h"

#include "platform/FileSystem.h"
#include "upload/Messages.h"

namespace sitedrop {
namespace {

std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool ReplaceAllowed(const TSiteSettings& settings) {
  std::string value = settings.AllowReplace;
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "yes";
}

}  // namespace

std::string ExtensionOf(const std::string& fileName) {
  const long long n = static_cast<long long>(fileName.size());
  std::string extension = "???";
  if (n == 0) return extension;
  for (long long k = 5; k >= 2; --k) {
    const long long position = n - k;  // counts from 1
    if (position < 1) {
      if (fileName[0] == '.') extension = fileName;
    } else if (fileName[static_cast<size_t>(position - 1)] == '.') {
      extension = fileName.substr(static_cast<size_t>(position));
    }
  }
  return extension;
}

bool ExtensionAllowed(const std::string& list, const std::string& extension) {
  return UpperCase("," + list + ",").find(UpperCase("," + extension + ",")) != std::string::npos;
}

void StoreUpload(const uint8_t* content, int32_t count, const TSiteSettings& settings, TUploadState& state) {
  const std::string dir = settings.DirRoot + state.TargetDir;
  const std::string target = dir + state.FileName;
  const bool replace = ReplaceAllowed(settings);
  if (!replace && FileExists(target)) state.ErrorMessage = messages::kFileExists;
  if (settings.Extensions != "*") {
    const std::string extension = ExtensionOf(state.FileName);
    if (!ExtensionAllowed(settings.Extensions, extension)) state.ErrorMessage = messages::TypeNotAllowed(extension);
  }
  if (!state.ErrorMessage.empty()) return;

  if (!DirectoryExists(dir)) CreateDir(dir);  // one level; a failure shows when the file is created

  const int32_t kilobytes = count / 1024;
  if (kilobytes > settings.MaxSizeKb) {
    state.ErrorMessage = messages::SizeTooLarge(kilobytes, settings.Maxsize);
    return;
  }
  TStagedFile file(dir, target);
  file.Write(content, static_cast<size_t>(count));
  if (file.Place(replace) == TStagedFile::TPlaceResult::TargetExists) state.ErrorMessage = messages::kFileExists;
}

}  // namespace sitedrop
