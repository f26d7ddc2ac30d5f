// A fake ISAPI server for one request: a control block with scripted server variables, held body bytes and
// client reads, that records everything the extension hands back.
#ifndef SITEDROP_TESTS_SUPPORT_FAKESERVER_H
#define SITEDROP_TESTS_SUPPORT_FAKESERVER_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "isapi/isapi.h"

namespace sitedrop::testing {

// Serves one request on one thread at a time; read what it recorded once the request has returned.
// Not copyable: the control block points back at it.
class TFakeServer {
 public:
  TFakeServer();
  TFakeServer(const TFakeServer&) = delete;
  TFakeServer& operator=(const TFakeServer&) = delete;

  // The script. SERVER_PROTOCOL starts as "HTTP/1.1".
  std::string method = "POST";
  std::string pathInfo;
  std::map<std::string, std::string> variables;
  std::string held;
  // What the client reads deliver, in order: each read takes at most its count from the front chunk, and an
  // empty chunk makes one read deliver 0 bytes. Once they are used up a read delivers 0 bytes, or answers
  // FALSE when readFailsAtEnd.
  std::vector<std::string> chunks;
  bool readFailsAtEnd = false;
  // Runs at the start of every client read, on the request's thread.
  std::function<void()> onRead;

  // Sets CONTENT_LENGTH to the body's size and holds its first held bytes; the rest is left to one read.
  void Body(const std::string& body, size_t heldCount = std::string::npos);

  // The control block for the script as it stands; dwHttpStatusCode starts at 0.
  EXTENSION_CONTROL_BLOCK* ECB();

  // What the extension did, in order: "header" for HSE_REQ_SEND_RESPONSE_HEADER, "write" for WriteClient,
  // "read" for ReadClient, "support:<n>" for any other ServerSupportFunction request but
  // HSE_APPEND_LOG_PARAMETER, which is recorded in logTexts alone.
  std::vector<std::string> events;
  // The texts of the HSE_APPEND_LOG_PARAMETER calls, each as far as its size and zero byte allow.
  std::vector<std::string> logTexts;
  // The status texts and header blocks of the HSE_REQ_SEND_RESPONSE_HEADER calls.
  std::vector<std::string> statusTexts;
  std::vector<std::string> headerBlocks;
  // The bytes of each WriteClient call, and whether each asked for a synchronous write.
  std::vector<std::string> writes;
  std::vector<bool> writesSync;
  // The count each client read asked for.
  std::vector<uint32_t> readRequests;

  DWORD StatusCode() const { return ecb_.dwHttpStatusCode; }
  // Every byte written, in order.
  std::string Written() const;

 private:
  static BOOL SITEDROP_ISAPI_CALL GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL SITEDROP_ISAPI_CALL WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
  static BOOL SITEDROP_ISAPI_CALL ReadClient(HCONN conn, LPVOID buffer, LPDWORD size);
  static BOOL SITEDROP_ISAPI_CALL ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                                        LPDWORD dataType);

  EXTENSION_CONTROL_BLOCK ecb_;
};

}  // namespace sitedrop::testing

#endif  // SITEDROP_TESTS_SUPPORT_FAKESERVER_H
