/*
 * Fixes which texts StrToInt accepts as a 32-bit integer, and the exact message and class name of
 * the exception for the rest.
 */
#include <gtest/gtest.h>

#include "platform/Convert.h"
#include "platform/Exceptions.h"

namespace sitedrop {
namespace {

struct TGoodCase {
  const char* text;
  int32_t value;
};

TEST(StrToInt, ConvertsWholeNumbers) {
  // Hex digits fill all 32 bits, so $FFFFFFFF is -1, while decimals must fit the signed range.
  // Leading zeros do not count towards the width.
  const TGoodCase cases[] = {
      {"1024", 1024},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"   512", 512},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-0", 0},
      {"$400", 1024},
      {"x1F", 31},
      {"X1f", 31},
      {"0x400", 1024},
      {"0X400", 1024},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$7FFFFFFF", INT32_MAX},
      {"$000000000400", 1024},
      {"  $10", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToInt(c.text), c.value) << "text '" << c.text << "'";
  }
}

TEST(StrToInt, RefusesEverythingElseWithTheConversionMessage) {
  const char* const cases[] = {
      "",  " ",    "12 kb", "1 024", "1024 ",      "\t12", "2147483648", "-2147483649", "99999999999",
      "$", "0x",   "-$10",  "+$10",  "$100000000", "12a",  "abc",        "--1",         "+",
      "-", "0x-1", "1e3",   "$G",    "1.5",
  };
  // Leading blanks are accepted above, but a tab, a trailing blank or a signed "$" is not.
  for (const char* text : cases) {
    try {
      StrToInt(text);
      // Reached when nothing was thrown; another exception type would pass the catch and fail the
      // test.
      ADD_FAILURE() << "no failure for '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + text + "' n'est pas une valeur enti\xE8re correcte") << text;
      EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
  }
}

}  // namespace
}  // namespace sitedrop
