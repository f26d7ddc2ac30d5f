// Resumable uploads (tus 1.0.0) through the built library's exports, driven by a fake server: each status
// and header of the protocol, the site's rules at creation, the placement at completion, and what is left
// in ResumeDir.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "isapi/isapi.h"
#include "support/FakeServer.h"
#include "support/Forms.h"
#include "support/TempDir.h"

namespace sitedrop {
namespace {

using testing::Form;
using testing::ListDir;
using testing::ReadFile;
using testing::TFakeServer;
using testing::TTempDir;
using testing::WriteFile;
using testing::WriteSiteFiles;

#ifdef _WIN32
// The name under which the built library is copied into the test's directory.
const char kLibraryName[] = "sitedrop.dll";
// Turns each forward slash into a backslash. The tests use it for the settings and also for the
// paths expected inside refusal pages, so both sides are spelled alike.
std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}
#else
const char kLibraryName[] = "sitedrop.so";
// Nothing to convert here; the same signature lets the tests call it on both platforms.
std::string Native(std::string path) { return path; }
#endif

// The library and its request entry; closed again when the object goes.
class TExtension {
 public:
  // A failed load or a missing entry throws nothing and leaves proc_ null, so Loaded() has to be
  // asked before Run().
  explicit TExtension(const std::string& path) {
#ifdef _WIN32
    handle_ = ::LoadLibraryA(path.c_str());
    if (handle_) {
      // GetProcAddress returns a general function pointer. The step through void (*)() avoids the
      // compiler warning about a cast between unrelated function types.
      proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(
          reinterpret_cast<void (*)()>(::GetProcAddress(handle_, "HttpExtensionProc")));
    }
#else
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a request. RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(::dlsym(handle_, "HttpExtensionProc"));
#endif
  }
  ~TExtension() {
#ifdef _WIN32
    if (handle_) ::FreeLibrary(handle_);
#else
    if (handle_) ::dlclose(handle_);
#endif
  }
  // A copy would close the same handle a second time.
  TExtension(const TExtension&) = delete;
  TExtension& operator=(const TExtension&) = delete;
  bool Loaded() const { return proc_ != nullptr; }
  // Calls through proc_ without a check, so the library must be loaded. What the client gets is
  // read from the server afterwards.
  DWORD Run(TFakeServer& server) const { return proc_(server.ECB()); }

 private:
#ifdef _WIN32
  HMODULE handle_ = nullptr;
#else
  void* handle_ = nullptr;
#endif
  PFN_HTTPEXTENSIONPROC proc_ = nullptr;
};

// Standard base64 with padding: "hello" becomes "aGVsbG8=", where "hel" gives "aGVs" and the two
// bytes left give "bG8=".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for strings shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter for bytes from 0x80 up, such as those of an accented UTF-8 name. As a
    // signed char they would be negative and set the high bits of v, and the index would leave the
    // alphabet.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte left: its 8 bits fill two characters, the second padded with zero bits, so "d" gives
  // "ZA==". When the length is a multiple of three, neither branch runs.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: 16 bits fill three characters and one "=" completes the group.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// "filename <b64>,dir <b64>"
std::string Metadata(const std::string& name, const std::string& dir = "d") {
  // Metadata("x.txt") gives "filename eC50eHQ=,dir ZA==". A HEAD test compares the server's answer
  // with this same string, so key order and spacing count.
  return "filename " + Base64(name) + ",dir " + Base64(dir);
}

// What the client of one request receives.
struct TAnswer {
  // The first status the server was given, empty if there was none. The locking test relies on
  // empty meaning that no request has been made yet.
  std::string Status;
  std::string Headers;
  std::string Body;

