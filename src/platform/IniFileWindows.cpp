#include <windows.h>

#include <vector>

#include "platform/IniFile.h"
#include "platform/Text.h"

namespace sitedrop {

// The system's own reader. Given a relative name it would look in the Windows directory; the settings
// path is always absolute (it is derived from the module's full path).
std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) const {
  char buffer[kIniValueLimit + 1];
  const DWORD length =
      ::GetPrivateProfileStringA(section.c_str(), ident.c_str(), def.c_str(), buffer, sizeof buffer, fileName_.c_str());
  return std::string(buffer, length);
}

// The system lists the names zero-separated, the list closed by a second zero; a list cut short for want
// of room reports the room less two, so the buffer grows until the answer fits.
std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<char> buffer(4096);
  DWORD length = 0;
  for (;;) {
    length = ::GetPrivateProfileSectionNamesA(buffer.data(), static_cast<DWORD>(buffer.size()), fileName_.c_str());
    if (length + 2 < buffer.size() || buffer.size() >= (64u << 20)) break;
    buffer.resize(buffer.size() * 4);
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < length;) {
    const std::string name(buffer.data() + i);
    i += name.size() + 1;
    bool known = false;
    for (const std::string& other : names) known = known || SameText(other, name);
    if (!known) names.push_back(name);
  }
  return names;
}

}  // namespace sitedrop
