#include <gtest/gtest.h>

#include "upload/Resumable.h"

namespace sitedrop {
namespace {

TEST(ResumableTextTest, Base64DecodesTheStandardAlphabetWithOrWithoutPadding) {
  struct TCase {
    const char* Text;
    bool Valid;
    std::string Bytes;
  };
  const TCase cases[] = {
      {"", true, ""},
      {"eC50eHQ=", true, "x.txt"},
      {"eC50eHQ", true, "x.txt"},
      {"w6l0w6kudHh0", true, "\xC3\xA9t\xC3\xA9.txt"},
      {"/+8=", true, "\xFF\xEF"},
      {"YQ==", true, "a"},
      {"YQ", true, "a"},
      {"YR==", false, ""},  // bits beyond the last byte
      {"Y", false, ""},
      {"YQ=", false, ""},
      {"eC50 eHQ=", false, ""},
      {"eC50-HQ=", false, ""},  // the URL alphabet is not the standard one
      {"=eC5", false, ""},
  };
  for (const TCase& c : cases) {
    std::string bytes = "unchanged";
    EXPECT_EQ(DecodeBase64(c.Text, bytes), c.Valid) << c.Text;
    EXPECT_EQ(bytes, c.Valid ? c.Bytes : std::string("unchanged")) << c.Text;
  }
}

TEST(ResumableTextTest, HttpDatesAreImfFixdates) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(951825599), "Tue, 29 Feb 2000 11:59:59 GMT");
  EXPECT_EQ(HttpDate(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT");
}

}  // namespace
}  // namespace sitedrop
