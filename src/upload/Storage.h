// The acceptance rules of an upload and the storing of its file.
#ifndef SITEDROP_UPLOAD_STORAGE_H
#define SITEDROP_UPLOAD_STORAGE_H

#include <cstdint>
#include <string>

#include "upload/UploadTypes.h"

namespace sitedrop {

// The extension of a file name: of the dots at positions n-5 to n-2 (n the name's length, counting from
// 1) the one nearest the end, and every byte after it; a name of k bytes or fewer whose first byte is the
// dot is its own extension. "???" when none is found.
std::string ExtensionOf(const std::string& fileName);

// Whether extension is in the comma-separated list, compared whole and without regard to ASCII case.
bool ExtensionAllowed(const std::string& list, const std::string& extension);

// Applies the overwrite and extension rules, makes the target directory (one level) when missing, applies
// the size rule and stores the count bytes at content as DirRoot + TargetDir + FileName. Refusals are
// assigned to state.ErrorMessage:
// - "Ce fichier existe déjà !" when replacing is not allowed and a file stands at the target, also one
//   that appears while the file is written;
// - "Type de fichier non autorisé ! (<ext>)" when the extension is not allowed;
// - "Taille de fichier (<kb> kb) supérieure à <Maxsize> kb !" above MaxSizeKb whole kilobytes.
// The file is written under a temporary name and moved into place once complete: a failure leaves no
// partial file and no changed old file. Throws EFCreateError naming the target path, EWriteError.
void StoreUpload(const uint8_t* content, int32_t count, const TSiteSettings& settings, TUploadState& state);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_STORAGE_H
