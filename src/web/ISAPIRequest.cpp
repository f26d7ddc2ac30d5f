#include "web/ISAPIRequest.h"

#include <cstring>

namespace sitedrop {

std::string TISAPIRequest::Method() const { return ecb_.lpszMethod ? ecb_.lpszMethod : ""; }

std::string TISAPIRequest::PathInfo() const { return ecb_.lpszPathInfo ? ecb_.lpszPathInfo : ""; }

std::string TISAPIRequest::ServerVariable(const std::string& name) const {
  if (!ecb_.GetServerVariable) return std::string();
  // Zeroed, so that a server that reports more than it wrote still leaves a bounded, defined value.
  char buffer[kServerVariableBuffer] = {};
  DWORD size = kServerVariableBuffer;
  if (!ecb_.GetServerVariable(ecb_.ConnID, const_cast<LPSTR>(name.c_str()), buffer, &size)) return std::string();
  const size_t limit = size < kServerVariableBuffer ? size : kServerVariableBuffer;
  const void* zero = std::memchr(buffer, 0, limit);
  return std::string(buffer, zero ? static_cast<const char*>(zero) - buffer : limit);
}

std::span<const uint8_t> TISAPIRequest::HeldBody() const {
  if (!ecb_.lpbData || ecb_.cbAvailable == 0) return {};
  return {ecb_.lpbData, ecb_.cbAvailable};
}

int32_t TISAPIRequest::ReadClient(void* buffer, int32_t count) {
  if (!ecb_.ReadClient || count < 0) return -1;
  DWORD size = static_cast<DWORD>(count);
  if (!ecb_.ReadClient(ecb_.ConnID, buffer, &size)) return -1;
  if (size > static_cast<DWORD>(count)) return -1;
  return static_cast<int32_t>(size);
}

void TISAPIRequest::AppendToLog(const std::string& text) {
  if (!ecb_.ServerSupportFunction) return;
  DWORD size = static_cast<DWORD>(text.size());
  // The data type is unused here; a zero rather than a null pointer spares a server that reads it anyway.
  DWORD unused = 0;
  ecb_.ServerSupportFunction(ecb_.ConnID, HSE_APPEND_LOG_PARAMETER, const_cast<char*>(text.c_str()), &size, &unused);
}

BOOL SendResponseHeader(EXTENSION_CONTROL_BLOCK& ecb, const std::string& status, const std::string& headers) {
  if (!ecb.ServerSupportFunction) return FALSE;
  // The server reads both texts up to their zero byte and writes into neither; the header block travels in
  // the dataType argument, as the interface has it.
  DWORD size = static_cast<DWORD>(status.size());
  return ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status.c_str()), &size,
                                   reinterpret_cast<LPDWORD>(const_cast<char*>(headers.c_str())));
}

BOOL WriteClientBytes(EXTENSION_CONTROL_BLOCK& ecb, const std::string& bytes) {
  if (!ecb.WriteClient) return FALSE;
  DWORD count = static_cast<DWORD>(bytes.size());
  return ecb.WriteClient(ecb.ConnID, const_cast<char*>(bytes.data()), &count, HSE_IO_SYNC);
}

void TISAPIResponse::SendResponse() {
  EXTENSION_CONTROL_BLOCK& ecb = request_.ECB();
  if (!request_.ServerVariable("SERVER_PROTOCOL").empty()) {
    ecb.dwHttpStatusCode = static_cast<DWORD>(StatusCode());
    SendResponseHeader(ecb, StatusText(), HeaderBlock());
  }
  if (!Content().empty()) WriteClientBytes(ecb, Content());
  MarkSent();
}

}  // namespace sitedrop