  // The value of a header line, or "(none)".
  std::string Header(const std::string& name) const {
    // The line break before the name ties the match to the start of a line, so "Length" is not
    // found inside "Upload-Length". The block gets one too, or its first header would be missed.
    // The comparison is case-sensitive.
    const std::string head = "\r\n" + name + ": ";
    const std::string block = "\r\n" + Headers;
    const size_t at = block.find(head);
    if (at == std::string::npos) return "(none)";
    const size_t start = at + head.size();
    // If no line break follows, find gives npos and the length is still larger than what is left,
    // so substr takes the rest of the block.
    return block.substr(start, block.find("\r\n", start) - start);
  }
};

// The sha1 digests of the two test bodies, base64 (computed with sha1sum | xxd -r -p | base64).
const char kSha1Hello[] = "qvTGHdzF6KLavt4PO0gs2a6pQ00=";  // "hello"
const char kSha256Hello[] = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";

// Gives each test its own directory with a copy of the library, settings, store and ResumeDir, so
// the exact listings of what is left hold in any test order. Call() sends one request through the
// real entry point; Tus() and Chunk() build its headers, and Create() starts an upload for the
// tests that continue one.
class ResumableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy lies beside the sitedrop.ini written below; the tests pass the library no path to
    // its settings.
    std::filesystem::copy_file(SITEDROP_EXTENSION_PATH, dir / kLibraryName);
    WriteSiteFiles(dir);
    std::filesystem::create_directory(dir / "resume");
    // The directory that Metadata() names by default. create_directory makes one level and throws
    // if the parent is missing, so this has to follow WriteSiteFiles.
    std::filesystem::create_directory(dir / "store/d");
    // The settings are on disk before the library is loaded, so it cannot start without them.
    WriteSettings("");
    extension = std::make_unique<TExtension>(Native(dir / kLibraryName));
    // A fatal failure in SetUp keeps the test body from running, and so keeps Run() from calling a
    // null pointer.
    ASSERT_TRUE(extension->Loaded());
  }

  // Writes two sites, chosen by host name. They share the common lines, and with an empty extra
  // ResumeDir is the one difference, so a different answer from form.example comes from its
  // absence.
  void WriteSettings(const std::string& extra) {
    const std::string common = "Extensions=jpg,txt\nDirRoot=" + Native(dir / "store/") +
                               "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + Native(dir / "ok.html") +
                               "\nPageError=" + Native(dir / "error.html") + "\n";
    WriteFile(dir / "sitedrop.ini", "[tus.example]\n" + extra + "ResumeDir=" + Native(dir / "resume/") + "\n" + common +
                                        "[form.example]\n" + common);
  }

  // One request: method, path info, header variables (HTTP_...), body (held whole, or the first held
  // bytes and the rest in one read).
  TAnswer Call(const std::string& method, const std::string& path, std::map<std::string, std::string> headers,
               const std::string& body = "", size_t held = std::string::npos, const char* host = "tus.example") {
    TFakeServer server;
    server.method = method;
    server.pathInfo = path;
    server.variables["HTTP_HOST"] = host;
    // The creation's Location is expected to extend this URL: "/upload" leads to "/upload/<id>".
    server.variables["URL"] = "/upload" + path;
    // Assigned after the two defaults, so a caller can replace them.
    for (auto& [name, value] : headers) server.variables[name] = value;
    server.Body(body, held);
    extension->Run(server);
    TAnswer answer;
    // Without the check a request that set no status would index an empty vector. This way it
    // shows up as a failed comparison with "".
    if (!server.statusTexts.empty()) answer.Status = server.statusTexts[0];
    if (!server.headerBlocks.empty()) answer.Headers = server.headerBlocks[0];
    answer.Body = server.Written();
    return answer;
  }

  static std::map<std::string, std::string> Tus(std::map<std::string, std::string> more = {}) {
    // emplace leaves an existing key alone, so a version set by the caller stands. The map is
    // taken by value and the caller's own is not changed.
    more.emplace("HTTP_TUS_RESUMABLE", "1.0.0");
    return more;
  }
  static std::map<std::string, std::string> Chunk(const std::string& offset,
                                                  std::map<std::string, std::string> more = {}) {
    // The offset is text, so a test could also send one that is no number. As in Tus(), an entry
    // already in more wins.
    more.emplace("HTTP_UPLOAD_OFFSET", offset);
    more.emplace("CONTENT_TYPE", "application/offset+octet-stream");
    return Tus(more);
  }

  // Creates an upload of length bytes named name; returns its path info ("/<id>").
  std::string Create(const std::string& length, const std::string& name = "x.txt") {
    // Sent without a body, so the upload stays open for any length above zero. A length of "0"
    // would complete it at once.
    const TAnswer answer =
        Call("POST", "", Tus({{"HTTP_UPLOAD_LENGTH", length}, {"HTTP_UPLOAD_METADATA", Metadata(name)}}));
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(answer.Status, "201 Created");
    const std::string location = answer.Header("Location");
    EXPECT_EQ(location.rfind("/upload/", 0), 0u) << location;
    // Drops the seven characters of "/upload" and keeps the slash: "/upload/ab12" becomes "/ab12".
    // If Location was absent, "(none)" has six characters and substr throws, which ends the test
    // as failed.
    return location.substr(7);
  }

  // Declared before extension and therefore destroyed after it: the library is unloaded first.
  // Windows does not delete a DLL that is still loaded.
  TTempDir dir;
  std::unique_ptr<TExtension> extension;
};

