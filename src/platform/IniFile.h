// The INI reader: string values of an operating-system style INI file.
//
// Format:
// - A section starts at a line whose first non-blank byte is "["; its name runs to the line's last "]", so
//   that it may hold brackets itself (an IPv6 host such as [::1]:8080), and is trimmed of blanks (spaces
//   and tabs). Anything after that "]" is ignored.
// - Within a section, a line "name=value" holds a key. Blanks around the name and around the value are
//   trimmed; the name ends at the first "=". A line without "=" is ignored.
// - A line whose first non-blank byte is ";" is a comment. Lines end at CR LF, LF or CR.
// - Section and key names are matched without regard to ASCII letter case (SameText, Text.h).
// - When a section name occurs more than once only the first such section is read, and within it the first
//   line of a key wins.
// - A value enclosed as a whole in a pair of single or double quotation marks loses them.
// - A value is cut to its first 2047 bytes, as a 2048-byte buffer holding its zero byte would deliver it.
// - A missing file, section or key yields the default; a key present with nothing after "=" yields the
//   empty text, not the default.
//
// Windows reads through GetPrivateProfileStringA and so follows the system's own rules, which these mirror.
//
// A TIniFile holds its path and the env it reads through (on POSIX env.TryReadFile; Windows asks the
// system's reader, which opens the file itself); the file is read anew by every ReadString. Instances are
// immutable and may be shared between threads as far as their env may.
#ifndef SITEDROP_PLATFORM_INIFILE_H
#define SITEDROP_PLATFORM_INIFILE_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/Env.h"

namespace sitedrop {

// The longest value ReadString delivers.
inline constexpr size_t kIniValueLimit = 2047;

class TIniFile {
 public:
  // fileName is the settings file's path in the system's own form (see Env.h). env must outlive it.
  TIniFile(TEnv& env, std::string fileName) : env_(&env), fileName_(std::move(fileName)) {}

  // The value of key ident in section, or def when the file, the section or the key is missing.
  // Never throws for a missing or unreadable file.
  std::string ReadString(const std::string& section, const std::string& ident, const std::string& def) const;

  // The names of the file's sections in their order, as the reader sees them (trimmed), each once: of
  // names that differ only in letter case the first is kept. Empty for a missing or unreadable file.
  std::vector<std::string> ReadSections() const;

  const std::string& FileName() const { return fileName_; }

 private:
  TEnv* env_;
  std::string fileName_;
};

// The parsing rules above applied to the text of a file: the value of ident in section, or def.
std::string FindIniValue(std::string_view text, std::string_view section, std::string_view ident,
                         const std::string& def);

// The section names of a file's text, by the rules above (see TIniFile::ReadSections).
std::vector<std::string> FindIniSections(std::string_view text);

// The key names of the section named section (the first of that name) in a file's text, in their order
// and trimmed, each once: of names that differ only in letter case the first is kept.
std::vector<std::string> FindIniKeys(std::string_view text, std::string_view section);

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_INIFILE_H
