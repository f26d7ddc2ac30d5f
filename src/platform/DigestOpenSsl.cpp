/*
 * Computes digests with OpenSSL's EVP interface. The factory picks the algorithm, the constructor
 * starts the context, updates feed it, and the final call reads the result; any OpenSSL failure
 * becomes an Exception.
 */
#include <openssl/evp.h>

#include "platform/Digest.h"
#include "platform/Exceptions.h"

namespace sitedrop {

const char* const kDigestAlgorithms = "sha1,sha256";

namespace {

class TOpenSslDigest : public TDigest {
 public:
  explicit TOpenSslDigest(const EVP_MD* type) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, type, nullptr) != 1) {
      // A constructor that throws never runs its destructor, so the context must be freed here.
      // EVP_MD_CTX_free accepts null, which covers a failed allocation.
      EVP_MD_CTX_free(context_);
      throw Exception("EVP_DigestInit_ex failed");
    }
  }
  ~TOpenSslDigest() override { EVP_MD_CTX_free(context_); }
  TOpenSslDigest(const TOpenSslDigest&) = delete;
  TOpenSslDigest& operator=(const TOpenSslDigest&) = delete;

  void Update(const void* data, size_t count) override {
    if (EVP_DigestUpdate(context_, data, count) != 1) throw Exception("EVP_DigestUpdate failed");
  }

  std::string Final() override {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_, value, &size) != 1) throw Exception("EVP_DigestFinal_ex failed");
    // The size is passed explicitly because a digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(value), size);
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

std::unique_ptr<TDigest> TDigest::Make(const std::string& algorithm) {
  if (algorithm == "sha1") return std::make_unique<TOpenSslDigest>(EVP_sha1());
  if (algorithm == "sha256") return std::make_unique<TOpenSslDigest>(EVP_sha256());
  return nullptr;
}

}  // namespace sitedrop