// Requests that are answered at once, each with its status and the headers that matter.
TEST_F(ResumableTest, EachRequestGetsTheProtocolsStatusAndHeaders) {
  // These files exist so that the refusals below have a single cause. A 404 for taken.exe, for
  // instance, must come from its extension, since the file itself is there.
  WriteFile(dir / "store/d/taken.txt", "old");
  WriteFile(dir / "store/d/taken.exe", "old");
#ifndef _WIN32
  WriteFile(dir / "store/d/x\n.txt", "old");  // a name Windows has no file for
#endif
  struct TCase {
    const char* Name;
    // Also decides the path the request is sent to, in the loop below.
    std::string Method;
    std::map<std::string, std::string> Headers;
    std::string Body;
    std::string Status;
    std::map<std::string, std::string> Expect;  // header values; "(none)" for an absent one
    std::string Page;                           // the body, when it matters
  };
  const std::string md = Metadata("x.txt");
  // The size limit counts whole kilobytes: 1049599 / 1024 rounds down to 1024 and is admitted, one
  // byte more would make 1025, and 2097152 is reported as 2048 kb. The literals are split after
  // "cr\xE9" because a hex escape takes in all hex digits that follow, and the next letter is an
  // "e". Cases with two faults fix which rule answers first.
  const TCase cases[] = {
      {"options",
       "OPTIONS",
       {},
       "",
       "204 No Content",
       {{"Tus-Version", "1.0.0"},
        {"Tus-Extension", "creation,creation-with-upload,termination,expiration,checksum"},
        {"Tus-Max-Size", "1049599"},
        {"Tus-Checksum-Algorithm", "sha1,sha256"},
        {"Tus-Resumable", "(none)"}},
       ""},
      {"another version",
       "POST",
       {{"HTTP_TUS_RESUMABLE", "0.2.2"}, {"HTTP_UPLOAD_LENGTH", "5"}},
       "",
       "412 Precondition Failed",
       {{"Tus-Version", "1.0.0"}, {"Tus-Resumable", "1.0.0"}},
       ""},
      {"no length",
       "POST",
       Tus({{"HTTP_UPLOAD_METADATA", md}}),
       "",
       "400 Bad Request",
       {{"Tus-Resumable", "1.0.0"}},
       ""},
      {"deferred length",
       "POST",
       Tus({{"HTTP_UPLOAD_DEFER_LENGTH", "1"}, {"HTTP_UPLOAD_METADATA", md}}),
       "",
       "400 Bad Request",
       {},
       ""},
      {"length no number",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "-5"}, {"HTTP_UPLOAD_METADATA", md}}),
       "",
       "400 Bad Request",
       {},
       ""},
      {"metadata no base64",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "5"}, {"HTTP_UPLOAD_METADATA", "filename !!!"}}),
       "",
       "400 Bad Request",
       {},
       ""},
      {"extension refused",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "5"}, {"HTTP_UPLOAD_METADATA", Metadata("x.exe")}}),
       "",
       "403 Forbidden",
       {{"Location", "(none)"}},
       "ERR[Type de fichier non autoris\xE9 ! (exe)]\r\n"},
      {"too large",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "2097152"}, {"HTTP_UPLOAD_METADATA", md}}),
       "",
       "413 Content Too Large",
       {},
       "ERR[Taille de fichier (2048 kb) sup\xE9rieure \xE0 1024 kb !]\r\n"},
      {"largest size admitted",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "1049599"}, {"HTTP_UPLOAD_METADATA", md}}),
       "",
       "201 Created",
       {},
       ""},
      {"file exists",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "5"}, {"HTTP_UPLOAD_METADATA", Metadata("taken.txt")}}),
       "",
       "403 Forbidden",
       {},
       "ERR[Ce fichier existe d\xE9j\xE0 !]\r\n"},
      {"the extension wins over the size",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "2097152"}, {"HTTP_UPLOAD_METADATA", Metadata("x.exe")}}),
       "",
       "403 Forbidden",
       {},
       "ERR[Type de fichier non autoris\xE9 ! (exe)]\r\n"},
      {"two levels of directory",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "5"}, {"HTTP_UPLOAD_METADATA", Metadata("x.txt", "new/deeper")}}),
       "",
       "403 Forbidden",
       {},
       "ERR[Impossible de cr\xE9"
       "er le fichier " +
           Native(dir / "store/") + "new/deeper" + Native("/") + "x.txt]\r\n"},
      {"control byte",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "5"}, {"HTTP_UPLOAD_METADATA", Metadata("x\x01.txt")}}),
       "",
       "403 Forbidden",
       {},
       "ERR[Impossible de cr\xE9"
       "er le fichier " +
           Native(dir / "store/") + "d" + Native("/") + "x\x01.txt]\r\n"},
      {"body of another type",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "5"}, {"HTTP_UPLOAD_METADATA", md}, {"CONTENT_TYPE", "text/plain"}}),
       "hello",
       "415 Unsupported Media Type",
       {},
       ""},
      {"whole file whose checksum differs",
       "POST",
       Tus({{"HTTP_UPLOAD_LENGTH", "5"},
            {"HTTP_UPLOAD_METADATA", Metadata("sum.txt")},
            {"CONTENT_TYPE", "application/offset+octet-stream"},
            {"HTTP_UPLOAD_CHECKSUM", std::string("sha1 ") + kSha1Hello}}),
       "hellO",
       "460 Checksum Mismatch",
       {{"X-Sitedrop-Url", "(none)"}},
       ""},
      {"head of no upload",
       "HEAD",
       Tus(),
       "",
       "404 Not Found",
       {{"Cache-Control", "no-store"}, {"Tus-Resumable", "1.0.0"}, {"Content-Length", "0"}},
       ""},
      {"patch of no upload", "PATCH", Chunk("0"), "", "404 Not Found", {}, ""},
      {"delete of no upload", "DELETE", Tus(), "", "404 Not Found", {}, ""},
      {"patch of another type",
       "PATCH",
       Tus({{"HTTP_UPLOAD_OFFSET", "0"}, {"CONTENT_TYPE", "text/plain"}}),
       "",
       "415 Unsupported Media Type",
       {},
       ""},
      {"patch without offset",
       "PATCH",
       Tus({{"CONTENT_TYPE", "application/offset+octet-stream"}}),
       "",
       "400 Bad Request",
       {},
       ""},
      {"unknown checksum", "PATCH", Chunk("0", {{"HTTP_UPLOAD_CHECKSUM", "md4 AAAA"}}), "", "400 Bad Request", {}, ""},
      // The success page of a stored file, for a client that learnt its URL from X-Sitedrop-Url; only for a
      // URL that an upload could have been given, of a file that is there.
      {"success page",
       "GET",
       Tus({{"HTTP_X_SITEDROP_URL", "/files/d/taken.txt"}}),
       "",
       "200 OK",
       {{"Tus-Resumable", "1.0.0"}},
       "OK[/files/d/taken.txt]\r\n"},
      {"success page of no file",
       "GET",
       Tus({{"HTTP_X_SITEDROP_URL", "/files/d/none.txt"}}),
       "",
       "404 Not Found",
       {},
       ""},
      {"success page outside HttpRoot",
       "GET",
       Tus({{"HTTP_X_SITEDROP_URL", "/other/d/taken.txt"}}),
       "",
       "404 Not Found",
       {},
       ""},
      {"success page through ..",
       "GET",
       Tus({{"HTTP_X_SITEDROP_URL", "/files/d/%2E%2E/d/taken.txt"}}),
       "",
       "404 Not Found",
       {},
       ""},
      {"success page of a URL encoded otherwise",
       "GET",
       Tus({{"HTTP_X_SITEDROP_URL", "/files/d/taken%2etxt"}}),
       "",
       "404 Not Found",
       {},
       ""},
      {"success page of a bad escape",
       "GET",
       Tus({{"HTTP_X_SITEDROP_URL", "/files/d/taken.tx%"}}),
       "",
       "404 Not Found",
       {},
       ""},
      {"success page of an extension refused",
       "GET",
       Tus({{"HTTP_X_SITEDROP_URL", "/files/d/taken.exe"}}),
       "",
       "404 Not Found",
       {},
       ""},
      {"success page of a control byte",
       "GET",
       Tus({{"HTTP_X_SITEDROP_URL", "/files/d/x%0A.txt"}}),
       "",
       "404 Not Found",
       {},
       ""},
      {"success page of a directory", "GET", Tus({{"HTTP_X_SITEDROP_URL", "/files/d/"}}), "", "404 Not Found", {}, ""},
      {"another method",
       "GET",
       Tus(),
       "",
       "405 Method Not Allowed",
       {{"Allow", "OPTIONS, HEAD, POST, PATCH, DELETE"}},
       ""},
  };
  for (const TCase& c : cases) {
    // Creation and OPTIONS go to the bare URL. The other methods get a well-formed id that belongs
    // to no upload, so the patches with a bad type, offset or checksum also show that those are
    // refused before the id is looked up.
    const std::string path = c.Method == "POST" || c.Method == "OPTIONS" ? "" : "/0123456789abcdef0123456789abcdef";
    const TAnswer answer = Call(c.Method, path, c.Headers, c.Body);
    EXPECT_EQ(answer.Status, c.Status) << c.Name;
    for (const auto& [name, value] : c.Expect) {
      EXPECT_EQ(answer.Header(name), value) << c.Name << ": " << name;
    }
    // OPTIONS has its own expectation, "(none)". All other answers name the version, refusals
    // included.
    if (c.Method != "OPTIONS") {
      EXPECT_EQ(answer.Header("Tus-Resumable"), "1.0.0") << c.Name;
    }
    // The site's page for a refusal by its rules, nothing for the protocol's own refusals.
    if (!c.Page.empty() || c.Status.rfind("4", 0) == 0) {
      // For a 4xx case an empty Page therefore demands an empty body, while for a success it means
      // that the body is not compared.
      EXPECT_EQ(answer.Body, c.Page) << c.Name;
    }
  }
  // The creation whose checksum differed had brought all its five bytes, yet nothing may be
  // placed.
  EXPECT_FALSE(std::filesystem::exists(dir / "store/d/sum.txt"));
  // Only the upload that was admitted was made.
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(dir / "resume"), {},
                          [](const auto& e) { return e.path().extension() == ".info"; }),
            1);
}

