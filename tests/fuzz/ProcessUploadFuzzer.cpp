// Drives the form reader and ProcessUpload over arbitrary bodies, delivered in pieces of random sizes, into
// a storage root of its own. Stops at the first body
// - that the reader reads otherwise than the form's rule spelled out plainly over the whole body (below);
// - whose stored file differs from the content that rule finds;
// - that writes outside the root, leaves a temporary file behind, or, when refused or failed, leaves the
//   storage tree other than it was.
//
// The first byte of each input picks the site's rules (replace or not, the extension list, the size
// limit), the second the sizes of the pieces; the rest is the body.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "upload/ClientNames.h"
#include "upload/FormReader.h"
#include "upload/Unit1.h"
#include "upload/UploadNames.h"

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

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The form's rule over the whole body: the first part's header block up to the first CR LF CR LF, the
// directory value up to the next CR LF, the file part's header block up to the next CR LF CR LF, the
// content up to the first CR LF + the header block's first line followed by "--" or CR LF; with the
// bounds on the first line, the delimiter line, the directory value and the header block.
struct TReference {
  bool complete = false;
  std::string targetDir;
  std::string fileName;
  std::string content;
};

TReference ReadPlainly(std::string_view body) {
  TReference ref;
  const size_t first = body.find("\r\n\r\n");
  if (first == std::string_view::npos || body.find("\r\n") > kDelimiterLineLimit) return ref;
  const size_t valueStart = first + 4;
  const size_t valueEnd = body.find("\r\n", valueStart);
  if (valueEnd == std::string_view::npos || valueEnd - valueStart > kFormSegmentLimit) return ref;
  ref.targetDir = ComposedName(NormaliseTargetDir(body.substr(valueStart, valueEnd - valueStart)));
  const size_t headerStart = valueEnd + 2;
  const size_t headerEnd = body.find("\r\n\r\n", headerStart);
  if (headerEnd == std::string_view::npos) return ref;
  const size_t contentStart = headerEnd + 4;
  if (contentStart - headerStart > kFormSegmentLimit) return ref;
  const std::string_view header = body.substr(headerStart, contentStart - headerStart);
  ref.fileName = ComposedName(PartFileName(header));
  const std::string_view delimiter = header.substr(0, header.find("\r\n"));
  if (delimiter.size() > kDelimiterLineLimit) return ref;
  const std::string needle = "\r\n" + std::string(delimiter);
  for (size_t at = body.find(needle, contentStart); at != std::string_view::npos; at = body.find(needle, at + 1)) {
    const std::string_view after = body.substr(at + needle.size(), 2);
    if (after == "--" || after == "\r\n") {
      ref.complete = true;
      ref.content = std::string(body.substr(contentStart, at - contentStart));
      return ref;
    }
  }
  return ref;
}

class TCollect : public TFormReader::TSink {
 public:
  void FileHeader(const std::string&) override {}
  void Content(const uint8_t* data, size_t count) override {
    if (count == 0) Fail("an empty piece of content");
    content.append(reinterpret_cast<const char*>(data), count);
  }
  std::string content;
};

uint32_t Next(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The reader fed in pieces of random sizes must read what the plain rule reads.
void CheckReader(std::string_view body, uint32_t seed, const TReference& ref) {
  TUploadState state;
  TCollect collect;
  TFormReader reader(state, collect);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t at = 0; at < body.size();) {
    const uint32_t r = Next(x);
    const size_t n = std::min<size_t>(body.size() - at, (r & 0x300) == 0 ? 4096 : 1 + r % 24);
    reader.Feed({reinterpret_cast<const uint8_t*>(body.data()) + at, n});
    at += n;
  }
  if (reader.Complete() != ref.complete) Fail("the reader and the plain rule disagree on completeness");
  if (state.TargetDir != ref.targetDir) Fail("the reader and the plain rule disagree on TargetDir");
  if (state.FileName != ref.fileName) Fail("the reader and the plain rule disagree on FileName");
  if (ref.complete && collect.content != ref.content) Fail("the reader and the plain rule disagree on the content");
}

// The store's temporary names: ".sitedrop-", 16 hex digits, ".tmp".
bool IsTemporaryName(const std::string& name) {
  static const std::string kHead = ".sitedrop-", kTail = ".tmp";
  if (name.size() != kHead.size() + 16 + kTail.size()) return false;
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  for (size_t i = kHead.size(); i < kHead.size() + 16; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

std::set<std::string> Tree(const fs::path& store) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(store)) names.insert(entry.path().string());
  return names;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  if (size < 2) return 0;

  const uint8_t rules = data[0];
  const uint8_t pieces = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const TReference ref = ReadPlainly(body);
  CheckReader(body, pieces, ref);

  TSiteSettings settings;
  settings.DirRoot = Backslashed(sandbox.store.string() + "/");
  settings.HttpRoot = "/files/";
  settings.AllowReplace = (rules & 1) ? "yes" : "no";
  settings.Extensions = (rules & 2) ? "*" : "jpg,txt,???,.a";
  settings.MaxSizeKb = (rules & 4) ? 0 : 1024;
  settings.Maxsize = std::to_string(settings.MaxSizeKb);
  settings.Durable = "no";  // the flushes change nothing a fuzzer can see, and cost most of its time

  const std::set<std::string> before = Tree(sandbox.store);
  TMemoryBody source({reinterpret_cast<const uint8_t*>(body.data()), body.size()}, 1 + pieces % 32);
  TSiteFiles files(DefaultEnv());
  TWebModule1 module(DefaultEnv(), files);
  TUploadState state;
  bool stored = false;
  try {
    TPendingUpload upload = module.ProcessUpload(source, settings, state);
    if (upload.Pending()) {
      upload.Place(state);
      stored = state.ErrorMessage.empty();
    }
  } catch (const Exception&) {
    // Creation and write failures are answers too; what matters is what they leave behind.
  }
  if (stored) {
    if (!ref.complete) Fail("stored from an incomplete form");
    const std::string target = SystemPath(settings.DirRoot + StoredTail(state));  // the names' stored form
    if (Contents(target) != ref.content) Fail("the stored bytes differ from the content");
  }

  for (const auto& entry : fs::directory_iterator(sandbox.root)) {
    if (entry.path() != sandbox.store) Fail("written outside the storage root");
  }
  const std::set<std::string> after = Tree(sandbox.store);
  for (const std::string& name : after) {
    if (IsTemporaryName(fs::path(name).filename().string())) Fail("a temporary file left behind");
  }
  if (!stored && after != before) Fail("a refused or failed upload changed the storage tree");
  return 0;
}
