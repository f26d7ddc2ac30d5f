#include "platform/Exceptions.h"

namespace sitedrop {

// Latin-1 bytes are written as escapes; a string is split where the next letter would extend the escape.
namespace messages {
const char* const kOutOfMemory = "M\xE9moire insuffisante";
const char* const kStreamExpand = "Plus de m\xE9moire lors de l'expansion du flux m\xE9moire";
const char* const kWriteError =
    "Erreur d'\xE9"
    "criture dans le flux";

std::string InvalidInteger(const std::string& text) {
  return "'" + text + "' n'est pas une valeur enti\xE8re correcte";
}

std::string CannotOpenFile(const std::string& path) { return "Impossible d'ouvrir le fichier " + path; }

std::string CannotCreateFile(const std::string& path) {
  return "Impossible de cr\xE9"
         "er le fichier " +
         path;
}
}  // namespace messages

EOutOfMemory::EOutOfMemory() : Exception(messages::kOutOfMemory) {}

}  // namespace sitedrop