TEST_F(ResumableTest, AnUploadInChunksIsPlacedAsAFormUploadAndLeavesNothingBehind) {
  // Eleven bytes are "hello world", sent below as five and six.
  const std::string path = Create("11");
  TAnswer head = Call("HEAD", path, Tus());
  EXPECT_EQ(head.Status, "200 OK");
  EXPECT_EQ(head.Header("Upload-Offset"), "0");
  EXPECT_EQ(head.Header("Upload-Length"), "11");
  EXPECT_EQ(head.Header("Upload-Metadata"), Metadata("x.txt"));
  EXPECT_EQ(head.Header("Cache-Control"), "no-store");
  // The time depends on the clock, so just its zone is compared. An absent header reads "(none)"
  // and fails as well.
  EXPECT_NE(head.Header("Upload-Expires").find(" GMT"), std::string::npos);

  // The first chunk partly held, partly read.
  TAnswer patch = Call("PATCH", path, Chunk("0"), "hello", 2);
  EXPECT_EQ(patch.Status, "204 No Content");
  // Two bytes were held and three came from the read; both have to count.
  EXPECT_EQ(patch.Header("Upload-Offset"), "5");
  // HTTP does not allow Content-Length in a 204 answer.
  EXPECT_EQ(patch.Header("Content-Length"), "(none)");
  EXPECT_NE(patch.Header("Upload-Expires"), "(none)");
  // The upload stands at 5, so a chunk for offset 3 is refused and not written over the bytes
  // already there.
  EXPECT_EQ(Call("PATCH", path, Chunk("3"), " world").Status, "409 Conflict");
  // Fifteen bytes from offset 5 would end at 20, beyond the 11 announced. The chunk is refused
  // whole, not cut to fit, as the unchanged offset below shows.
  EXPECT_EQ(Call("PATCH", path, Chunk("5"), " world and more").Status, "413 Content Too Large");
  EXPECT_EQ(Call("HEAD", path, Tus()).Header("Upload-Offset"), "5");
  EXPECT_FALSE(std::filesystem::exists(dir / "store/d/x.txt")) << "nothing is placed before the last byte";

  // 5 + 6 = 11, so this chunk completes the upload and its answer carries the URL of the stored
  // file.
  patch = Call("PATCH", path, Chunk("5"), " world");
  EXPECT_EQ(patch.Status, "204 No Content");
  EXPECT_EQ(patch.Header("Upload-Offset"), "11");
  EXPECT_EQ(patch.Header("X-Sitedrop-Url"), "/files/d/x.txt");
  EXPECT_EQ(ReadFile(dir / "store/d/x.txt"), "hello world");
  EXPECT_EQ(ListDir(dir / "resume"), "");
  // A completed upload is unknown afterwards. 410 is kept for one whose time ran out.
  EXPECT_EQ(Call("HEAD", path, Tus()).Status, "404 Not Found");
  // As readable as a file stored by the form's placement (a creation with the whole body takes it), not
  // only by its owner, as the part file was while it waited.
  Call("POST", "",
       Tus({{"HTTP_UPLOAD_LENGTH", "5"},
            {"HTTP_UPLOAD_METADATA", Metadata("whole.txt")},
            {"CONTENT_TYPE", "application/offset+octet-stream"}}),
       "whole");
  // Must be fatal: status() of a missing file does not throw, so the permissions compared below
  // would say nothing about a stored file.
  ASSERT_EQ(ReadFile(dir / "store/d/whole.txt"), "whole");
  EXPECT_EQ(std::filesystem::status(dir / "store/d/x.txt").permissions(),
            std::filesystem::status(dir / "store/d/whole.txt").permissions());
}

