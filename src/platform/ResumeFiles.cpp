#include "platform/ResumeFiles.h"

#include <chrono>
#include <random>

namespace sitedrop {

std::string RandomHex(size_t count) {
  static const char kHex[] = "0123456789abcdef";
  // std::random_device reads the system's source (getrandom on Linux, rand_s on Windows), never a seed.
  std::random_device source;
  std::string text;
  text.reserve(count * 2);
  unsigned int word = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i % 4 == 0) word = source();
    const unsigned int b = (word >> (8 * (i % 4))) & 0xFF;
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

int64_t UnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace sitedrop
