/*
 * Checks UTF-8 validation and the conversions between UTF-8, Windows-1252, UTF-16 and the system's
 * ANSI code page. Expected values are written as raw bytes, so they do not depend on the encoding
 * of the source. The Windows-1252 tests run on all platforms; on Windows the results are also
 * compared with the system's own conversion, and elsewhere ANSI has to equal Windows-1252.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/CodePages.h"

namespace sitedrop {
namespace {

TEST(CodePages, WellFormedUtf8IsTheStandardsOwn) {
  struct TCase {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The refused sequences sit at the edges of the valid ranges: F4 8F BF BF is the last code
  // point, F4 90 80 80 the one after it.
  const TCase cases[] = {
      {"empty", "", true},
      {"ASCII with a zero byte", std::string("a\0b", 3), true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE4\xB8\xAD\xE6\x96\x87", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"windows-1252", "caf\xE9", false},
      {"cut short at the end", "caf\xC3", false},
      {"cut short before ASCII", "\xE4\xB8x", false},
      {"stray continuation", "\xA9", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.name;

  char32_t c = 0;
  // Index 1 is the lead byte after "x"; the result is the length of the sequence.
  EXPECT_EQ(Utf8SequenceAt("x\xF0\x9F\x98\x80", 1, &c), 4u);
  EXPECT_EQ(c, U'\U0001F600');
  EXPECT_EQ(Utf8SequenceAt("\xC3\xA9", 2), 0u) << "past the end";
}

TEST(CodePages, Windows1252HasItsOwnSignsAndKeepsTheUndefinedFive) {
  EXPECT_EQ(Windows1252ToUtf8("caf\xE9 \xE0 \xFF"), "caf\xC3\xA9 \xC3\xA0 \xC3\xBF");
  EXPECT_EQ(Windows1252ToUtf8("\x80\x92\x9C\x9F"), "\xE2\x82\xAC\xE2\x80\x99\xC5\x93\xC5\xB8");
  // The five bytes without a sign become the control characters of the same number, so 0x81 gives
  // U+0081.
  EXPECT_EQ(Windows1252ToUtf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
  EXPECT_EQ(Windows1252ToUtf8(std::string("a\0\x7F", 3)), std::string("a\0\x7F", 3));
}

#ifdef _WIN32
// Our table and the system's code page 1252 agree on every byte.
TEST(CodePages, Windows1252MatchesTheSystemsConversion) {
  // Starts at 1; the zero byte is covered by the test above.
  for (int b = 1; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    wchar_t wide[4] = {};
    ASSERT_EQ(::MultiByteToWideChar(1252, 0, &byte, 1, wide, 4), 1) << b;
    EXPECT_EQ(Windows1252ToUtf8(std::string(1, byte)), Utf8FromWide(std::wstring_view(wide, 1))) << "byte " << b;
  }
}

TEST(CodePages, Utf16RoundTripsEveryPlane) {
  const std::string text = "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80";
  const std::wstring wide = WideFromUtf8(text);
  // The last character takes two units where wchar_t has 16 bits.
  EXPECT_EQ(wide, std::wstring(L"caf\u00E9 \u4E2D \U0001F600"));
  EXPECT_EQ(Utf8FromWide(wide), text);
  EXPECT_EQ(WideFromUtf8(""), L"");
}

TEST(CodePages, AnsiIsTheSystemsCodePage) {
  std::wstring wide = WideFromAnsi("caf\xE9");
  wchar_t expected[8] = {};
  ASSERT_EQ(::MultiByteToWideChar(CP_ACP, 0, "caf\xE9", 4, expected, 8), 4);
  // The expected text comes from the system, because the ANSI code page differs between machines.
  EXPECT_EQ(wide, std::wstring(expected, 4));
  EXPECT_EQ(AnsiToUtf8("caf\xE9"), Utf8FromWide(wide));
}
#else
TEST(CodePages, AnsiIsWindows1252OnPosix) { EXPECT_EQ(AnsiToUtf8("\x80\xE9\x81"), Windows1252ToUtf8("\x80\xE9\x81")); }
#endif

}  // namespace
}  // namespace sitedrop