TEST_F(ResumableTest, CreationWithUploadMakesTheDirectoryAndStoresAWholeFileAtOnce) {
  // The store has no directory "new" yet, and the name holds two-byte UTF-8 characters.
  const TAnswer answer = Call("POST", "",
                              Tus({{"HTTP_UPLOAD_LENGTH", "5"},
                                   {"HTTP_UPLOAD_METADATA", Metadata("\xC3\xA9t\xC3\xA9.txt", "new")},
                                   {"CONTENT_TYPE", "application/offset+octet-stream"},
                                   {"HTTP_UPLOAD_CHECKSUM", std::string("sha256 ") + kSha256Hello}}),
                              "hello");
  EXPECT_EQ(answer.Status, "201 Created");
  EXPECT_EQ(answer.Header("Upload-Offset"), "5");
  // Each byte of the UTF-8 name is escaped on its own with upper-case digits: C3 A9 becomes
  // %C3%A9. The exact spelling matters, because a success page is given just for the URL as the
  // server would write it.
  EXPECT_EQ(answer.Header("X-Sitedrop-Url"), "/files/new/%C3%A9t%C3%A9.txt");
  // Its success page, asked with the URL the answer named, as a browser client asks it.
  EXPECT_EQ(Call("GET", "", Tus({{"HTTP_X_SITEDROP_URL", answer.Header("X-Sitedrop-Url")}})).Body,
            "OK[/files/new/%C3%A9t%C3%A9.txt]\r\n");
  // Stored under its characters (on Windows through the wide names, which the narrow path would miss).
  const std::string stored = dir / "store/new/\xC3\xA9t\xC3\xA9.txt";
  std::error_code error;
  // The u8string makes the path UTF-8 on both platforms. With the error argument a missing file
  // gives a huge size instead of an exception, and the comparison fails plainly.
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(std::u8string(stored.begin(), stored.end())), error), 5u);
  EXPECT_EQ(ListDir(dir / "resume"), "");

  // The directory's ".." are removed, as the form's are: it stays below DirRoot.
  const TAnswer climbing = Call("POST", "",
                                Tus({{"HTTP_UPLOAD_LENGTH", "2"},
                                     {"HTTP_UPLOAD_METADATA", Metadata("C:\\up\\in.txt", "../d")},
                                     {"CONTENT_TYPE", "application/offset+octet-stream"}}),
                                "in");
  // Removing ".." from "../d" leaves "/d", which after the root "/files/" gives the double slash.
  // The client's own folders are cut from the name.
  EXPECT_EQ(climbing.Header("X-Sitedrop-Url"), "/files//d/in.txt");
  // The URL has to be accepted back just as it was given, double slash included.
  EXPECT_EQ(Call("GET", "", Tus({{"HTTP_X_SITEDROP_URL", "/files//d/in.txt"}})).Status, "200 OK");
  EXPECT_EQ(ReadFile(dir / "store/d/in.txt"), "in");

  // A file of no bytes is complete at its creation.
  const TAnswer empty =
      Call("POST", "", Tus({{"HTTP_UPLOAD_LENGTH", "0"}, {"HTTP_UPLOAD_METADATA", Metadata("empty.txt")}}));
  // No chunk will ever follow, so the creation itself has to place the file, even without a body
  // or content type.
  EXPECT_EQ(empty.Status, "201 Created");
  EXPECT_EQ(empty.Header("X-Sitedrop-Url"), "/files/d/empty.txt");
  EXPECT_EQ(ReadFile(dir / "store/d/empty.txt"), "");
}

