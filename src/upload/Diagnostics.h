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

#include "platform/Exceptions.h"
#include "upload/UploadTypes.h"
#include "web/WebRequest.h"

namespace sitedrop {

// The settings step of the upload action: LoadSiteSettings(request.Host(), state). When it records a
// message or throws, the request's log gets SettingsFailureText first. Returns and throws as
// LoadSiteSettings does.
TSiteSettings LoadSiteSettingsLogged(TWebRequest& request, TUploadState& state);

// For a failure caught in the upload block: a file failure (EFOpenError, as of the success template;
// EFCreateError; EWriteError) goes to the request's log with its class and message. Other failures (the
// client's body, memory) do not.
void LogUploadFailure(TWebRequest& request, const Exception& failure);

// ComposeErrorPage; when it fails although the settings step had found the error template (so that its
// failure was not logged already), the request's log gets the failure first. Returns and throws as
// ComposeErrorPage does.
std::string ComposeErrorPageLogged(TWebRequest& request, const TSiteSettings& settings, const TUploadState& state);

// Why the settings file at settingsPath gives no sound settings for host, read anew: no settings file, no
// section (with SectionHint's hint after it), or every problem ReadSiteSection finds in the section,
// joined by "; ".
std::string SettingsFailureText(const std::string& host, const std::string& settingsPath);

// The settings file the library reads, in the system's form (beside the library, named after it).
std::string SettingsPathForLog();

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_DIAGNOSTICS_H
