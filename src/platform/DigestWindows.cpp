/*
 * Computes digests with Windows CNG. Each object opens its own algorithm provider and creates one
 * hash on it, and both handles are released together on destruction or on a failed construction.
 * The digest length is asked of the provider and later sizes the result.
 */
#include <windows.h>
// <bcrypt.h> needs the types of <windows.h> first.
#include <bcrypt.h>

#include "platform/Digest.h"
#include "platform/Exceptions.h"

namespace sitedrop {

const char* const kDigestAlgorithms = "sha1,sha256";

namespace {

// Negative NTSTATUS values are the warnings and errors.
bool Succeeded(NTSTATUS status) { return status >= 0; }

class TCngDigest : public TDigest {
 public:
  explicit TCngDigest(LPCWSTR algorithm) {
    DWORD size = 0;
    DWORD got = 0;
    // The order matters: the later calls need the open provider, and || stops at the first
    // failure.
    if (!Succeeded(::BCryptOpenAlgorithmProvider(&provider_, algorithm, nullptr, 0)) ||
        !Succeeded(::BCryptGetProperty(provider_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size,
                                       &got, 0)) ||
        !Succeeded(::BCryptCreateHash(provider_, &hash_, nullptr, 0, nullptr, 0, 0))) {
      // The destructor does not run after a throwing constructor, so whatever was opened is
      // released here.
      Close();
      throw Exception("BCryptCreateHash failed");
    }
    size_ = size;
  }
  ~TCngDigest() override { Close(); }
  TCngDigest(const TCngDigest&) = delete;
  TCngDigest& operator=(const TCngDigest&) = delete;

  void Update(const void* data, size_t count) override {
    const auto* p = static_cast<const unsigned char*>(data);
    while (count > 0) {
      // BCryptHashData takes a 32-bit count, so larger input goes in pieces of at most 1 GiB; 2.5
      // GiB takes three calls.
      const ULONG n = static_cast<ULONG>(count < (1u << 30) ? count : (1u << 30));
      if (!Succeeded(::BCryptHashData(hash_, const_cast<PUCHAR>(p), n, 0))) throw Exception("BCryptHashData failed");
      p += n;
      count -= n;
    }
  }

  std::string Final() override {
    std::string value(size_, '\0');
    if (!Succeeded(::BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(value.data()), size_, 0))) {
      throw Exception("BCryptFinishHash failed");
    }
    return value;
  }

 private:
  // The hash goes before the provider it was created on. Null handles are skipped, so this also
  // works after a partial construction.
  void Close() noexcept {
    if (hash_) ::BCryptDestroyHash(hash_);
    if (provider_) ::BCryptCloseAlgorithmProvider(provider_, 0);
    hash_ = nullptr;
    provider_ = nullptr;
  }

  BCRYPT_ALG_HANDLE provider_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  DWORD size_ = 0;
};

}  // namespace

std::unique_ptr<TDigest> TDigest::Make(const std::string& algorithm) {
  if (algorithm == "sha1") return std::make_unique<TCngDigest>(BCRYPT_SHA1_ALGORITHM);
  if (algorithm == "sha256") return std::make_unique<TCngDigest>(BCRYPT_SHA256_ALGORITHM);
  return nullptr;
}

}  // namespace sitedrop