TEST_F(ResumableTest, AChunkWhoseChecksumDiffersIsDroppedAndOneThatMatchesCounts) {
  // Ten bytes, so that the upload is still open after five and its offset can be asked.
  const std::string path = Create("10");
  const TAnswer bad =
      Call("PATCH", path, Chunk("0", {{"HTTP_UPLOAD_CHECKSUM", std::string("sha1 ") + kSha1Hello}}), "hellO");
  EXPECT_EQ(bad.Status, "460 Checksum Mismatch");
  // The five wrong bytes do not count, so the client can send the same range again.
  EXPECT_EQ(Call("HEAD", path, Tus()).Header("Upload-Offset"), "0");
  const TAnswer good =
      Call("PATCH", path, Chunk("0", {{"HTTP_UPLOAD_CHECKSUM", std::string("sha1 ") + kSha1Hello}}), "hello");
  EXPECT_EQ(good.Status, "204 No Content");
  EXPECT_EQ(good.Header("Upload-Offset"), "5");
}

TEST_F(ResumableTest, ABodyCutShortKeepsWhatCameAndAChunkLeftByACrashIsNotCounted) {
  const std::string path = Create("10");
  {
    // Built by hand and not through Call(), because the announced length has to be larger than
    // what is delivered.
    TFakeServer server;
    server.method = "PATCH";
    server.pathInfo = path;
    // This assignment replaces the whole map, so the chunk's headers have to be added after it.
    server.variables = {{"HTTP_HOST", "tus.example"}, {"SERVER_PROTOCOL", "HTTP/1.1"}};
    for (auto& [name, value] : Chunk("0")) server.variables[name] = value;
    // Eight bytes are announced, three held and two read: 5 arrive.
    server.variables["CONTENT_LENGTH"] = "8";
    server.held = "abc";
    server.chunks = {"de"};  // then nothing: the client went away
    extension->Run(server);
  }
  // The chunk had no checksum to fail, so what arrived is kept and the client can go on from 5.
  EXPECT_EQ(Call("HEAD", path, Tus()).Header("Upload-Offset"), "5");
  // A crash in a checked chunk leaves its start behind and bytes that were never verified.
  const std::string id = path.substr(1);
  // Stands for a checked chunk that began at offset 3 and never finished. Five bytes are stored,
  // but those from 3 on are in doubt, and the next answer has to be 3.
  WriteFile(dir / "resume/" + id + ".pending", "3\n");
  EXPECT_EQ(Call("HEAD", path, Tus()).Header("Upload-Offset"), "3");
  // 3 + 7 = 10 completes the upload.
  EXPECT_EQ(Call("PATCH", path, Chunk("3"), "DEFGHIJ").Header("X-Sitedrop-Url"), "/files/d/x.txt");
  // The capitals show that the doubtful "de" was overwritten, not kept or appended to.
  EXPECT_EQ(ReadFile(dir / "store/d/x.txt"), "abcDEFGHIJ");
  EXPECT_EQ(ListDir(dir / "resume"), "");
}

