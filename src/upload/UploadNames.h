// How the client's names become the upload's names: the form's directory value and the file part's
// filename parameter give TargetDir and FileName, and those give the stored file's paths and its URL.
// Every rule about the names an upload may carry lives here. Pure text functions; thread-safe.
#ifndef SITEDROP_UPLOAD_UPLOADNAMES_H
#define SITEDROP_UPLOAD_UPLOADNAMES_H

#include <string>
#include <string_view>

#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "upload/UploadTypes.h"

namespace sitedrop {

// The directory value as TargetDir: cut at its first zero byte, a backslash appended unless it ends with
// one, then every ".." removed (ReplaceAll), so that no two consecutive dots remain.
std::string NormaliseTargetDir(std::string_view value);

// The bare file name from a file part's header block: the value after the first filename="
// (exactly this case) up to the next double quote or zero byte, less everything up to its last
// backslash, "/" or ":". "." and ".." and a block without such a value give the empty name.
std::string PartFileName(std::string_view header);

// True when text holds a control byte (0x00 to 0x1F, or 0x7F). No file system is asked to make a
// directory or a file whose name holds one; the upload fails as if the creation had failed.
bool HasControlByte(std::string_view text);

// The target directory: DirRoot, then the stored form of TargetDir (ClientNames.h), joined as they are.
TClientPath TargetDirPath(const TSiteSettings& settings, const TUploadState& state);

// The target file: DirRoot, then the stored forms of TargetDir and FileName.
TClientPath TargetFilePath(const TSiteSettings& settings, const TUploadState& state);

// "Impossible de créer le fichier <target>", the target in the system's form, as the env names it; quote,
// when given, receives where the names below DirRoot (target.Tail) are.
std::string CannotCreateTarget(const TClientPath& target, TQuote* quote = nullptr);

// Where a failure caught while storing the upload quotes the client's text: the names below DirRoot when
// it is the EFCreateError of the target file (TargetFilePath), else nowhere.
TQuote TargetQuote(const Exception& failure, const TSiteSettings& settings, const TUploadState& state);

// The stored file's URL: HttpRoot, then the stored forms (ClientNames.h) of TargetDir with its backslashes
// as slashes and of FileName, percent-encoded. Nothing is added between them. So one name has one URL
// whichever encoding the client sent it in; ASCII names are encoded byte for byte.
std::string TargetUrl(const TSiteSettings& settings, const TUploadState& state);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_UPLOADNAMES_H
