// The request and response objects of an ISAPI server: TWebRequest and TWebResponse over the server's
// EXTENSION_CONTROL_BLOCK.
#ifndef SITEDROP_WEB_ISAPIREQUEST_H
#define SITEDROP_WEB_ISAPIREQUEST_H

#include <cstdint>
#include <span>
#include <string>

#include "isapi/isapi.h"
#include "web/WebRequest.h"

namespace sitedrop {

// The largest server variable read, its terminating zero included; a longer value reads as empty.
inline constexpr uint32_t kServerVariableBuffer = 4096;

// One request on the server's control block, which the server owns and which must outlive the object.
// Belongs to the thread serving the request. Never throws beyond allocation failures.
class TISAPIRequest : public TWebRequest {
 public:
  explicit TISAPIRequest(EXTENSION_CONTROL_BLOCK& ecb) : ecb_(ecb) {}

  EXTENSION_CONTROL_BLOCK& ECB() const { return ecb_; }

  // lpszMethod; empty when the server gives none.
  std::string Method() const override;
  // lpszPathInfo; empty when the server gives none.
  std::string PathInfo() const override;
  // Asks the server for at most kServerVariableBuffer bytes, the zero included. The answer is empty when
  // the server answers FALSE (an unknown variable, or a value too long for the buffer).
  std::string ServerVariable(const std::string& name) const override;
  // lpbData, cbAvailable bytes long.
  std::span<const uint8_t> HeldBody() const override;
  // One ReadClient call for at most count bytes: the count the server delivered, or -1 when it answered
  // FALSE or claimed more bytes than were asked for.
  int32_t ReadClient(void* buffer, int32_t count) override;
  // One ServerSupportFunction call with HSE_APPEND_LOG_PARAMETER; the server's answer is not looked at.
  void AppendToLog(const std::string& text) override;

 private:
  EXTENSION_CONTROL_BLOCK& ecb_;
};

// The response to a TISAPIRequest, which must outlive it. Belongs to the thread serving the request.
class TISAPIResponse : public TWebResponse {
 public:
  explicit TISAPIResponse(TISAPIRequest& request) : request_(request) {}

  // When the server reports a protocol version (SERVER_PROTOCOL not empty): dwHttpStatusCode = 200, then
  // one HSE_REQ_SEND_RESPONSE_HEADER with StatusText() and HeaderBlock(). Then the content, when there is
  // any, in one synchronous WriteClient whose outcome is ignored. Marks the response as sent.
  // Throws only allocation failures.
  void SendResponse() override;

 private:
  TISAPIRequest& request_;
};

// Hands a status text and a header block to the server in one HSE_REQ_SEND_RESPONSE_HEADER call; returns
// the server's answer (FALSE when it offers no ServerSupportFunction).
BOOL SendResponseHeader(EXTENSION_CONTROL_BLOCK& ecb, const std::string& status, const std::string& headers);

// Writes bytes to the client in one synchronous WriteClient call; returns the server's answer (FALSE when
// it offers no WriteClient).
BOOL WriteClientBytes(EXTENSION_CONTROL_BLOCK& ecb, const std::string& bytes);

}  // namespace sitedrop

#endif  // SITEDROP_WEB_ISAPIREQUEST_H