TEST_F(ResumableTest, TwoPatchesOfOneUploadNeverInterleave) {
  const std::string path = Create("10");
  TFakeServer first;
  first.method = "PATCH";
  first.pathInfo = path;
  first.variables["HTTP_HOST"] = "tus.example";
  // Bytes 0 to 5 of ten, so the upload stays open and its offset can be asked afterwards.
  for (auto& [name, value] : Chunk("0")) first.variables[name] = value;
  // With one byte held the library has to read for the rest, which is what triggers onRead.
  first.Body("01234", 1);
  TAnswer second;
  TAnswer remove;
  // Runs both requests inside the first one's read, on the same thread, while that upload is being
  // written. The lock must refuse at once: a request that waited here would wait for ever, since
  // the first cannot go on until this returns.
  first.onRead = [&] {
    // Sends the two requests once, however often the library reads.
    if (second.Status.empty()) {
      second = Call("PATCH", path, Chunk("0"), "abcde");
      remove = Call("DELETE", path, Tus());
    }
  };
  extension->Run(first);
  EXPECT_EQ(second.Status, "423 Locked");
  EXPECT_EQ(remove.Status, "423 Locked");
  // Comparing the whole vector also shows that the first request answered exactly once.
  EXPECT_EQ(first.statusTexts, std::vector<std::string>{"204 No Content"});
  EXPECT_EQ(Call("HEAD", path, Tus()).Header("Upload-Offset"), "5");
}

