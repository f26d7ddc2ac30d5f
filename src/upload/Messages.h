// The upload's own message texts (Latin-1), as the pages show them.
#ifndef SITEDROP_UPLOAD_MESSAGES_H
#define SITEDROP_UPLOAD_MESSAGES_H

#include <string>

#include "upload/UploadTypes.h"

namespace sitedrop::messages {

// "String \"<key>\" not found in ini file !"
std::string KeyNotFound(const std::string& key);
// "File \"<name>\" not found !"
std::string FileNotFound(const std::string& name);
// "Transfert interrompu !": the body ended before its announced length.
extern const char* const kTransferInterrupted;
// "Formulaire mal formé !": the body is not a form of the accepted shape.
extern const char* const kMalformedForm;
// "Ce fichier existe déjà !"
extern const char* const kFileExists;
// "Type de fichier non autorisé ! (<extension>)"; quote, when given, receives where the extension is.
std::string TypeNotAllowed(const std::string& extension, TQuote* quote = nullptr);
// "Taille de fichier (<kb> kb) supérieure à <maxsize> kb !"
std::string SizeTooLarge(long long kilobytes, const std::string& maxsize);

}  // namespace sitedrop::messages

#endif  // SITEDROP_UPLOAD_MESSAGES_H
