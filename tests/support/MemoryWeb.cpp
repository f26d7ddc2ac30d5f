/*
 * Answers the web request interface from fields the test fills in, and records the count of each
 * client read.
 */
#include "support/MemoryWeb.h"

#include <algorithm>
#include <cstring>

namespace sitedrop::testing {

std::string TMemoryRequest::ServerVariable(const std::string& name) const {
  const auto it = variables.find(name);
  return it == variables.end() ? std::string() : it->second;
}

std::span<const uint8_t> TMemoryRequest::HeldBody() const {
  return {reinterpret_cast<const uint8_t*>(held.data()), held.size()};
}

int32_t TMemoryRequest::ReadClient(void* buffer, int32_t count) {
  // Recorded before readFailure can throw, so a read that fails this way is still counted.
  readRequests.push_back(count);
  if (readFailure) readFailure();
  if (chunks.empty()) return readAtEnd;
  std::string& chunk = chunks.front();
  const size_t n = std::min<size_t>(static_cast<size_t>(count), chunk.size());
  std::memcpy(buffer, chunk.data(), n);
  chunk.erase(0, n);
  if (chunk.empty()) chunks.pop_front();
  return static_cast<int32_t>(n);
}

}  // namespace sitedrop::testing
