/*
 * Plays the server's side of the ISAPI interface for extension tests. A test fills in the script,
 * takes the control block from ECB and hands it to the extension, which calls back through the
 * block's function pointers. The callbacks are static, so ConnID carries the object's address and
 * Of turns it back into the TFakeServer. ReadClient uses up the chunks while the records only
 * grow, so a second request on the same object adds to the first one's record.
 */
#include "support/FakeServer.h"

#include <algorithm>
#include <cstring>

namespace sitedrop::testing {
namespace {
TFakeServer& Of(HCONN conn) { return *static_cast<TFakeServer*>(conn); }
}  // namespace

TFakeServer::TFakeServer() : ecb_{} { variables["SERVER_PROTOCOL"] = "HTTP/1.1"; }

// With the default heldCount, npos, substr takes the whole body. No chunk is queued then, since an
// empty one would cost a read that delivers 0 bytes.
void TFakeServer::Body(const std::string& body, size_t heldCount) {
  variables["CONTENT_LENGTH"] = std::to_string(body.size());
  held = body.substr(0, heldCount);
  chunks.clear();
  if (heldCount < body.size()) chunks.push_back(body.substr(heldCount));
}

EXTENSION_CONTROL_BLOCK* TFakeServer::ECB() {
  // A zeroed block resets the status code. The block points into method, pathInfo and held, so
  // call ECB again after changing any of them.
  ecb_ = EXTENSION_CONTROL_BLOCK{};
  ecb_.cbSize = sizeof(ecb_);
  ecb_.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb_.ConnID = this;
  ecb_.lpszMethod = method.data();
  ecb_.lpszQueryString = const_cast<char*>("");
  ecb_.lpszPathInfo = pathInfo.data();
  ecb_.lpszPathTranslated = const_cast<char*>("");
  const auto length = variables.find("CONTENT_LENGTH");
  // The leading zero lets an empty value parse as 0 instead of throwing. stoul reads base 10 and
  // stops at the first non-digit: "177" becomes "0177" and gives 177, "-1" becomes "0-1" and gives
  // 0.
  ecb_.cbTotalBytes = length == variables.end() ? 0 : static_cast<DWORD>(std::stoul("0" + length->second));
  ecb_.cbAvailable = static_cast<DWORD>(held.size());
  ecb_.lpbData = reinterpret_cast<LPBYTE>(held.data());
  ecb_.lpszContentType = const_cast<char*>("multipart/form-data; boundary=XyZ");
  ecb_.GetServerVariable = &GetServerVariable;
  ecb_.WriteClient = &WriteClient;
  ecb_.ReadClient = &ReadClient;
  ecb_.ServerSupportFunction = &ServerSupportFunction;
  return &ecb_;
}

std::string TFakeServer::Written() const {
  std::string all;
  for (const auto& bytes : writes) all += bytes;
  return all;
}

BOOL TFakeServer::GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  TFakeServer& server = Of(conn);
  const auto it = server.variables.find(name);
  if (it == server.variables.end()) return FALSE;
  // The size includes the terminating zero: "HTTP/1.1" needs 9.
  const DWORD needed = static_cast<DWORD>(it->second.size() + 1);
  if (*size < needed) {
    *size = needed;
    return FALSE;
  }
  std::memcpy(buffer, it->second.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL TFakeServer::WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved) {
  TFakeServer& server = Of(conn);
  server.events.push_back("write");
  server.writes.emplace_back(static_cast<const char*>(buffer), *bytes);
  server.writesSync.push_back((reserved & HSE_IO_SYNC) != 0);
  return TRUE;
}

BOOL TFakeServer::ReadClient(HCONN conn, LPVOID buffer, LPDWORD size) {
  TFakeServer& server = Of(conn);
  server.events.push_back("read");
  server.readRequests.push_back(*size);
  if (server.onRead) server.onRead();
  if (server.chunks.empty()) {
    *size = 0;
    return server.readFailsAtEnd ? FALSE : TRUE;
  }
  std::string& chunk = server.chunks.front();
  const size_t n = std::min<size_t>(*size, chunk.size());
  std::memcpy(buffer, chunk.data(), n);
  chunk.erase(0, n);
  if (chunk.empty()) server.chunks.erase(server.chunks.begin());
  *size = static_cast<DWORD>(n);
  return TRUE;
}

BOOL TFakeServer::ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
  TFakeServer& server = Of(conn);
  if (request == HSE_APPEND_LOG_PARAMETER) {
    if (!buffer || !size) return FALSE;
    const char* text = static_cast<const char*>(buffer);
    server.logTexts.emplace_back(text, strnlen(text, *size));
    return TRUE;
  }
  if (request != HSE_REQ_SEND_RESPONSE_HEADER) {
    server.events.push_back("support:" + std::to_string(request));
    return FALSE;
  }
  server.events.push_back("header");
  server.statusTexts.emplace_back(buffer ? static_cast<const char*>(buffer) : "");
  // For this request the header block arrives through the dataType pointer, so it is read as text.
  server.headerBlocks.emplace_back(dataType ? reinterpret_cast<const char*>(dataType) : "");
  return TRUE;
}

}  // namespace sitedrop::testing
