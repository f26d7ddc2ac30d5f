// Resumable uploads: the tus 1.0.0 protocol (core, and the extensions creation, creation-with-upload,
// termination, expiration and checksum) beside the form, under the same site rules.
//
// A site takes them when its section names a ResumeDir, the folder of its unfinished uploads
// (ResumeStore.h): then every request that carries Tus-Resumable, and every OPTIONS request, is answered
// here, and every other request still goes to the form. A site without ResumeDir never comes here.
//
// The answers (every one but OPTIONS's carries "Tus-Resumable: 1.0.0"):
//   OPTIONS   204, Tus-Version, Tus-Extension, Tus-Max-Size (the largest size Maxsize admits),
//             Tus-Checksum-Algorithm
//   POST      creation: Upload-Length (no deferred length), Upload-Metadata with "filename" and "dir" in
//             base64 (UTF-8). The site's rules are applied as the form applies them; a refusal is 413
//             (size) or 403 (any other rule), with the site's error page. Else 201, Location (the
//             request's URL, "/", the id), Upload-Expires; with a body (creation-with-upload,
//             Content-Type application/offset+octet-stream) also Upload-Offset, as after a PATCH.
//   HEAD      200, Upload-Offset, Upload-Length, Upload-Metadata, Upload-Expires, Cache-Control: no-store
//   PATCH     Content-Type application/offset+octet-stream (else 415), Upload-Offset equal to the upload's
//             (else 409), optionally Upload-Checksum "sha1|sha256 <base64>" (460 on a mismatch, the chunk
//             dropped; 400 for another algorithm); 204 with the new Upload-Offset and Upload-Expires.
//   DELETE    termination: 204, every file of the upload removed.
//   GET       with X-Sitedrop-Url (the URL that the last answer of an upload named): 200 with the site's
//             success page for that file, as the form's answer would be, so that a page can show it; only
//             for a URL that TargetUrl gives for names that pass the form's rules for names (below
//             HttpRoot, no "..", no control byte, an allowed extension) and a file that is there, else 404.
//             %TARGET% is composed anew from the decoded names. Without the header, 405.
// An id that names no upload answers 404, one whose time is over 410, an upload that another request
// is writing 423, another Tus-Resumable 412 with Tus-Version, a malformed header 400, a body longer than
// what the upload lacks 413, another method 405.
//
// The request that brings the last byte places the file exactly as a form upload is placed (flushed,
// atomic, no file replaced when AllowReplace is not yes, tested again at the placement) and names the
// stored file's URL in "X-Sitedrop-Url"; when the placement is refused the answer is 403 with the error
// page, and the upload is gone either way.
#ifndef SITEDROP_UPLOAD_RESUMABLE_H
#define SITEDROP_UPLOAD_RESUMABLE_H

#include <string>

#include "platform/Env.h"
#include "upload/SiteFiles.h"
#include "upload/UploadTypes.h"
#include "web/WebRequest.h"

namespace sitedrop {

// Whether the request is answered by ServeResumable: the settings name a ResumeDir, and the request
// carries a Tus-Resumable header or its method is OPTIONS.
bool TakesResumablePath(const TWebRequest& request, const TSiteSettings& settings);

// Answers the request as the protocol says (above) into response, with the settings that
// LoadSiteSettings gave (state holds its message, if any: the answer is then 500 with the error page).
// Failures of the files (EFCreateError, EWriteError, a template's EFOpenError) answer 500 with the error
// page and go to the request's log. Throws EConvertError when ResumeHours is no whole number, and what
// composing the error page throws.
void ServeResumable(TEnv& env, TSiteFiles& files, const TSiteSettings& settings, TUploadState& state,
                    TWebRequest& request, TWebResponse& response);

// Decodes standard base64 (padding optional). False for anything else.
bool DecodeBase64(const std::string& text, std::string& bytes);

// The Unix time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(int64_t unixTime);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_RESUMABLE_H
