// The built extension library, loaded the way a server loads it: a copy in a directory of its own with its
// settings file and templates, opened with dlopen and driven through its three exports by a fake server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isapi/isapi.h"
#include "support/FakeServer.h"
#include "support/Forms.h"
#include "support/TempDir.h"

namespace sitedrop {
namespace {

using testing::Form;
using testing::ReadFile;
using testing::TFakeServer;
using testing::TTempDir;
using testing::WriteFile;

constexpr DWORD kSuccess = HSE_STATUS_SUCCESS;
constexpr DWORD kError = HSE_STATUS_ERROR;
constexpr BOOL kTrueAllBits = static_cast<BOOL>(~0u);
const char kLimitMessage[] =
    "Nombre maximum de connexions simultan\xE9"
    "es d\xE9pass\xE9. Veuillez r\xE9"
    "essayer plus tard";

// The library opened from path and its three exports; closed again when the object goes.
class TLoadedExtension {
 public:
  explicit TLoadedExtension(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      error_ = ::dlerror();
      return;
    }
    GetExtensionVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(::dlsym(handle_, "GetExtensionVersion"));
    HttpExtensionProc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(::dlsym(handle_, "HttpExtensionProc"));
    TerminateExtension = reinterpret_cast<PFN_TERMINATEEXTENSION>(::dlsym(handle_, "TerminateExtension"));
  }
  ~TLoadedExtension() {
    if (handle_) ::dlclose(handle_);
  }
  TLoadedExtension(const TLoadedExtension&) = delete;
  TLoadedExtension& operator=(const TLoadedExtension&) = delete;

  bool Loaded() const { return handle_ && GetExtensionVersion && HttpExtensionProc && TerminateExtension; }
  const std::string& Error() const { return error_; }

  PFN_GETEXTENSIONVERSION GetExtensionVersion = nullptr;
  PFN_HTTPEXTENSIONPROC HttpExtensionProc = nullptr;
  PFN_TERMINATEEXTENSION TerminateExtension = nullptr;

 private:
  void* handle_;
  std::string error_;
};

// What the client of an error response receives.
struct TErrorResponse {
  std::string status;
  std::string headers;
  std::string body;
};

// The error response for a class name and a message as they appear in the body (escaped) and in the
// status text (control bytes blanked), written out in full.
TErrorResponse ErrorResponse(const std::string& bodyClass, const std::string& bodyMessage,
                             const std::string& statusMessage) {
  TErrorResponse response;
  response.body = "<html><title>Internal Server Error 500</title>\r\n<h1>Erreur serveur interne 500</h1><hr>\r\n" +
                  std::string("Exception : ") + bodyClass + "<br>\r\nMessage : " + bodyMessage + "<br></html>\r\n";
  response.status = "500 " + statusMessage;
  response.headers =
      "Content-Type: text/html\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nContent:\r\n\r\n";
  return response;
}

std::string Page(const std::string& headers) { return "Content-Type: text/html\r\n" + headers + "Content:\r\n\r\n"; }
std::string PageHeaders(const std::string& page) {
  return Page("Content-Length: " + std::to_string(page.size()) + "\r\n");
}

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(SITEDROP_EXTENSION_PATH, library);
    WriteFile(dir / "ok.html", "OK[%TARGET%]");
    WriteFile(dir / "error.html", "ERR[%ERROR%]");
    WriteFile(dir / "empty.html", "");
    WriteFile(dir / "latin.html", "\xE9t\xE9 [%TARGET%]\n\xFF\x80");
    ASSERT_EQ(::mkfifo((dir / "fifo.html").c_str(), 0600), 0) << "a template that exists but cannot be read";
    std::filesystem::create_directory(dir / "store");
    WriteFile(settings, Section("up.example", "") + Section("empty.example", "PageOk=" + dir / "empty.html\n") +
                            Section("latin.example", "PageOk=" + dir / "latin.html\n") +
                            Section("bad.example", "Maxsize=abc\n") +
                            Section("r6.example", "Maxsize=<b>&\"x\"'\x01\x1F\t\x7Fz\n") +
                            Section("fifo.example", "PageError=" + dir / "fifo.html\n"));
    extension = std::make_unique<TLoadedExtension>(library);
    ASSERT_TRUE(extension->Loaded()) << extension->Error();
  }

  // A site section: extra comes first, since the first line of a key wins.
  std::string Section(const std::string& host, const std::string& extra) const {
    return "[" + host + "]\n" + extra + "Extensions=jpg,txt\nDirRoot=" + dir / "store/" +
           "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + dir / "ok.html" + "\nPageError=" + dir / "error.html\n";
  }

  // A server with an upload of name and content for host; the first heldCount bytes are held, the rest
  // comes in one client read.
  static std::unique_ptr<TFakeServer> Upload(const std::string& host, const std::string& name,
                                             const std::string& content, size_t heldCount = 40) {
    auto server = std::make_unique<TFakeServer>();
    server->variables["HTTP_HOST"] = host;
    server->Body(Form("dir", name, content), heldCount);
    return server;
  }

  DWORD Run(TFakeServer& server) { return extension->HttpExtensionProc(server.ECB()); }

  // The exchange of a request answered by the error response, checked byte for byte.
  static void ExpectErrorResponse(const TFakeServer& server, DWORD result, const TErrorResponse& expected,
                                  const std::string& name) {
    EXPECT_EQ(result, kError) << name;
    EXPECT_EQ(server.StatusCode(), 500u) << name;
    std::vector<std::string> events;
    for (const auto& event : server.events) {
      if (event != "read") events.push_back(event);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"header", "write"})) << name;
    EXPECT_EQ(server.statusTexts, std::vector<std::string>{expected.status}) << name;
    EXPECT_EQ(server.headerBlocks, std::vector<std::string>{expected.headers}) << name;
    EXPECT_EQ(server.Written(), expected.body) << name;
  }

  TTempDir dir;
  const std::string library = dir / "sitedrop.so";
  const std::string settings = dir / "sitedrop.ini";
  std::unique_ptr<TLoadedExtension> extension;
};

