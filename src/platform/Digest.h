// Message digests of a stream of bytes, from the system's cryptography library: OpenSSL's libcrypto on
// POSIX, CNG (bcrypt) on Windows.
#ifndef SITEDROP_PLATFORM_DIGEST_H
#define SITEDROP_PLATFORM_DIGEST_H

#include <cstddef>
#include <memory>
#include <string>

namespace sitedrop {

// The algorithms known, comma-separated, in the names the tus protocol gives them.
extern const char* const kDigestAlgorithms;  // "sha1,sha256"

// One digest being computed. Not copyable; belongs to one thread.
class TDigest {
 public:
  // A new digest of the algorithm named (exactly "sha1" or "sha256"); null for any other name. Throws
  // Exception when the system's library cannot make one.
  static std::unique_ptr<TDigest> Make(const std::string& algorithm);

  virtual ~TDigest() = default;
  // Adds count bytes.
  virtual void Update(const void* data, size_t count) = 0;
  // The digest of every byte added, as raw bytes (20 for sha1, 32 for sha256). Call once, last.
  virtual std::string Final() = 0;
};

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_DIGEST_H
