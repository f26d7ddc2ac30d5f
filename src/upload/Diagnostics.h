// What the upload tells the server's log when a request fails for a reason that only the site's operator can
// fix: the settings file, the section of the Host value, a template, the file system. The client's answer
// is the same with or without it.
//
// Every text is one line: "sitedrop: ", what failed with the settings file's path (in the system's form),
// then ' (Host "<host>")' with the request's Host value, e.g.
//   sitedrop: no section [127.0.0.1:8081] in /usr/lib/sitedrop/sitedrop.ini (Host "127.0.0.1:8081")
//   sitedrop: [example.org] in /srv/ext/sitedrop.ini: PageOk: /x/ok.html not found (Host "example.org")
// All functions are thread-safe.
#ifndef SITEDROP_UPLOAD_DIAGNOSTICS_H
#define SITEDROP_UPLOAD_DIAGNOSTICS_H

#include <string>

#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "upload/SiteSettings.h"
#include "upload/UploadTypes.h"
#include "web/WebRequest.h"

namespace sitedrop {

// Runs load(report), the settings step of the upload action (LoadSiteSettings for the request's Host value
// into state, its faults into report), and returns its settings. When the step records a message in state
// or throws EConvertError (a Maxsize that is no whole number), the request's log gets SettingsFailureText
// of the report first. Throws what load throws.
template <typename Load>
TSiteSettings LoadSiteSettingsLogged(TWebRequest& request, TEnv& env, const TUploadState& state, Load load);

// For a failure caught in the upload block: a file failure (EFOpenError, as of the success template;
// EFCreateError; EWriteError) goes to the request's log with its class and message. Other failures (the
// client's body, memory) do not.
void LogUploadFailure(TWebRequest& request, TEnv& env, const Exception& failure);

// Runs compose (ComposeErrorPage for settings) and returns the page. When it fails although the settings
// step had found the error template (else that step's text named it already), the request's log gets the
// failure first. Throws what compose throws.
template <typename Compose>
std::string ComposeErrorPageLogged(TWebRequest& request, TEnv& env, const TSiteSettings& settings, Compose compose);

// Why the settings file at settingsPath gives no sound settings for host, as the settings step reported it
// (the file is not read again): no settings file, no section (with SectionHint's hint after it), or every
// problem the step met in the section, joined by "; ".
std::string SettingsFailureText(const TSettingsReport& report, const std::string& host,
                                const std::string& settingsPath);

// The settings file the library reads, in the system's form (beside env's ModuleFileName, named after it).
std::string SettingsPathForLog(TEnv& env);

// What the templates above hand to the log: SettingsFailureText for the request's Host value; the error
// template's failure. Neither throws: a failure while the text is made or handed over is dropped.
void LogSettingsFailure(TWebRequest& request, TEnv& env, const TSettingsReport& report) noexcept;
void LogErrorPageFailure(TWebRequest& request, TEnv& env, const TSiteSettings& settings,
                         const Exception& failure) noexcept;

template <typename Load>
TSiteSettings LoadSiteSettingsLogged(TWebRequest& request, TEnv& env, const TUploadState& state, Load load) {
  TSettingsReport report;
  try {
    TSiteSettings settings = load(report);
    if (!state.ErrorMessage.empty()) LogSettingsFailure(request, env, report);
    return settings;
  } catch (const EConvertError&) {
    LogSettingsFailure(request, env, report);
    throw;
  }
}

template <typename Compose>
std::string ComposeErrorPageLogged(TWebRequest& request, TEnv& env, const TSiteSettings& settings, Compose compose) {
  try {
    return compose();
  } catch (const Exception& e) {
    LogErrorPageFailure(request, env, settings, e);
    throw;
  }
}

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_DIAGNOSTICS_H