TEST_F(ExtensionTest, VersionIsTwoZeroWithAnEmptyDescriptionAndTerminationAlwaysAgrees) {
  HSE_VERSION_INFO version;
  std::memset(&version, 'x', sizeof(version));
  EXPECT_EQ(extension->GetExtensionVersion(&version), kTrueAllBits);
  EXPECT_EQ(version.dwExtensionVersion, 0x00020000u);
  EXPECT_EQ(version.lpszExtensionDesc[0], '\0');
  EXPECT_EQ(extension->GetExtensionVersion(nullptr), FALSE);
  for (const DWORD flags :
       {0u, static_cast<DWORD>(HSE_TERM_ADVISORY_UNLOAD), static_cast<DWORD>(HSE_TERM_MUST_UNLOAD), 0xFFFFFFFFu}) {
    EXPECT_EQ(extension->TerminateExtension(flags), kTrueAllBits) << flags;
  }
}

// Each request stores a file that must not exist yet and reads its body once: a second call of the action
// would find either the file or no more body bytes, and answer with the error page.
TEST_F(ExtensionTest, EveryMethodAndPathReachesTheUploadActionOnce) {
  const char* const methods[] = {"GET", "POST", "PUT", "HEAD", "get", "DELETE", "OPTIONS", ""};
  const char* const paths[] = {"", "/", "/upload", "/a/b.txt"};
  int n = 0;
  for (const char* method : methods) {
    for (const char* path : paths) {
      const std::string name = "f" + std::to_string(n++) + ".txt";
      const std::string label = std::string("method \"") + method + "\" path \"" + path + "\"";
      auto server = Upload("up.example", name, "bytes of " + name);
      server->method = method;
      server->pathInfo = path;
      EXPECT_EQ(Run(*server), kSuccess) << label;
      const std::string page = "OK[/files/dir/" + name + "]\r\n";
      EXPECT_EQ(server->events, (std::vector<std::string>{"read", "header", "write"})) << label;
      EXPECT_EQ(server->StatusCode(), 200u) << label;
      EXPECT_EQ(server->statusTexts, std::vector<std::string>{"200 OK"}) << label;
      EXPECT_EQ(server->headerBlocks, std::vector<std::string>{PageHeaders(page)}) << label;
      EXPECT_EQ(server->Written(), page) << label;
      EXPECT_EQ(server->writesSync, std::vector<bool>{true}) << label;
      EXPECT_EQ(ReadFile(dir / "store/dir/" + name), "bytes of " + name) << label;
    }
  }
}

