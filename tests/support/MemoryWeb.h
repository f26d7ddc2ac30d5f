// An in-memory request and response: the web objects without a server.
#ifndef SITEDROP_TESTS_SUPPORT_MEMORYWEB_H
#define SITEDROP_TESTS_SUPPORT_MEMORYWEB_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "web/WebRequest.h"

namespace sitedrop::testing {

class TMemoryRequest : public TWebRequest {
 public:
  std::string method = "POST";
  std::string pathInfo;
  std::map<std::string, std::string> variables;
  std::string held;
  // What the client reads deliver, in order: each read takes at most its count from the front chunk, and
  // an empty chunk makes one read return 0. Once they are used up a read returns readAtEnd (0: nothing came; -1:
  // failed).
  std::vector<std::string> chunks;
  int32_t readAtEnd = 0;
  // When set, a client read raises it instead of reading.
  std::function<void()> readFailure;
  // Every count a client read asked for.
  std::vector<int32_t> readRequests;
  // Every text handed to the log.
  std::vector<std::string> logTexts;

  std::string Method() const override { return method; }
  std::string PathInfo() const override { return pathInfo; }
  std::string ServerVariable(const std::string& name) const override;
  std::span<const uint8_t> HeldBody() const override;
  int32_t ReadClient(void* buffer, int32_t count) override;
  void AppendToLog(const std::string& text) override { logTexts.push_back(text); }
};

class TMemoryResponse : public TWebResponse {
 public:
  int sendCount = 0;
  void SendResponse() override {
    ++sendCount;
    MarkSent();
  }
};

}  // namespace sitedrop::testing

#endif  // SITEDROP_TESTS_SUPPORT_MEMORYWEB_H
