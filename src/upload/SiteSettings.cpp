/*
 * Turns one host's section of the settings file into checked settings, and reports what is wrong
 * with it. Loading derives the file's path from the module's, takes the parsed section from the
 * shared file cache, runs the tests in a fixed order and converts Maxsize last. The tests report
 * through a callback, so the same code serves both a silent trial and the real run that fills the
 * state and the problem list. A section that passes everything is recorded in the cache, where a
 * later request can fall back on it while the file is being edited.
 */
#include "upload/SiteSettings.h"

#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "upload/Messages.h"
#include "upload/ReplaceAll.h"
#include "upload/SiteFiles.h"

namespace sitedrop {
namespace {

// A key that must not be empty; an empty one is reported.
std::string Required(const std::string& value, const char* key, const TSettingsFaultSink& onFault) {
  if (value.empty()) onFault(TSettingsFault::KeyEmpty, key, value);
  return value;
}

// A template path must name an existing file, tested as written.
void CheckTemplate(TEnv& env, const char* key, const std::string& path, const TSettingsFaultSink& onFault) {
  if (!path.empty() && !env.FileExists(path)) onFault(TSettingsFault::TemplateMissing, key, path);
}

// Whether values pass every test of the settings step, Maxsize's conversion included.
bool SoundSection(TEnv& env, const TSectionValues& values) {
  bool sound = true;
  // A trial run: the settings made are dropped and the callback only clears the flag, so a failure
  // here leaves no message in the request's state.
  SettingsOfSection(env, values, [&](TSettingsFault, const char*, const std::string&) { sound = false; });
  if (!sound) return false;
  try {
    StrToInt(values.Maxsize);
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

}  // namespace

TSettingsProblem ProblemOf(TSettingsFault fault, const char* key, const std::string& value) {
  return {key, fault == TSettingsFault::KeyEmpty ? "missing or empty" : value + " not found"};
}

TSettingsProblem MaxsizeProblem(const std::string& maxsize) {
  return {"Maxsize", "'" + maxsize + "' is no whole number"};
}

TSiteSettings SettingsOfSection(TEnv& env, const TSectionValues& values, const TSettingsFaultSink& onFault) {
  TSiteSettings settings;
  settings.Extensions = Required(values.Extensions, "Extensions", onFault);
  settings.DirRoot = ReplaceAll(Required(values.DirRoot, "DirRoot", onFault), "/", "\\");
  settings.HttpRoot = ReplaceAll(Required(values.HttpRoot, "HttpRoot", onFault), "\\", "/");
  settings.AllowReplace = Required(values.AllowReplace, "AllowReplace", onFault);
  settings.PageOk = Required(values.PageOk, "PageOk", onFault);
  // An empty PageOk has already been reported as KeyEmpty and is skipped here, so one key never
  // yields two faults.
  CheckTemplate(env, "PageOk", settings.PageOk, onFault);
  settings.PageError = Required(values.PageError, "PageError", onFault);
  CheckTemplate(env, "PageError", settings.PageError, onFault);
  settings.Maxsize = values.Maxsize;
  settings.Durable = values.Durable;
  settings.ResumeDir = ReplaceAll(values.ResumeDir, "/", "\\");
  settings.ResumeHours = values.ResumeHours;
  return settings;
}

std::string SettingsFilePath(const std::string& modulePath, std::string& name) {
  const size_t cut = modulePath.find_last_of("\\:");
  const std::string dir = cut == std::string::npos ? std::string() : modulePath.substr(0, cut + 1);
  const std::string file = cut == std::string::npos ? modulePath : modulePath.substr(cut + 1);
  const size_t dot = file.rfind('.');
  name = (dot == std::string::npos ? file : file.substr(0, dot)) + ".ini";
  return dir + name;
}

TSiteSettings LoadSiteSettings(const std::string& host, TUploadState& state, TSiteFiles& files,
                               TSettingsReport* report) {
  return LoadSiteSettings(host, state, files, files.Env().ModuleFileName(), report);
}

TSiteSettings LoadSiteSettings(const std::string& host, TUploadState& state, TSiteFiles& files,
                               const std::string& modulePath, TSettingsReport* report) {
  TSiteSettings settings;
  std::string name;
  const std::string path = SettingsFilePath(modulePath, name);
  bool changing = false;
  const std::shared_ptr<const TSettingsText> text = files.Settings(path, &changing);
  if (!text) {
    state.Fail(messages::FileNotFound(name), TErrorKind::Settings);
    if (report != nullptr) report->NoFile = true;
    return settings;
  }
  TSectionValues values = text->Section(host);
  // A file written in more than one step reads as broken between the steps: while it is that recent,
  // the last sound version stands in for it. Once it has settled, what it holds is what counts.
  if (changing && !SoundSection(files.Env(), values)) {
    // Without an earlier sound version the values stay as read, and their faults are reported
    // below.
    if (std::optional<TSectionValues> last = files.LastSoundSection(path, host)) values = std::move(*last);
  }
  std::vector<TSettingsProblem> problems;
  // Values taken from an earlier version are tested again too, since a template may have vanished
  // since then.
  settings =
      SettingsOfSection(files.Env(), values, [&](TSettingsFault fault, const char* key, const std::string& value) {
        state.Fail(fault == TSettingsFault::KeyEmpty ? messages::KeyNotFound(key) : messages::FileNotFound(value),
                   TErrorKind::Settings);
        problems.push_back(ProblemOf(fault, key, value));
      });
  // Moves the problems out, so it may run only once per call: either before the rethrow or at the
  // end.
  const auto tell = [&] {
    if (report == nullptr) return;
    report->Sections = text->Sections();
    report->Problems = std::move(problems);
  };
  try {
    settings.MaxSizeKb = StrToInt(settings.Maxsize);
  } catch (const EConvertError&) {
    problems.push_back(MaxsizeProblem(settings.Maxsize));
    tell();
    throw;
  }
  // Relies on the state arriving without a message: one left from before would count as a failure
  // here and keep a sound section from being recorded.
  if (state.ErrorMessage.empty()) {
    files.KeepSoundSection(path, host, text, values);
  } else {
    tell();
  }
  return settings;
}

}  // namespace sitedrop
