/*
 * Checks the INI rules along two paths: FindIniValue searches text held in memory, while TIniFile
 * reads a file on disk through the default env. Tables of small texts drive both, and the default
 * "DEF" tells an absent key from one that is present but empty. The TIniFile tests keep one reader
 * object while the file under it is rewritten, so they depend on every read seeing the current
 * contents.
 */
#include <gtest/gtest.h>

#include "platform/IniFile.h"
#include "support/TempDir.h"

namespace sitedrop {
namespace {

// One lookup: the key sought in the section of the text, and the value it must give. The text is a
// C string, so a case cannot hold a zero byte.
struct TIniCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  std::string expected;
};

// Absent and empty differ here: "k=" gives "", while a missing key gives "DEF". Sections of the
// same name are not merged: j=3 stands in the second [s], so looking up j stops at the first one
// and gives "DEF".
TEST(IniFile, FollowsTheSystemReadersRules) {
  const std::string longValue(3000, 'v');
  const TIniCase cases[] = {
      {"plain value", "[s]\nk=v\n", "s", "k", "v"},
      {"missing key gives default", "[s]\nother=v\n", "s", "k", "DEF"},
      {"missing section gives default", "[t]\nk=v\n", "s", "k", "DEF"},
      {"present but empty is empty", "[s]\nk=\n", "s", "k", ""},
      {"blank value is empty", "[s]\nk=   \n", "s", "k", ""},
      {"section name case folded", "[LocalHost:8080]\nk=v\n", "localhost:8080", "k", "v"},
      {"key name case folded", "[s]\nDIRROOT=v\n", "s", "DirRoot", "v"},
      {"blanks around names and value trimmed", "  [ s ]  \n\t k \t=  a b  \n", "s", "k", "a b"},
      {"double quotes dropped", "[s]\nk=\"a b\"\n", "s", "k", "a b"},
      {"single quotes dropped", "[s]\nk='a b'\n", "s", "k", "a b"},
      {"unmatched quotes kept", "[s]\nk=\"a b'\n", "s", "k", "\"a b'"},
      {"inner quotes kept", "[s]\nk=a\"b\"\n", "s", "k", "a\"b\""},
      {"comment line skipped", "[s]\n;k=c\nk=v\n", "s", "k", "v"},
      {"first key wins", "[s]\nk=1\nk=2\n", "s", "k", "1"},
      {"first section wins", "[s]\nk=1\n[s]\nk=2\nj=3\n", "s", "j", "DEF"},
      {"key of the next section not read", "[s]\n[t]\nk=v\n", "s", "k", "DEF"},
      {"CR LF line ends", "[s]\r\nk=v\r\nj=w\r\n", "s", "j", "w"},
      {"CR line ends", "[s]\rk=v\r", "s", "k", "v"},
      {"equals sign in value kept", "[s]\nk=a=b\n", "s", "k", "a=b"},
      {"line without equals ignored", "[s]\nk\nk=v\n", "s", "k", "v"},
      {"key before any section ignored", "k=v\n[s]\n", "s", "k", "DEF"},
      {"bytes above 127 kept", "[s]\nk=\xE9t\xE9\n", "s", "k", "\xE9t\xE9"},
      {"no final line end", "[s]\nk=v", "s", "k", "v"},
      {"text after bracket ignored", "[s] ; note\nk=v\n", "s", "k", "v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindIniValue(c.text, c.section, c.key, "DEF"), c.expected) << c.name;
  }
  // An overlong value is cut, not rejected: of its 3000 bytes the first kIniValueLimit come back.
  const std::string text = "[s]\nk=" + longValue + "\n";
  EXPECT_EQ(FindIniValue(text, "s", "k", ""), std::string(kIniValueLimit, 'v')) << "value cut to 2047 bytes";
}

// The binding part of the rules through the system's reader (GetPrivateProfileStringA on Windows, our own
// parser on POSIX): both systems must agree here.
TEST(IniFile, SystemReaderKeepsTheContract) {
  // Put a case here only if both readers must give the same answer; lone CR line ends or text
  // after the bracket are tried on FindIniValue alone. A section name runs to the last bracket of
  // its line: "[[::1]:8080]" names "[::1]:8080", where stopping at the first closing bracket would
  // give "[::1".
  const TIniCase cases[] = {
      {"plain value", "[s]\r\nk=v\r\n", "s", "k", "v"},
      {"missing key gives default", "[s]\r\nother=v\r\n", "s", "k", "DEF"},
      {"missing section gives default", "[t]\r\nk=v\r\n", "s", "k", "DEF"},
      {"present but empty is empty", "[s]\r\nk=\r\n", "s", "k", ""},
      {"section name case folded", "[LocalHost:8080]\r\nk=v\r\n", "localhost:8080", "k", "v"},
      {"section name holding brackets (IPv6 host)", "[[::1]:8080]\r\nk=v\r\n", "[::1]:8080", "k", "v"},
      {"key name case folded", "[s]\r\nDIRROOT=v\r\n", "s", "DirRoot", "v"},
      {"double quotes dropped", "[s]\r\nk=\"a b\"\r\n", "s", "k", "a b"},
      {"single quotes dropped", "[s]\r\nk='a b'\r\n", "s", "k", "a b"},
      {"bytes above 127 kept", "[s]\r\nk=\xE9t\xE9\r\n", "s", "k", "\xE9t\xE9"},
      {"drive letter path kept", "[s]\r\nk=Z:\\tmp\\up\\\r\n", "s", "k", "Z:\\tmp\\up\\"},
      {"LF line ends", "[s]\nk=v\nj=w\n", "s", "j", "w"},
  };
  testing::TTempDir dir;
  const std::string path = dir / "site.ini";
  std::string systemForm = path;  // as the settings step names it, with backslashes
  // The file is written under its slash path but read under this form, such as \tmp\x\site.ini. On
  // POSIX a backslash is an ordinary name character, so the lookups succeed only if the path is
  // converted back on the way to the file.
  for (char& c : systemForm) {
    if (c == '/') c = '\\';
  }
  // Made before the file exists and used for all cases, so neither construction nor an earlier
  // read may fix what later reads return.
  const TIniFile ini(DefaultEnv(), systemForm);
  for (const auto& c : cases) {
    testing::WriteFile(path, c.text);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "DEF"), c.expected) << c.name;
  }
  testing::WriteFile(path, "[s]\r\nk=" + std::string(3000, 'v') + "\r\n");
  EXPECT_EQ(ini.ReadString("s", "k", ""), std::string(kIniValueLimit, 'v')) << "value cut to 2047 bytes";
}

