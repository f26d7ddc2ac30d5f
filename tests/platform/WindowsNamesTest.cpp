/*
 * Checks by tables which file names Windows would store exactly as given, and which it would take
 * for a device or shorten. One table holds single-byte names, the other UTF-8 names, where the
 * superscript digits have other bytes. The last test takes the final component from paths with
 * either separator.
 */
#include <gtest/gtest.h>

#include "platform/WindowsNames.h"

namespace sitedrop {
namespace {

TEST(WindowsNames, DeviceNamesAndNamesTheSystemCutsAreNotKept) {
  struct TCase {
    const char* name;
    bool kept;
  };
  // A device name counts in either case, with extensions or with spaces before the dot. Its number
  // must be 1 to 9 or a superscript digit (B9, B3), so COM0 and LPT10 are kept.
  const TCase cases[] = {
      {"cat.jpg", true},      {"", true},          {"CON", false},     {"con", false},        {"Con.txt", false},
      {"PRN", false},         {"aux.html", false}, {"NUL", false},     {"nul.tar.gz", false}, {"nul .txt", false},
      {"COM1", false},        {"com9.jpg", false}, {"LPT1", false},    {"lpt5.x", false},     {"COM\xB9", false},
      {"LPT\xB3.txt", false}, {"COM0", true},      {"LPT10", true},    {"COM", true},         {"CONSOLE", true},
      {"nul_.txt", true},     {"xnul", true},      {"conx.txt", true}, {".nul", true},        {"a.php.", false},
      {"a.php ", false},      {"a.", false},       {".", false},       {"a .php", true},      {" a.php", true},
      {".htaccess", true},    {"a..b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsKeepsFileName(c.name), c.kept) << '"' << c.name << '"';
  }
}

TEST(WindowsNames, Utf8NamesMeetTheSameRule) {
  struct TCase {
    const char* name;
    bool kept;
  };
  // C2 B9 is the superscript one, so COM before it is a device; D0 B9 is a letter that merely ends
  // in the same byte.
  const TCase cases[] = {
      {"caf\xC3\xA9.txt", true}, {"nul.txt", false},    {"COM\xC2\xB9", false}, {"lpt\xC2\xB3.txt", false},
      {"COM\xC2\xB2 .x", false}, {"COM\xD0\xB9", true}, {"COM\xC2\xB9x", true}, {"\xC3\xA9t\xC3\xA9.", false},
      {"\xE4\xB8\xAD ", false},  {"\xB9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsKeepsUtf8FileName(c.name), c.kept) << '"' << c.name << '"';
}

TEST(WindowsNames, LastComponentFollowsEitherSeparator) {
  EXPECT_EQ(LastPathComponent("C:\\up\\docs\\nul.txt"), "nul.txt");
  EXPECT_EQ(LastPathComponent("C:/up/a.php."), "a.php.");
  // A path that ends in a separator has an empty last component, not "up".
  EXPECT_EQ(LastPathComponent("C:\\up\\"), "");
  EXPECT_EQ(LastPathComponent("name"), "name");
}

}  // namespace
}  // namespace sitedrop
