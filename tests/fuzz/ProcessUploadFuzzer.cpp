// Runs ProcessUpload over arbitrary bodies into a storage root of its own, and stops at the first body
// that writes outside the root or leaves a temporary file behind.
//
// The first byte of each input picks the site's rules (replace or not, the extension list, the size
// limit); the rest is the body.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Exceptions.h"
#include "upload/Unit1.h"

namespace fs = std::filesystem;
using namespace sitedrop;

namespace {

struct TSandbox {
  TSandbox() {
    char pattern[] = "/tmp/sitedrop-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    store = root / "store";
  }
  ~TSandbox() {
    std::error_code error;
    fs::remove_all(root, error);
  }
  fs::path root;
  fs::path store;
};

TSandbox& Sandbox() {
  static TSandbox sandbox;
  return sandbox;
}

std::string Backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The store's temporary names: ".sitedrop-", 16 hex digits, ".tmp".
bool IsTemporaryName(const std::string& name) {
  static const std::string kHead = ".sitedrop-", kTail = ".tmp";
  if (name.size() != kHead.size() + 16 + kTail.size()) return false;
  if (name.compare(0, kHead.size(), kHead) != 0 || name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0) {
    return false;
  }
  for (size_t i = kHead.size(); i < kHead.size() + 16; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Everything below the sandbox must be the store and what lies in it, and no temporary file may remain.
void CheckSandbox() {
  const TSandbox& sandbox = Sandbox();
  for (const auto& entry : fs::directory_iterator(sandbox.root)) {
    if (entry.path() != sandbox.store) {
      std::fprintf(stderr, "written outside the storage root: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.store)) {
    if (entry.is_regular_file() && IsTemporaryName(entry.path().filename().string())) {
      std::fprintf(stderr, "temporary file left: %s\n", entry.path().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int runs = 0;
  TSandbox& sandbox = Sandbox();
  if (runs++ % 256 == 0) {
    std::error_code error;
    fs::remove_all(sandbox.store, error);
  }
  fs::create_directories(sandbox.store);
  if (size == 0) return 0;

  const uint8_t rules = data[0];
  TSiteSettings settings;
  settings.DirRoot = Backslashed(sandbox.store.string() + "/");
  settings.HttpRoot = "/files/";
  settings.AllowReplace = (rules & 1) ? "yes" : "no";
  settings.Extensions = (rules & 2) ? "*" : "jpg,txt,???,.a";
  settings.MaxSizeKb = (rules & 4) ? 0 : 1024;
  settings.Maxsize = std::to_string(settings.MaxSizeKb);

  TMemoryStream body;
  body.Write(data + 1, static_cast<int32_t>(size - 1));
  TUploadState state;
  try {
    TWebModule1().ProcessUpload(body, settings, state);
  } catch (const Exception&) {
    // Creation and write failures are answers too; what matters is what they leave behind.
  }
  CheckSandbox();
  return 0;
}