// A missing file is no error: the lookup gives the default, and the same object finds the value
// once the file appears.
TEST(IniFile, ReadsTheFileAnewAndGivesTheDefaultWithoutOne) {
  testing::TTempDir dir;
  const TIniFile ini(DefaultEnv(), dir / "site.ini");
  EXPECT_EQ(ini.ReadString("s", "k", "DEF"), "DEF");
  testing::WriteFile(dir / "site.ini", "[s]\nk=one\n");
  EXPECT_EQ(ini.ReadString("s", "k", "DEF"), "one");
  // Both versions are 10 bytes long, so a reader that noticed changes by size alone would still
  // answer "one" here.
  testing::WriteFile(dir / "site.ini", "[s]\nk=two\n");
  EXPECT_EQ(ini.ReadString("s", "k", "DEF"), "two");
}

// The sections a settings checker lists, through the system's reader on each system.
TEST(IniFile, ListsTheSectionsInTheirOrderEachOnce) {
  struct TSectionCase {
    const char* name;
    const char* text;
    // Compared as a whole vector, so order, spelling and count all matter: [Site], [x], [SITE]
    // must give "Site", "x", keeping the first spelling.
    std::vector<std::string> expected;
  };
  const TSectionCase cases[] = {
      {"in file order", "[b.test]\r\nk=v\r\n[a.test:8080]\r\nk=v\r\n", {"b.test", "a.test:8080"}},
      {"brackets inside (IPv6 host)", "[[::1]:8080]\r\nk=v\r\n", {"[::1]:8080"}},
      {"a name repeated in another case once", "[Site]\r\nk=v\r\n[x]\r\n[SITE]\r\nk=w\r\n", {"Site", "x"}},
      {"keys and comments are no sections", "k=v\r\n;[c]\r\n[s]\r\nk=v\r\n", {"s"}},
      {"no sections", "k=v\r\n", {}},
  };
  testing::TTempDir dir;
  const TIniFile ini(DefaultEnv(), dir / "site.ini");
  // A missing file gives an empty list, the same result as a file without sections.
  EXPECT_TRUE(ini.ReadSections().empty()) << "missing file";
  for (const auto& c : cases) {
    testing::WriteFile(dir / "site.ini", c.text);
    EXPECT_EQ(ini.ReadSections(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace sitedrop
