/*
 * Builds one-line log texts for failed settings, uploads and error pages, and hands them to the
 * request's log. The three Log functions pass a lambda to LogQuietly, which runs it at once, so
 * the settings path and host are looked up only when there is something to report.
 * SettingsFailureText works from the report alone, while the other two texts name the exception's
 * class and message.
 */
#include "upload/Diagnostics.h"

#include <vector>

#include "upload/SettingsCheck.h"
#include "upload/SiteSettings.h"  // SettingsFilePath

namespace sitedrop {
namespace {

std::string HostTail(const std::string& host) { return " (Host \"" + host + "\")"; }

// "sitedrop: [<section>] in <settings path>: ", the start of a text about one site's settings.
std::string SitePrefix(const std::string& section, const std::string& settingsPath) {
  return "sitedrop: [" + section + "] in " + settingsPath + ": ";
}

// Logging never changes the answer: a failure while the text is made or handed over is dropped. An empty
// text is not handed over.
template <typename F>
void LogQuietly(TWebRequest& request, F makeText) noexcept {
  // Making the text is inside the try as well as appending it: an exception leaving this noexcept
  // function would end the process.
  try {
    const std::string text = makeText();
    if (!text.empty()) request.AppendToLog(text);
  } catch (...) {
  }
}

}  // namespace

std::string SettingsPathForLog(TEnv& env) {
  std::string name;
  return SystemPath(SettingsFilePath(env.ModuleFileName(), name));
}

std::string SettingsFailureText(const TSettingsReport& report, const std::string& host,
                                const std::string& settingsPath) {
  // The cases run from the outside in: no file, then no section, then the problems within the
  // section.
  if (report.NoFile) return "sitedrop: no settings file " + settingsPath + HostTail(host);
  const std::vector<std::string>& sections = report.Sections;
  const auto section = FindSiteSection(sections, host);
  if (!section) {
    std::string text = "sitedrop: no section [" + host + "] in " + settingsPath + HostTail(host);
    const std::string hint = SectionHint(sections, host);
    if (!hint.empty()) text += "; " + hint;
    return text;
  }
  std::string list;
  for (const TSettingsProblem& problem : report.Problems) {
    if (!list.empty()) list += "; ";
    list += problem.Key + ": " + problem.Text;
  }
  // The step passed the section, yet failed (never the case today).
  if (list.empty()) list = "no problem found on a second reading";
  // The prefix shows the section name as the report lists it, while HostTail shows the Host value
  // as passed in.
  return SitePrefix(sections[*section], settingsPath) + list + HostTail(host);
}

void LogSettingsFailure(TWebRequest& request, TEnv& env, const TSettingsReport& report) noexcept {
  LogQuietly(request, [&] { return SettingsFailureText(report, request.Host(), SettingsPathForLog(env)); });
}

void LogUploadFailure(TWebRequest& request, TEnv& env, const Exception& failure) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so a failure of
  // none of these three classes, or of one derived from them, returns unlogged.
  if (!dynamic_cast<const EFOpenError*>(&failure) && !dynamic_cast<const EFCreateError*>(&failure) &&
      !dynamic_cast<const EWriteError*>(&failure))
    return;
  LogQuietly(request, [&] {
    const std::string host = request.Host();
    return SitePrefix(host, SettingsPathForLog(env)) + failure.ClassName() + ": " + failure.Message() + HostTail(host);
  });
}

void LogErrorPageFailure(TWebRequest& request, TEnv& env, const TSiteSettings& settings,
                         const Exception& failure) noexcept {
  LogQuietly(request, [&] {
    // The empty text makes LogQuietly skip the log when the template does not exist. As the test
    // runs inside the lambda, an exception from it is dropped too.
    if (!env.FileExists(settings.PageError)) return std::string();
    const std::string host = request.Host();
    return SitePrefix(host, SettingsPathForLog(env)) + "PageError: " + failure.ClassName() + ": " + failure.Message() +
           HostTail(host);
  });
}

}  // namespace sitedrop
