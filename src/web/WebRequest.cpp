/*
 * Turns a request method's name into the class action items select by, reads the body length from
 * a server variable, and builds the response's status text and header block from its fields.
 */
#include "web/WebRequest.h"

#include "platform/Convert.h"
#include "platform/Text.h"

namespace sitedrop {

TMethodType MethodTypeOf(const std::string& method) {
  if (SameText(method, "GET")) return TMethodType::mtGet;
  if (SameText(method, "PUT")) return TMethodType::mtPut;
  if (SameText(method, "POST")) return TMethodType::mtPost;
  if (SameText(method, "HEAD")) return TMethodType::mtHead;
  return TMethodType::mtAny;
}

int32_t TWebRequest::ContentLength() const {
  const std::string text = ServerVariable("CONTENT_LENGTH");
  // Empty text is no whole number, so StrToInt would throw where an absent length must give -1.
  if (text.empty()) return -1;
  return StrToInt(text);
}

std::string TWebResponse::StatusText() const { return std::to_string(StatusCode()) + " " + ReasonString(); }

std::string TWebResponse::HeaderBlock() const {
  std::string block = "Content-Type: " + contentType_ + "\r\n";
  if (!content_.empty()) block += "Content-Length: " + std::to_string(content_.size()) + "\r\n";
  block += extraHeaders_;
  block += "Content:\r\n\r\n";
  return block;
}

}  // namespace sitedrop