TEST_F(ResumableTest, TerminationAndExpiryLeaveNothing) {
  const std::string path = Create("10");
  // Some bytes are stored first, so that DELETE has data to remove and not just a record.
  EXPECT_EQ(Call("PATCH", path, Chunk("0"), "abc").Status, "204 No Content");
  EXPECT_EQ(Call("DELETE", path, Tus()).Status, "204 No Content");
  EXPECT_EQ(ListDir(dir / "resume"), "");
  EXPECT_EQ(Call("HEAD", path, Tus()).Status, "404 Not Found");

  // An upload whose time is over: 410, and the request that may write it removes it.
  const std::string old = Create("10");
  const std::string info = dir / "resume/" + old.substr(1) + ".info";
  std::string record = ReadFile(info);
  const size_t at = record.find("expires ");
  // Replaces the line up to its line break and leaves the rest of the record as it was. If no such
  // line existed, at would be npos and replace would throw, so the test cannot go on with an
  // unchanged record.
  record.replace(at, record.find('\n', at) - at, "expires 1000");
  WriteFile(info, record);
  EXPECT_EQ(Call("HEAD", old, Tus()).Status, "410 Gone");
  // 410 again and not 404: the HEAD before reported the expiry but left the record. This request
  // clears it, as the empty listing shows.
  EXPECT_EQ(Call("PATCH", old, Chunk("0"), "abc").Status, "410 Gone");
  EXPECT_EQ(ListDir(dir / "resume"), "");
}

TEST_F(ResumableTest, APlacementThatWouldReplaceAFileThatAppearedMeanwhileIsRefused) {
  const std::string path = Create("3");
  // Appears after the creation has passed its own check for an existing file, so the rule has to
  // be applied again at placement.
  WriteFile(dir / "store/d/x.txt", "theirs");
  const TAnswer answer = Call("PATCH", path, Chunk("0"), "abc");
  EXPECT_EQ(answer.Status, "403 Forbidden");
  // The refusal comes with the site's page, the same one a creation would have received.
  EXPECT_EQ(answer.Body, "ERR[Ce fichier existe d\xE9j\xE0 !]\r\n");
  EXPECT_EQ(answer.Header("X-Sitedrop-Url"), "(none)");
  EXPECT_EQ(ReadFile(dir / "store/d/x.txt"), "theirs");
  // The upload is given up with the refusal; its bytes are not kept for another try.
  EXPECT_EQ(ListDir(dir / "resume"), "");
}

TEST_F(ResumableTest, RequestsWithoutTheHeaderAndSitesWithoutResumeDirGetTheForm) {
  // The form still works on a site with ResumeDir.
  const TAnswer form = Call("POST", "", {}, Form("d", "f.txt", "form bytes"));
  // Without Tus-Resumable the POST goes to the form, although the host has a ResumeDir.
  EXPECT_EQ(form.Status, "200 OK");
  EXPECT_EQ(form.Body, "OK[/files/d/f.txt]\r\n");
  // A GET that names a stored file but carries no Tus-Resumable is the form's too.
  WriteFile(dir / "store/d/kept.txt", "kept");
  // With the header, a request of this kind gets the success page in the table above; here its
  // absence alone sends it to the form.
  const TAnswer get = Call("GET", "", {{"HTTP_X_SITEDROP_URL", "/files/d/kept.txt"}});
  EXPECT_EQ(get.Body, "ERR[Formulaire mal form\xE9 !]\r\n");
  EXPECT_EQ(get.Header("Tus-Resumable"), "(none)");
  // A site without it answers tus requests as before: the form's page.
  const TAnswer other = Call("OPTIONS", "", Tus(), "", std::string::npos, "form.example");
  // The form reports its refusals with 200 and an error page, so the status alone does not show
  // that tus was passed over; the body and the missing header do.
  EXPECT_EQ(other.Status, "200 OK");
  EXPECT_EQ(other.Body, "ERR[Formulaire mal form\xE9 !]\r\n");
  EXPECT_EQ(other.Header("Tus-Resumable"), "(none)");
}

}  // namespace
}  // namespace sitedrop
