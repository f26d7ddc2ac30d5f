// The settings of the site a request names.
#ifndef SITEDROP_UPLOAD_SITESETTINGS_H
#define SITEDROP_UPLOAD_SITESETTINGS_H

#include <functional>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "upload/UploadTypes.h"

namespace sitedrop {

class TSiteFiles;
struct TSectionValues;

// A test of the settings step that a section's values fail.
enum class TSettingsFault {
  KeyEmpty,         // a required key is missing or empty
  TemplateMissing,  // PageOk or PageError names no existing file
};

// One problem of a section: the settings key it concerns and what is wrong with it, in English
// ("missing or empty", "/x/ok.html not found").
struct TSettingsProblem {
  std::string Key;
  std::string Text;
};

// The problem a fault of the settings step is: "missing or empty", "<value> not found".
TSettingsProblem ProblemOf(TSettingsFault fault, const char* key, const std::string& value);
// The problem of a Maxsize that is no whole number: "'<maxsize>' is no whole number".
TSettingsProblem MaxsizeProblem(const std::string& maxsize);

// Everything the settings step found wrong, for the log, so that it need not read the file again.
struct TSettingsReport {
  bool NoFile = false;                     // no settings file: nothing else is read
  std::vector<std::string> Sections;       // the file's section names (TSettingsText::Sections)
  std::vector<TSettingsProblem> Problems;  // each failed test in order, a refused Maxsize last
};

// Called with the fault, the key it concerns and the key's value as read.
using TSettingsFaultSink = std::function<void(TSettingsFault fault, const char* key, const std::string& value)>;

// The settings of a section's values, every test of the settings step made in order: each of Extensions,
// DirRoot, HttpRoot, AllowReplace, PageOk and PageError must not be empty, and a non-empty PageOk or
// PageError must name an existing file (asked of env, right after the key). Calls onFault once per failed
// test, in that order. DirRoot and ResumeDir get backslashes for slashes, HttpRoot slashes for
// backslashes; Maxsize, Durable and ResumeHours are copied, and MaxSizeKb stays 0 for the caller to
// convert. Throws what onFault throws and allocation failures. Thread-safe.
TSiteSettings SettingsOfSection(TEnv& env, const TSectionValues& values, const TSettingsFaultSink& onFault);

// The settings file for a module path: the module's directory (up to and including its last backslash or
// colon) and its file name with the extension after the last dot replaced by ".ini" (appended when the
// name has no dot). Sets name to the file name alone.
std::string SettingsFilePath(const std::string& modulePath, std::string& name);

// Reads the section named host of the settings file beside the library (files.Env().ModuleFileName()) into
// a TSiteSettings. Every problem is assigned to state.ErrorMessage, the last one winning:
// - no settings file: "File \"<name>\" not found !" and nothing is read;
// - an empty Extensions, DirRoot, HttpRoot, AllowReplace, PageOk or PageError:
//   "String \"<key>\" not found in ini file !";
// - a PageOk or PageError that names no existing file: "File \"<path>\" not found !".
// DirRoot gets backslashes for slashes, HttpRoot slashes for backslashes. Maxsize defaults to "1024",
// Durable to "yes". Throws EConvertError when Maxsize is no whole number. The file is read through files,
// which reads it again whenever it has changed; the templates' existence is tested on every call.
// A file caught in the middle of an edit (modified less than two seconds ago) whose section fails a test
// is not taken at its word: the section of the last version that passed them all (files.LastSoundSection)
// is read instead, when there is one. A file that stays broken is reported once it has settled.
// When the step fails (a message in state, or EConvertError) and report is given, it receives every fault
// met, with the file's section names. Thread-safe.
TSiteSettings LoadSiteSettings(const std::string& host, TUploadState& state, TSiteFiles& files,
                               TSettingsReport* report = nullptr);

// As above, with the settings file found beside modulePath.
TSiteSettings LoadSiteSettings(const std::string& host, TUploadState& state, TSiteFiles& files,
                               const std::string& modulePath, TSettingsReport* report = nullptr);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_SITESETTINGS_H
