#include <gtest/gtest.h>

#include "upload/JsonAnswer.h"

namespace sitedrop {
namespace {

TEST(JsonAnswerTest, AcceptPrefersJsonOnlyOverHtml) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json, */*", true},              // named, where HTML is only a wildcard
      {"application/json, text/plain, */*", true},  // axios
      {"text/html;q=0.5, application/json", true},
      {"application/*", true},
      {"application/json;q=0.9, text/*;q=0.8", true},
      {"*/*", false},  // curl, and every client that says nothing
      {"", false},
      {"application/json, text/html", false},                                      // a tie keeps the page
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},  // a browser
      {"text/html, application/json;q=0.9", false},
      {"application/json;q=0", false},
      {"application/json;q=0, */*", false},  // the exact range's 0 wins over */*
      {"application/json;q=2", false},       // unreadable q: the range says nothing
      {"application/json;q=abc", false},
      {"application/jsonx", false},
      {"json", false},
      {"*/*;q=0.1, application/json;q=0.1", true},
      {"application/json ; q=0.5 , text/html ; q=0.4", true},
  };
  for (const auto& [accept, json] : cases) EXPECT_EQ(PrefersJson(accept), json) << accept;
}

TEST(JsonAnswerTest, JsonStringEscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(JsonString("a\"b\\c\x01\n\x7F"
                       "\xC3\xA9"),
            "\"a\\\"b\\\\c\\u0001\\u000a\x7F\xC3\xA9\"");
  EXPECT_EQ(JsonString(""), "\"\"");
}

}  // namespace
}  // namespace sitedrop