TEST_F(ExtensionTest, PagesAreSentAsTheyAreAndAnnouncedByTheirByteCount) {
  const struct {
    const char* name;
    std::string host;
    std::string protocol;
    std::vector<std::string> events;
    std::string headers;
    std::string written;
  } cases[] = {
      {"empty page: no length, nothing written", "empty.example", "HTTP/1.1", {"read", "header"}, Page(""), ""},
      {"bytes above 127 counted as bytes",
       "latin.example",
       "HTTP/1.1",
       {"read", "header", "write"},
       PageHeaders("\xE9t\xE9 [/files/dir/c.txt]\r\n\xFF\x80\r\n"),
       "\xE9t\xE9 [/files/dir/c.txt]\r\n\xFF\x80\r\n"},
      {"no protocol: the page alone", "up.example", "", {"read", "write"}, "", "OK[/files/dir/c.txt]\r\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "store/dir/c.txt");
    auto server = Upload(c.host, "c.txt", "C");
    server->variables["SERVER_PROTOCOL"] = c.protocol;
    EXPECT_EQ(Run(*server), kSuccess) << c.name;
    EXPECT_EQ(server->events, c.events) << c.name;
    EXPECT_EQ(server->headerBlocks, c.headers.empty() ? std::vector<std::string>{} : std::vector{c.headers}) << c.name;
    EXPECT_EQ(server->StatusCode(), c.protocol.empty() ? 0u : 200u) << c.name;
    EXPECT_EQ(server->Written(), c.written) << c.name;
  }
}

TEST_F(ExtensionTest, FailuresThatLeaveTheActionGetTheErrorResponseAlone) {
  const std::string fifo = dir / "fifo.html";
  const struct {
    const char* name;
    std::string host;
    std::string file;  // the upload's file name
    bool withSettings;
    TErrorResponse expected;
  } cases[] = {
      {"Maxsize that is no number", "bad.example", "a.txt", true,
       ErrorResponse("EConvertError", "&#39;abc&#39; n&#39;est pas une valeur enti\xE8re correcte",
                     "'abc' n'est pas une valeur enti\xE8re correcte")},
      {"no settings file, so no error page", "up.example", "a.txt", false,
       ErrorResponse("EFOpenError", "Impossible d&#39;ouvrir le fichier ", "Impossible d'ouvrir le fichier ")},
      {"no section for the host", "nobody.example", "a.txt", true,
       ErrorResponse("EFOpenError", "Impossible d&#39;ouvrir le fichier ", "Impossible d'ouvrir le fichier ")},
      {"error page unreadable after the success page was set", "fifo.example", "refused.exe", true,
       ErrorResponse("EFOpenError", "Impossible d&#39;ouvrir le fichier " + fifo,
                     "Impossible d'ouvrir le fichier " + fifo)},
      {"client text escaped in the body, control bytes blanked in the status", "r6.example", "a.txt", true,
       ErrorResponse("EConvertError",
                     "&#39;&lt;b&gt;&amp;&quot;x&quot;&#39;\x01\x1F\t\x7Fz&#39; n&#39;est pas une valeur enti\xE8re "
                     "correcte",
                     "'<b>&\"x\"'    z' n'est pas une valeur enti\xE8re correcte")},
  };
  for (const auto& c : cases) {
    if (!c.withSettings) std::filesystem::rename(settings, settings + ".away");
    auto server = Upload(c.host, c.file, "F");
    ExpectErrorResponse(*server, Run(*server), c.expected, c.name);
    if (!c.withSettings) std::filesystem::rename(settings + ".away", settings);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "store/dir")) << "nothing was stored";
}

TEST_F(ExtensionTest, ManySequentialRequestsAreServedAlike) {
  for (int i = 0; i < 300; ++i) {
    const std::string name = "s" + std::to_string(i) + ".txt";
    const bool failing = i % 3 == 2;
    auto server = Upload(failing ? "bad.example" : "up.example", name, name, static_cast<size_t>(i % 200));
    const DWORD result = Run(*server);
    if (failing) {
      ASSERT_EQ(result, kError) << i;
      ASSERT_EQ(server->StatusCode(), 500u) << i;
    } else {
      ASSERT_EQ(result, kSuccess) << i;
      ASSERT_EQ(server->Written(), "OK[/files/dir/" + name + "]\r\n") << i;
      ASSERT_EQ(ReadFile(dir / "store/dir/" + name), name) << i;
    }
  }
}

// Requests held inside their client read, each on its own thread, until the test lets them go on.
class TReadGate {
 public:
  explicit TReadGate(int count) : open_(static_cast<size_t>(count), false) {}

