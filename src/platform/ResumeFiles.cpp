#include "platform/ResumeFiles.h"

#include <chrono>
#include <memory>

namespace sitedrop {

std::string RandomHex(size_t count) {
  static const char kHex[] = "0123456789abcdef";
  // Not std::random_device: libstdc++ reads it from the processor's RDSEED where there is one, an
  // instruction that fails under load and is retried in a spin, which cost a quarter of the server's time
  // when many uploads were made at once.
  uint8_t small[32];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* bytes = small;
  if (count > sizeof small) bytes = (large = std::make_unique<uint8_t[]>(count)).get();
  SystemRandomBytes(bytes, count);
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

int64_t UnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace sitedrop
