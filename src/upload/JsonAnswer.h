// The answer for programs: a request that prefers application/json gets what became of its upload as a
// JSON object in UTF-8 with a status code, instead of the HTML page.
//
//   201 {"status":"stored","url":"/files/photos/cat.jpg"}            (and Location: the same URL)
//   409 {"status":"exists","message":"Ce fichier existe déjà !"}
//   415 {"status":"extension","message":"Type de fichier non autorisé ! (exe)"}
//   413 {"status":"size","message":"Taille de fichier (2048 kb) supérieure à 1024 kb !"}
//   400 {"status":"malformed","message":"Formulaire mal formé !"}
//   400 {"status":"interrupted","message":"Transfert interrompu !"}
//   500 {"status":"storage","message":"Impossible de créer le fichier ..."}
//   500 {"status":"settings","message":"String \"DirRoot\" not found in ini file !"}
//   500 {"status":"failed","message":"Mémoire insuffisante"}
//
// Pure functions; thread-safe.
#ifndef SITEDROP_UPLOAD_JSONANSWER_H
#define SITEDROP_UPLOAD_JSONANSWER_H

#include <string>
#include <string_view>

#include "upload/UploadTypes.h"
#include "web/WebRequest.h"

namespace sitedrop {

// Whether an Accept header value prefers application/json to text/html. Each type takes the quality
// (q, 1 when absent) of the most specific media range that matches it (type/subtype, then type/*, then
// */*; names compared without regard to ASCII case, parameters other than q ignored), 0 when none does.
// JSON is preferred when its quality is above 0 and either above HTML's, or equal to it while JSON's
// range is the more specific one: "application/json" and "application/json, */*" prefer it; "*/*",
// "application/json, text/html" and a browser's "text/html,...,*/*;q=0.8" do not. An empty or
// unreadable value prefers nothing.
bool PrefersJson(std::string_view accept);

// text as a JSON string, quotes included: " and \ escaped, control bytes as \u00XX, every other byte as
// it is (text must be UTF-8 for the result to be).
std::string JsonString(std::string_view text);

// The status code, reason phrase and JSON "status" value for what became of an upload: stored when
// neither ErrorMessage nor ErrorKind is set, else the status of ErrorKind (a message without a kind
// counts as Failed).
struct TJsonStatus {
  int Code;
  const char* Reason;
  const char* Status;
};
TJsonStatus JsonStatusOf(const TUploadState& state);

// Sets response to the JSON answer for the upload described by settings and state: its status, the
// content type "application/json; charset=utf-8", the object as content, and for a stored file the
// header Location with its URL (TargetUrl). The message is ErrorMessageInUtf8 of ErrorMessage.
void SetJsonAnswer(TWebResponse& response, const TSiteSettings& settings, const TUploadState& state);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_JSONANSWER_H
