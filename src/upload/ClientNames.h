// The characters of the names a client chooses: the form's directory value and the file name.
//
// A client sends a name as bytes, in whatever encoding its page or its library used: UTF-8 from every page
// served as UTF-8 and from every upload made by script (FormData, curl, fetch), the page's legacy code page
// (windows-1252 for a Latin-1 page) otherwise. One rule decides a name's characters, each name taken as a
// whole: valid UTF-8 is UTF-8; anything else is the system's ANSI code page on Windows and windows-1252 on
// POSIX (CodePages.h). A name's stored form is those characters in UTF-8, so that one name is one file
// and one URL whichever encoding the client used.
//
// A name that is valid UTF-8 is put in Unicode normalisation form C as soon as the form reader has it
// (ComposedName), so that "é" sent decomposed (as macOS sends it) and composed are one name for every
// rule, the file system and the URL. Other names keep their bytes until StoredName reads them.
//
// The acceptance rules (the extension, the size) read the names so composed, otherwise as received; only
// the file system, the URL and the pages see the stored form.
//
// Pure functions; thread-safe.
#ifndef SITEDROP_UPLOAD_CLIENTNAMES_H
#define SITEDROP_UPLOAD_CLIENTNAMES_H

#include <string>
#include <string_view>

#include "upload/UploadTypes.h"

namespace sitedrop {

// A client-chosen name as the form reader records it: in normalisation form C (NfcOfUtf8) when it is
// valid UTF-8, else its bytes as received.
std::string ComposedName(const std::string& clientName);

// The stored form of a client-chosen name: the name in normalisation form C when it is valid UTF-8
// (ASCII, which is unchanged, included), else its bytes read in the ANSI code page (windows-1252 on
// POSIX), in UTF-8.
std::string StoredName(const std::string& clientName);

// The path below DirRoot that the upload uses: the stored forms of TargetDir and FileName, joined.
std::string StoredTail(const TUploadState& state);

// The URL path of the stored file below HttpRoot: the stored forms of TargetDir (backslashes as slashes)
// and of FileName, percent-encoded. For ASCII names exactly the bytes of the names, encoded.
std::string StoredUrlPath(const TUploadState& state);

// Client text as a page shows it: HTML-escaped like any text (& < > " '), and each well-formed UTF-8
// sequence of two bytes or more as a numeric character reference (é as &#233;), so that it reads right in
// a Latin-1 page. Every other byte stays as it is.
std::string ClientTextInPage(std::string_view text);

// An error message as the error page shows it: HTML-escaped, and the client text it quotes (quote, as its
// composer gave it: the extension of "Type de fichier non autorisé ! (...)", the names below DirRoot in
// "Impossible de créer le fichier <path>") shown by ClientTextInPage. The message's own words and the
// settings' text keep their bytes, so their Latin-1 letters are never taken for UTF-8.
std::string ErrorMessageInPage(std::string_view message, TQuote quote);

// An error message in UTF-8, as an answer for a program gives it: the client text it quotes (as above) in
// its stored form (StoredName), the rest, which is Latin-1 but for settings paths that may be written in
// UTF-8, with each well-formed UTF-8 sequence kept and every other byte read as windows-1252.
std::string ErrorMessageInUtf8(std::string_view message, TQuote quote);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_CLIENTNAMES_H
