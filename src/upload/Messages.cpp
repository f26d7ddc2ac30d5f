#include "upload/Messages.h"

namespace sitedrop::messages {

// Latin-1 bytes are written as escapes; a string is split where the next letter would extend the escape.
std::string KeyNotFound(const std::string& key) { return "String \"" + key + "\" not found in ini file !"; }

std::string FileNotFound(const std::string& name) { return "File \"" + name + "\" not found !"; }

const char* const kTransferInterrupted = "Transfert interrompu !";
const char* const kMalformedForm = "Formulaire mal form\xE9 !";
const char* const kFileExists = "Ce fichier existe d\xE9j\xE0 !";

std::string TypeNotAllowed(const std::string& extension, TQuote* quote) {
  const std::string head = "Type de fichier non autoris\xE9 ! (";
  if (quote != nullptr) *quote = TQuote{head.size(), extension.size()};
  return head + extension + ")";
}

std::string SizeTooLarge(long long kilobytes, const std::string& maxsize) {
  return "Taille de fichier (" + std::to_string(kilobytes) + " kb) sup\xE9rieure \xE0 " + maxsize + " kb !";
}

}  // namespace sitedrop::messages
