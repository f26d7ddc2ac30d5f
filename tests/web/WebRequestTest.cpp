/*
 * Checks the parts of the request and response classes that need no server, using in-memory
 * versions of both. Request tests set a method name or a variable and read the parsed value;
 * response tests set status, type, headers and content and compare the finished header block byte
 * for byte.
 */
#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "support/MemoryWeb.h"
#include "web/WebRequest.h"

namespace sitedrop {
namespace {

TEST(WebRequest, ClassifiesMethodsWithoutRegardToCase) {
  // The whole word must match, so "GE" and "GETX" are no GET. DELETE has no type of its own here
  // and falls to mtAny, as an empty method does.
  const std::pair<const char*, TMethodType> cases[] = {
      {"GET", TMethodType::mtGet},   {"get", TMethodType::mtGet},   {"Put", TMethodType::mtPut},
      {"POST", TMethodType::mtPost}, {"head", TMethodType::mtHead}, {"DELETE", TMethodType::mtAny},
      {"", TMethodType::mtAny},      {"GETX", TMethodType::mtAny},  {"GE", TMethodType::mtAny},
  };
  for (const auto& [method, type] : cases) EXPECT_EQ(MethodTypeOf(method), type) << method;
}

TEST(WebRequest, ContentLengthIsMinusOneWhenEmptyAndFailsForNoNumber) {
  testing::TMemoryRequest request;
  EXPECT_EQ(request.ContentLength(), -1);
  request.variables["CONTENT_LENGTH"] = "177";
  EXPECT_EQ(request.ContentLength(), 177);
  // Text after the digits makes the conversion fail; the 12 in front is not used.
  request.variables["CONTENT_LENGTH"] = "12x";
  try {
    request.ContentLength();
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'12x' n'est pas une valeur enti\xE8re correcte");
  }
}

TEST(WebResponse, StartsAt200TextHtmlAndAnnouncesItsContent) {
  testing::TMemoryResponse response;
  EXPECT_EQ(response.StatusText(), "200 OK");
  EXPECT_EQ(response.HeaderBlock(), "Content-Type: text/html\r\nContent:\r\n\r\n");
  response.SetContent("first page");
  // The second call replaces the content: the length is 3, one byte for each character in this
  // encoding, with nothing left of the first ten.
  response.SetContent("\xE9t\xE9");
  EXPECT_EQ(response.Content(), "\xE9t\xE9");
  EXPECT_EQ(response.HeaderBlock(), "Content-Type: text/html\r\nContent-Length: 3\r\nContent:\r\n\r\n");
}

TEST(WebResponse, CarriesTheStatusTypeAndHeadersItIsGiven) {
  testing::TMemoryResponse response;
  response.SetStatus(201, "Created");
  response.SetContentType("application/json; charset=utf-8");
  response.AddHeader("Location", "/uploads/a.txt");
  response.AddHeader("Cache-Control", "no-store");
  response.SetContent("{}");
  EXPECT_EQ(response.StatusText(), "201 Created");
  // Added headers follow Content-Length in the order they were added, and the "Content:" line
  // closes the block.
  EXPECT_EQ(response.HeaderBlock(),
            "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\nLocation: /uploads/a.txt\r\n"
            "Cache-Control: no-store\r\nContent:\r\n\r\n");
}

}  // namespace
}  // namespace sitedrop
