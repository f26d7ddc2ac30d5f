#include "upload/SiteSettings.h"

#include "platform/Convert.h"
#include "upload/Messages.h"
#include "upload/ReplaceAll.h"
#include "upload/SiteFiles.h"

namespace sitedrop {
namespace {

// A key that must not be empty; an empty one records its message.
std::string Required(const std::string& value, const char* key, TUploadState& state) {
  if (value.empty()) state.ErrorMessage = messages::KeyNotFound(key);
  return value;
}

// A template path must name an existing file, tested as written.
void CheckTemplate(TEnv& env, const std::string& path, TUploadState& state) {
  if (!path.empty() && !env.FileExists(path)) state.ErrorMessage = messages::FileNotFound(path);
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

TSiteSettings LoadSiteSettings(const std::string& host, TUploadState& state, TSiteFiles& files) {
  return LoadSiteSettings(host, state, files, files.Env().ModuleFileName());
}

TSiteSettings LoadSiteSettings(const std::string& host, TUploadState& state, TSiteFiles& files,
                               const std::string& modulePath) {
  TSiteSettings settings;
  std::string name;
  const std::string path = SettingsFilePath(modulePath, name);
  const std::shared_ptr<const TSettingsText> text = files.Settings(path);
  if (!text) {
    state.ErrorMessage = messages::FileNotFound(name);
    return settings;
  }
  const TSectionValues values = text->Section(host);
  settings.Extensions = Required(values.Extensions, "Extensions", state);
  settings.DirRoot = ReplaceAll(Required(values.DirRoot, "DirRoot", state), "/", "\\");
  settings.HttpRoot = ReplaceAll(Required(values.HttpRoot, "HttpRoot", state), "\\", "/");
  settings.AllowReplace = Required(values.AllowReplace, "AllowReplace", state);
  settings.PageOk = Required(values.PageOk, "PageOk", state);
  CheckTemplate(files.Env(), settings.PageOk, state);
  settings.PageError = Required(values.PageError, "PageError", state);
  CheckTemplate(files.Env(), settings.PageError, state);
  settings.Maxsize = values.Maxsize;
  settings.MaxSizeKb = StrToInt(settings.Maxsize);
  settings.Durable = values.Durable;
  return settings;
}

}  // namespace sitedrop
