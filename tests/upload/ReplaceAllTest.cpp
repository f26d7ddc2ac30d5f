/*
 * Checks literal text replacement through one table, each row giving a text, a pattern, its
 * replacement and the result expected.
 */
#include <gtest/gtest.h>

#include "upload/ReplaceAll.h"

namespace sitedrop {
namespace {

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanningInsertedText) {
  struct TCase {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  };
  // Matches are taken from the left and do not overlap: in "aaa" the pattern "aa" matches at 0 and
  // leaves one "a", hence "ba". An empty pattern leaves the text as it is.
  const TCase cases[] = {
      {"C:/data/up/", "/", "\\", "C:\\data\\up\\"},
      {"\\files\\", "\\", "/", "/files/"},
      {"a..b", "..", "", "ab"},
      {"...", "..", "", "."},
      {"....", "..", "", ""},
      {"x", "x", "xx", "xx"},  // inserted text is not searched again
      {"%E%", "%E%", "%E%%E%", "%E%%E%"},
      {"aaa", "aa", "b", "ba"},
      {"none", "z", "y", "none"},
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},
      {"Ab ab AB", "ab", "_", "Ab _ AB"},  // byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.pattern, c.replacement), c.expected)
        << "'" << c.text << "' '" << c.pattern << "' -> '" << c.replacement << "'";
  }
}

}  // namespace
}  // namespace sitedrop
