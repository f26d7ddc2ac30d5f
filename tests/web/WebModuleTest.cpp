/*
 * Tests how a web module picks the action for a request: first the mask comparison alone, then the
 * dispatch that uses it. The dispatch fixture adds items whose handlers write their name into a
 * shared trace, so a test can check which handlers ran and in what order. Items must be added in
 * the order they are to be tried.
 */
#include <gtest/gtest.h>

#include "support/MemoryWeb.h"
#include "web/WebModule.h"

namespace sitedrop {
namespace {

TEST(MatchesMask, ComparesNamesWithWildcardsWithoutRegardToCase) {
  struct TCase {
    const char* name;
    const char* mask;
    bool matches;
  };
  // "?" stands for exactly one character, while "*" may stand for none. In "aab" against "*ab" the
  // first "a" fits the mask's "a" but the next letter does not, so the star has to take one more
  // character before the rest matches.
  const TCase cases[] = {
      {"", "", true},
      {"/x", "", false},
      {"/upload", "/UPLOAD", true},
      {"/upload", "/up*", true},
      {"/up", "/up*", true},
      {"/u", "/up*", false},
      {"/a/b/c", "/*/c", true},
      {"/abc", "/a?c", true},
      {"/ac", "/a?c", false},
      {"/b", "/[abc]", true},
      {"/B", "/[a-c]", true},
      {"/d", "/[a-c]", false},
      {"/d", "/[!a-c]", true},
      {"anything", "*", true},
      {"", "*", true},
      {"aXbXc", "*x*x*", true},
      {"aab", "*ab", true},
      {"ab", "*abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << "'" << c.name << "' against '" << c.mask << "'";
  }
}

class DispatchTest : public ::testing::Test {
 protected:
  // Returns the new item by reference so that a test can set Default, Enabled or MethodType on it.
  // The handler keeps the name as a pointer, so it must outlive the module, as a string literal
  // does.
  TWebActionItem& Add(const char* name, std::string pathInfo, bool answer = true) {
    TWebActionItem& item = module.AddAction();
    item.Name = name;
    item.PathInfo = std::move(pathInfo);
    item.OnAction = [this, name, answer](TObject* sender, TWebRequest*, TWebResponse*, bool& handled) {
      EXPECT_TRUE(handled) << name << ": Handled arrives true";
      EXPECT_NE(sender, nullptr);
      calls += std::string(calls.empty() ? "" : ",") + name;
      // False declines the request, and the search goes on with the next matching item.
      handled = answer;
    };
    return item;
  }
  std::string Dispatch(const char* method, const char* pathInfo) {
    // Emptied first, so the returned trace covers this dispatch alone; the result of the dispatch
    // stays in handled.
    calls.clear();
    request.method = method;
    request.pathInfo = pathInfo;
    handled = module.DispatchAction(request, response);
    return calls;
  }
  TWebModule module;
  testing::TMemoryRequest request;
  testing::TMemoryResponse response;
  std::string calls;
  bool handled = false;
};

TEST_F(DispatchTest, TheDefaultItemAnswersWhatNoItemMatches) {
  Add("upload", "").Default = true;
  for (const char* method : {"GET", "POST", "PUT", "HEAD", "DELETE", "BREW"}) {
    for (const char* path : {"", "/x", "/a/b"}) {
      EXPECT_EQ(Dispatch(method, path), "upload") << method << " " << path;
      EXPECT_TRUE(handled);
    }
  }
}

TEST_F(DispatchTest, ItemsAreTriedInOrderByEnabledMethodAndPath) {
  Add("off", "/x").Enabled = false;
  Add("get", "/x").MethodType = TMethodType::mtGet;
  Add("declines", "/x*", false);
  Add("any", "/x*");
  Add("fallback", "/never").Default = true;
  EXPECT_EQ(Dispatch("GET", "/x"), "get");
  // "off" is disabled and "get" wants another method, so both are passed over. "declines" matches
  // and runs but refuses, and "any" then answers.
  EXPECT_EQ(Dispatch("POST", "/x"), "declines,any");
  EXPECT_EQ(Dispatch("POST", "/y"), "fallback");  // the default runs without being tested
  EXPECT_TRUE(handled);
  EXPECT_EQ(Dispatch("PUT", "/xyz"), "declines,any");
  // Index 3 is "any", as the items keep the order in which they were added.
  module.Actions()[3]->Enabled = false;
  EXPECT_EQ(Dispatch("PUT", "/xyz"), "declines");  // matched and declined: the default does not stand in
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace sitedrop
