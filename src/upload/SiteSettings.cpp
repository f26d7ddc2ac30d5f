#include "upload/SiteSettings.h"

#include "platform/Convert.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "platform/ModulePath.h"
#include "upload/Messages.h"
#include "upload/ReplaceAll.h"

namespace sitedrop {
namespace {

// Reads a key that must not be empty; an empty one records its message.
std::string ReadRequired(const TIniFile& ini, const std::string& host, const char* key, TUploadState& state) {
  std::string value = ini.ReadString(host, key, "");
  if (value.empty()) state.ErrorMessage = messages::KeyNotFound(key);
  return value;
}

// A template path must name an existing file, tested as written.
void CheckTemplate(const std::string& path, TUploadState& state) {
  if (!path.empty() && !FileExists(path)) state.ErrorMessage = messages::FileNotFound(path);
}

}  // namespace

std::string SettingsFilePath(const std::string& modulePath, std::string& name) {
  const size_t cut = modulePath.find_last_of("\\:");
  const std::string dir = cut == std::string::npos ? std::string() : modulePath.substr(0, cut + 1);
  const std::string file = cut == std::string::npos ? modulePath : modulePath.substr(cut + 1);
  const size_t dot = file.rfind('.');
  name = (dot == std::string::npos ? file : file.substr(0, dot)) + ".ini";
  return dir + name;
}

TSiteSettings LoadSiteSettings(const std::string& host, TUploadState& state) {
  return LoadSiteSettings(host, state, ModuleFileName());
}

TSiteSettings LoadSiteSettings(const std::string& host, TUploadState& state, const std::string& modulePath) {
  TSiteSettings settings;
  std::string name;
  const std::string path = SettingsFilePath(modulePath, name);
  if (!FileExists(path)) {
    state.ErrorMessage = messages::FileNotFound(name);
    return settings;
  }
  const TIniFile ini(path);
  settings.Extensions = ReadRequired(ini, host, "Extensions", state);
  settings.DirRoot = ReplaceAll(ReadRequired(ini, host, "DirRoot", state), "/", "\\");
  settings.HttpRoot = ReplaceAll(ReadRequired(ini, host, "HttpRoot", state), "\\", "/");
  settings.AllowReplace = ReadRequired(ini, host, "AllowReplace", state);
  settings.PageOk = ReadRequired(ini, host, "PageOk", state);
  CheckTemplate(settings.PageOk, state);
  settings.PageError = ReadRequired(ini, host, "PageError", state);
  CheckTemplate(settings.PageError, state);
  settings.Maxsize = ini.ReadString(host, "Maxsize", "1024");
  settings.MaxSizeKb = StrToInt(settings.Maxsize);
  return settings;
}

}  // namespace sitedrop