  // Called inside the client read of request i: counts it as entered, then waits (bounded) for Open(i).
  void Enter(int i) {
    std::unique_lock<std::mutex> lock(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_[static_cast<size_t>(i)]; });
  }
  bool WaitEntered(int count) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= count; });
  }
  void Open(int i) {
    std::lock_guard<std::mutex> lock(lock_);
    open_[static_cast<size_t>(i)] = true;
    changed_.notify_all();
  }
  void OpenAll() {
    for (size_t i = 0; i < open_.size(); ++i) Open(static_cast<int>(i));
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int entered_ = 0;
  std::vector<bool> open_;
};

TEST_F(ExtensionTest, ThirtyTwoRequestsAtOnceAndTheNextIsRefusedAtOnce) {
  // Requests that failed, or succeeded, hold no place once they have returned.
  for (int i = 0; i < 40; ++i) {
    auto failed = Upload("bad.example", "x.txt", "X");
    ASSERT_EQ(Run(*failed), kError) << i;
    auto served = Upload("up.example", "before" + std::to_string(i) + ".txt", "B");
    ASSERT_EQ(Run(*served), kSuccess) << i;
  }

  constexpr int kHeld = 32;
  TReadGate gate(kHeld);
  std::vector<std::unique_ptr<TFakeServer>> servers;
  std::vector<DWORD> results(kHeld, 0);
  std::vector<std::thread> threads;
  // Lets every held request go on and waits for all of them, also when a check below ends the test early.
  struct TJoinAll {
    TReadGate& gate;
    std::vector<std::thread>& threads;
    ~TJoinAll() {
      gate.OpenAll();
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joinAll{gate, threads};

  for (int i = 0; i < kHeld; ++i) {
    servers.push_back(Upload("up.example", "held" + std::to_string(i) + ".txt", "H" + std::to_string(i)));
    servers.back()->onRead = [&gate, i] { gate.Enter(i); };
  }
  for (int i = 0; i < kHeld; ++i) {
    threads.emplace_back([this, &servers, &results, i] { results[i] = Run(*servers[i]); });
  }
  ASSERT_TRUE(gate.WaitEntered(kHeld)) << "the 32 requests did not all reach their client read";

  auto refused = Upload("up.example", "refused.txt", "R", std::string::npos);
  ExpectErrorResponse(*refused, Run(*refused), ErrorResponse("Exception", kLimitMessage, kLimitMessage),
                      "the 33rd request");
  EXPECT_EQ(refused->readRequests.size(), 0u);

  gate.Open(0);
  threads[0].join();
  EXPECT_EQ(results[0], kSuccess);
  auto next = Upload("up.example", "next.txt", "N");
  EXPECT_EQ(Run(*next), kSuccess) << "once one of the 32 has ended";
  EXPECT_EQ(next->Written(), "OK[/files/dir/next.txt]\r\n");

  gate.OpenAll();
  for (int i = 1; i < kHeld; ++i) threads[i].join();
  for (int i = 0; i < kHeld; ++i) {
    const std::string name = "held" + std::to_string(i) + ".txt";
    EXPECT_EQ(results[i], kSuccess) << i;
    EXPECT_EQ(servers[i]->Written(), "OK[/files/dir/" + name + "]\r\n") << i;
    EXPECT_EQ(ReadFile(dir / "store/dir/" + name), "H" + std::to_string(i)) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "store/dir/refused.txt"));
}

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(path) != std::string::npos;
}

TEST_F(ExtensionTest, UnloadingReleasesTheLibraryAndAReloadServesAgain) {
  auto first = Upload("up.example", "one.txt", "1");
  ASSERT_EQ(Run(*first), kSuccess);
  if (!std::filesystem::exists("/proc/self/maps")) GTEST_SKIP() << "no /proc/self/maps";
  ASSERT_TRUE(Mapped(library));
  extension.reset();
  EXPECT_FALSE(Mapped(library)) << "the library stays loaded after its last dlclose";
  extension = std::make_unique<TLoadedExtension>(library);
  ASSERT_TRUE(extension->Loaded()) << extension->Error();
  auto second = Upload("up.example", "two.txt", "2");
  EXPECT_EQ(Run(*second), kSuccess);
  EXPECT_EQ(second->Written(), "OK[/files/dir/two.txt]\r\n");
}

}  // namespace
}  // namespace sitedrop
