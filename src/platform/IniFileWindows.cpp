#include <windows.h>

#include "platform/IniFile.h"

namespace sitedrop {

// The system's own reader. Given a relative name it would look in the Windows directory; the settings
// path is always absolute (it is derived from the module's full path).
std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) const {
  char buffer[kIniValueLimit + 1];
  const DWORD length =
      ::GetPrivateProfileStringA(section.c_str(), ident.c_str(), def.c_str(), buffer, sizeof buffer, fileName_.c_str());
  return std::string(buffer, length);
}

}  // namespace sitedrop
