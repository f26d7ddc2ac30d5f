/*
 * Each call reads the whole file through the env and passes its text to the shared parsers; a
 * failed read gives def or an empty list.
 */
#include "platform/Env.h"
#include "platform/IniFile.h"

namespace sitedrop {

std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) const {
  std::string text;
  if (!env_->TryReadFile(fileName_, text)) return def;
  return FindIniValue(text, section, ident, def);
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::string text;
  if (!env_->TryReadFile(fileName_, text)) return {};
  return FindIniSections(text);
}

}  // namespace sitedrop
