/*
 * Checks the byte-level text helpers against literal inputs and expected results: ASCII case
 * folding and comparison, percent encoding, and line splitting through a callback that can stop
 * the walk.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Text.h"

namespace sitedrop {
namespace {

TEST(Text, LetterCaseFoldsAsciiLettersOnly) {
  // The characters @ [ ` { sit directly outside the letter ranges, so an off-by-one range check
  // would change them.
  EXPECT_EQ(UpperCaseAscii("jpg,Png-\xE9\xC9[`{@"), "JPG,PNG-\xE9\xC9[`{@");
  EXPECT_EQ(LowerCaseAscii("JPG,pNg-\xE9\xC9[`{@"), "jpg,png-\xE9\xC9[`{@");
  struct TCase {
    const char* a;
    const char* b;
    bool same;
  };
  // "[" and "{" differ by 0x20, just as "A" and "a" do, so comparing with that bit masked off
  // would wrongly match them.
  const TCase cases[] = {
      {"localhost", "LocalHost", true},
      {"", "", true},
      {"a", "", false},
      {"\xE9", "\xC9", false},
      {"[", "{", false},
      {"abc", "abd", false},
      {"Extensions", "EXTENSIONS", true},
      {"a b", "A B", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameText(c.a, c.b), c.same) << c.a << " / " << c.b;
  EXPECT_TRUE(IsAscii(std::string("a~\x7F\0", 4)));
  EXPECT_FALSE(IsAscii("abc\x80"));
}

TEST(Text, PercentEncodeKeepsUnreservedBytesAndSlash) {
  EXPECT_EQ(PercentEncode("AZaz09-._~/"), "AZaz09-._~/");
  // The explicit length 10 keeps the trailing NUL, which must come out as %00.
  EXPECT_EQ(PercentEncode(std::string("a b%\\?#\xE9\x7F\0", 10)), "a%20b%25%5C%3F%23%E9%7F%00");
}

TEST(Text, LinesEndAtCrLfLfOrCr) {
  struct TCase {
    std::string text;
    std::vector<std::string> lines;
  };
  // A terminator ends a line rather than starting another, so "a\n" gives one line.
  const TCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\n\r", {"a", ""}},  // LF then a lone CR: an empty line between
      {"\r\n\r\n", {"", ""}},
      {"a\n", {"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    ForEachLine(c.text, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.text);
  }
  std::vector<std::string> first;
  ForEachLine("a\nb\nc", [&](std::string_view line) {
    first.emplace_back(line);
    // Returns false once "b" is stored, so "c" is never delivered.
    return first.size() < 2;
  });
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace sitedrop
