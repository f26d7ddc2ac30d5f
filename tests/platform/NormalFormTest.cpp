// Normalisation form C by the system's tables, on both systems alike.
#include <gtest/gtest.h>

#include "platform/NormalForm.h"

namespace sitedrop {
namespace {

// Dot below sorts before acute, so "a, acute, dot below" becomes the composed a with dot below,
// then the acute. One invalid byte leaves the whole text unchanged, even a later pair that could
// compose.
TEST(NormalForm, ComposesWhatTheSystemsTablesCompose) {
  const struct {
    const char* name;
    // A std::string with an explicit length can carry the zero-byte case: 5 bytes in, 4 out.
    std::string text;
    std::string nfc;
  } cases[] = {
      {"e and a combining acute",
       "caf"
       "e\xCC\x81.txt",
       "caf\xC3\xA9.txt"},
      {"already composed", "caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"several marks in canonical order", "a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81"},  // a, acute, dot below
      {"Hangul jamo", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},
      {"the Kelvin sign is K", "\xE2\x84\xAA", "K"},
      {"the angstrom sign", "\xE2\x84\xAB", "\xC3\x85"},
      {"an emoji stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"ASCII", "cat.jpg", "cat.jpg"},
      {"empty", "", ""},
      {"not UTF-8: as it is",
       "caf\xE9"
       "e\xCC\x81",
       "caf\xE9"
       "e\xCC\x81"},
      {"a zero byte inside", std::string("e\xCC\x81\0x", 5), std::string("\xC3\xA9\0x", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NfcOfUtf8(c.text), c.nfc) << c.name;
    // Normalising a result again must change nothing.
    EXPECT_EQ(NfcOfUtf8(c.nfc), c.nfc) << c.name << ": its own normal form";
  }
}

}  // namespace
}  // namespace sitedrop
