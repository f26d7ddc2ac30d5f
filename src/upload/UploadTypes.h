// The values of one upload request. Each belongs to one call of the upload action and to its thread.
#ifndef SITEDROP_UPLOAD_UPLOADTYPES_H
#define SITEDROP_UPLOAD_UPLOADTYPES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace sitedrop {

// What kind of failure ErrorMessage reports, assigned beside it, so that an answer for a program can say
// it without reading the text.
enum class TErrorKind {
  None,           // no failure (ErrorMessage empty)
  Settings,       // the settings file, the host's section, a key, a template, Maxsize
  MalformedForm,  // "Formulaire mal formé !"
  Interrupted,    // "Transfert interrompu !"
  Exists,         // "Ce fichier existe déjà !"
  Extension,      // "Type de fichier non autorisé ! (...)"
  Size,           // "Taille de fichier (...) supérieure à ... kb !"
  StoreFailed,    // the file or its directory could not be created or written
  Failed,         // any other failure caught in the upload block (memory, for one)
};

// Where a message quotes the client's own text (an extension, the names below DirRoot of a path): its
// bytes At to At + Size. Size 0: it quotes none.
struct TQuote {
  size_t At = 0;
  size_t Size = 0;
};

struct TUploadState {
  // Empty while no error has been met; each failing check assigns its message over the earlier one (Fail).
  std::string ErrorMessage;
  // The kind of the failure in ErrorMessage; None while it is empty.
  TErrorKind ErrorKind = TErrorKind::None;
  // The client's text in ErrorMessage, given by whoever composed the message, so that a page or an answer
  // can show it apart from the system's own words.
  TQuote ErrorQuote;
  // The form's directory value, normalised: ends with a backslash, never holds two consecutive dots.
  std::string TargetDir;
  // The bare name of the uploaded file; possibly empty.
  std::string FileName;

  // Records a failure over any earlier one: its message, its kind and the client's text it quotes.
  void Fail(std::string message, TErrorKind kind, TQuote quote = {}) {
    ErrorMessage = std::move(message);
    ErrorKind = kind;
    ErrorQuote = quote;
  }
};

// The settings of the request's host, one field per settings key. Empty until LoadSiteSettings fills it.
struct TSiteSettings {
  std::string Extensions;
  std::string DirRoot;   // slashes turned into backslashes
  std::string HttpRoot;  // backslashes turned into slashes
  std::string AllowReplace;
  std::string PageOk;
  std::string PageError;
  std::string Maxsize;  // the text as read
  int32_t MaxSizeKb = 0;
  // "no" (any letter case) lets a stored file skip the flushes that make it survive a power cut.
  std::string Durable;
  // The folder of unfinished resumable uploads, slashes turned into backslashes; empty: none taken.
  std::string ResumeDir;
  std::string ResumeHours;  // the text as read: how long an unfinished upload is kept
};

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_UPLOADTYPES_H
