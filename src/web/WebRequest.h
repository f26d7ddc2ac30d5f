// The request and response objects that the web framework hands to an action.
#ifndef SITEDROP_WEB_WEBREQUEST_H
#define SITEDROP_WEB_WEBREQUEST_H

#include <cstdint>
#include <span>
#include <string>

#include "platform/Object.h"

namespace sitedrop {

// The method classes that action items select by.
enum class TMethodType { mtAny, mtGet, mtPut, mtPost, mtHead };

// "GET", "PUT", "POST" and "HEAD", compared without regard to ASCII case, give their class; any other
// method gives mtAny.
TMethodType MethodTypeOf(const std::string& method);

// One request, as the server reports it. Belongs to the thread serving the request.
class TWebRequest : public TObject {
 public:
  // The request method, as the server reports it.
  virtual std::string Method() const = 0;
  TMethodType MethodType() const { return MethodTypeOf(Method()); }
  // The part of the path after the extension's own; may be empty.
  virtual std::string PathInfo() const = 0;

  // The text of a server variable; empty when the server has no such variable or cannot deliver it.
  virtual std::string ServerVariable(const std::string& name) const = 0;

  // The Host value: HTTP_HOST exactly as the server reports it; empty when there is none.
  std::string Host() const { return ServerVariable("HTTP_HOST"); }

  // The whole number in CONTENT_LENGTH; -1 when that variable is empty. Throws EConvertError
  // "'<text>' n'est pas une valeur entière correcte" for text that is no whole number.
  int32_t ContentLength() const;

  // The body bytes the server already held when it handed over the request, in order; possibly none.
  // Valid for the life of the request.
  virtual std::span<const uint8_t> HeldBody() const = 0;

  // Waits for further body bytes, copies at most count of them to the start of buffer and returns how
  // many it copied: 0 when none came, -1 when the read failed.
  virtual int32_t ReadClient(void* buffer, int32_t count) = 0;

  // Hands text to the server for this request's log entry; the client sees nothing of it. A server that
  // keeps no such log drops it. Never throws beyond allocation failures.
  virtual void AppendToLog(const std::string& /*text*/) {}
};

// The answer to one request. A new response holds status 200 "OK", content type "text/html", no further
// header lines and no content. Belongs to the thread serving the request.
class TWebResponse : public TObject {
 public:
  int StatusCode() const { return statusCode_; }
  const std::string& ReasonString() const { return reason_; }
  // Sets the status and its reason phrase ("201", "Created"); the reason must hold no control byte.
  void SetStatus(int code, std::string reason) {
    statusCode_ = code;
    reason_ = std::move(reason);
  }
  const std::string& ContentType() const { return contentType_; }
  void SetContentType(std::string contentType) { contentType_ = std::move(contentType); }
  // Adds the header line "name: value" after the framework's own; neither may hold CR or LF.
  void AddHeader(const std::string& name, const std::string& value) { extraHeaders_ += name + ": " + value + "\r\n"; }

  const std::string& Content() const { return content_; }
  // The text becomes the body; setting it again replaces the earlier text entirely.
  void SetContent(std::string content) { content_ = std::move(content); }

  // The status text, "200 OK".
  std::string StatusText() const;
  // The header lines that have a value, each followed by CR LF ("Content-Type: text/html", and
  // "Content-Length: <n>" only when there is content, then the lines of AddHeader in their order), closed
  // by "Content:", CR LF, CR LF.
  std::string HeaderBlock() const;

  bool Sent() const { return sent_; }
  // Hands status, headers and content to the server; marks the response as sent.
  virtual void SendResponse() = 0;

 protected:
  void MarkSent() { sent_ = true; }

 private:
  int statusCode_ = 200;
  std::string reason_ = "OK";
  std::string contentType_ = "text/html";
  std::string extraHeaders_;
  std::string content_;
  bool sent_ = false;
};

}  // namespace sitedrop

#endif  // SITEDROP_WEB_WEBREQUEST_H
