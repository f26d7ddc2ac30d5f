// The built extension library, loaded the way a server loads it: a copy in a directory of its own with its
// settings file and templates, opened with dlopen (LoadLibraryA on Windows) and driven through its three
// exports by a fake server.
//
// On Windows the settings name every path in the system's own form, with a drive letter and backslashes.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#endif

#include <algorithm>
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
using testing::WriteSiteFiles;

constexpr DWORD kSuccess = HSE_STATUS_SUCCESS;
constexpr DWORD kError = HSE_STATUS_ERROR;
constexpr BOOL kTrueAllBits = static_cast<BOOL>(~0u);
const char kLimitMessage[] =
    "Nombre maximum de connexions simultan\xE9"
    "es d\xE9pass\xE9. Veuillez r\xE9"
    "essayer plus tard";

#ifdef _WIN32
const char kLibraryName[] = "sitedrop.dll";
#else
const char kLibraryName[] = "sitedrop.so";
#endif

// A path in the system's own form: on Windows with backslashes, as a site operator writes it there.
std::string Native(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

// The library opened from path and its three exports; closed again when the object goes.
class TLoadedExtension {
 public:
#ifdef _WIN32
  explicit TLoadedExtension(const std::string& path) : handle_(::LoadLibraryA(path.c_str())) {
    if (!handle_) {
      error_ = "LoadLibraryA failed with error " + std::to_string(::GetLastError());
      return;
    }
    GetExtensionVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(
        reinterpret_cast<void (*)()>(::GetProcAddress(handle_, "GetExtensionVersion")));
    HttpExtensionProc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(
        reinterpret_cast<void (*)()>(::GetProcAddress(handle_, "HttpExtensionProc")));
    TerminateExtension = reinterpret_cast<PFN_TERMINATEEXTENSION>(
        reinterpret_cast<void (*)()>(::GetProcAddress(handle_, "TerminateExtension")));
  }
  ~TLoadedExtension() {
    if (handle_) ::FreeLibrary(handle_);
  }
#else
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
#endif
  TLoadedExtension(const TLoadedExtension&) = delete;
  TLoadedExtension& operator=(const TLoadedExtension&) = delete;

  bool Loaded() const { return handle_ && GetExtensionVersion && HttpExtensionProc && TerminateExtension; }
  const std::string& Error() const { return error_; }

  PFN_GETEXTENSIONVERSION GetExtensionVersion = nullptr;
  PFN_HTTPEXTENSIONPROC HttpExtensionProc = nullptr;
  PFN_TERMINATEEXTENSION TerminateExtension = nullptr;

 private:
#ifdef _WIN32
  HMODULE handle_;
#else
  void* handle_;
#endif
  std::string error_;
};

// A template that exists but cannot be read: on POSIX a FIFO; on Windows a file that another handle holds
// open for writing, since templates are opened letting others read only.
class TUnreadableFile {
 public:
  explicit TUnreadableFile(const std::string& path) {
#ifdef _WIN32
    WriteFile(path, "held");
    handle_ = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    made_ = handle_ != INVALID_HANDLE_VALUE;
#else
    made_ = ::mkfifo(path.c_str(), 0600) == 0;
#endif
  }
  ~TUnreadableFile() {
#ifdef _WIN32
    if (made_) ::CloseHandle(handle_);
#endif
  }
  TUnreadableFile(const TUnreadableFile&) = delete;
  TUnreadableFile& operator=(const TUnreadableFile&) = delete;
  bool Made() const { return made_; }

 private:
  bool made_ = false;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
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
    WriteSiteFiles(dir);
    WriteFile(dir / "empty.html", "");
    WriteFile(dir / "latin.html", "\xE9t\xE9 [%TARGET%]\n\xFF\x80");
    unreadable = std::make_unique<TUnreadableFile>(dir / "fifo.html");
    ASSERT_TRUE(unreadable->Made()) << "a template that exists but cannot be read";
    WriteFile(settings, Section("up.example", "") +
                            Section("empty.example", "PageOk=" + Native(dir / "empty.html") + "\n") +
                            Section("latin.example", "PageOk=" + Native(dir / "latin.html") + "\n") +
                            Section("bad.example", "Maxsize=abc\n") +
                            Section("r6.example", "Maxsize=<b>&\"x\"'\x01\x1F\t\x7Fz\n") +
                            Section("fifo.example", "PageError=" + Native(dir / "fifo.html") + "\n"));
    extension = std::make_unique<TLoadedExtension>(library);
    ASSERT_TRUE(extension->Loaded()) << extension->Error();
  }

  // A site section: extra comes first, since the first line of a key wins.
  std::string Section(const std::string& host, const std::string& extra) const {
    return "[" + host + "]\n" + extra + "Extensions=jpg,txt\nDirRoot=" + Native(dir / "store/") +
           "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + Native(dir / "ok.html") +
           "\nPageError=" + Native(dir / "error.html") + "\n";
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
  const std::string library = Native(dir / kLibraryName);
  const std::string settings = dir / "sitedrop.ini";
  std::unique_ptr<TUnreadableFile> unreadable;
  std::unique_ptr<TLoadedExtension> extension;
};

TEST_F(ExtensionTest, VersionIsTwoZeroWithAnEmptyDescriptionAndTerminationAlwaysAgrees) {
  HSE_VERSION_INFO version;
  std::memset(&version, 'x', sizeof(version));
  EXPECT_EQ(extension->GetExtensionVersion(&version), kTrueAllBits);
  EXPECT_EQ(version.dwExtensionVersion, 0x00020000u);
  EXPECT_EQ(version.lpszExtensionDesc[0], '\0');
  EXPECT_EQ(extension->GetExtensionVersion(nullptr), FALSE);
  for (const DWORD flags : {static_cast<DWORD>(0), static_cast<DWORD>(HSE_TERM_ADVISORY_UNLOAD),
                            static_cast<DWORD>(HSE_TERM_MUST_UNLOAD), static_cast<DWORD>(0xFFFFFFFFu)}) {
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
  const std::string fifo = Native(dir / "fifo.html");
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

#ifdef _WIN32
// Windows: a device name is never written to, whatever its extension, and names that differ only in letter
// case are one file.
TEST_F(ExtensionTest, WindowsDeviceNamesCannotBeCreatedAndLetterCaseIsOneName) {
  const struct {
    const char* name;
    std::string page;
  } cases[] = {
      {"nul.txt",
       "ERR[Impossible de cr\xE9"
       "er le fichier " +
           Native(dir / "store/dir/nul.txt") + "]\r\n"},
      {"Con.jpg",
       "ERR[Impossible de cr\xE9"
       "er le fichier " +
           Native(dir / "store/dir/Con.jpg") + "]\r\n"},
      {"Case.txt", "OK[/files/dir/Case.txt]\r\n"},
      {"CASE.TXT", "ERR[Ce fichier existe d\xE9j\xE0 !]\r\n"},
  };
  for (const auto& c : cases) {
    auto server = Upload("up.example", c.name, "W");
    EXPECT_EQ(Run(*server), kSuccess) << c.name;
    EXPECT_EQ(server->Written(), c.page) << c.name;
  }
  std::vector<std::string> stored;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "store/dir")) {
    stored.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(stored, std::vector<std::string>{"Case.txt"});
}
#endif

// The names in directory path (UTF-8) as the system holds them, in UTF-8, sorted: on Windows read with the
// wide API, so that the test sees the names' true characters whatever the ANSI code page.
std::vector<std::string> TrueNames(const std::string& path) {
  std::vector<std::string> names;
#ifdef _WIN32
  const auto utf8 = [](const wchar_t* wide) {
    char out[1024];
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, sizeof out, nullptr, nullptr);
    return n > 0 ? std::string(out, static_cast<size_t>(n - 1)) : std::string("?");
  };
  const std::string utf8Pattern = Native(path) + "\\*";
  wchar_t pattern[1024];
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Pattern.c_str(), -1, pattern, 1024) <= 0) return names;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = utf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
#else
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
#endif
  std::sort(names.begin(), names.end());
  return names;
}

// The file that a URL path below the store names, as a server finds it: percent-decoded, read as UTF-8
// (IIS; on Windows opened with the wide API), or as bytes (sitedrop-server).
std::string ReadByUrl(const std::string& store, const std::string& urlPath) {
  std::string decoded;
  for (size_t i = 0; i < urlPath.size(); ++i) {
    if (urlPath[i] == '%' && i + 2 < urlPath.size()) {
      decoded += static_cast<char>(std::stoi(urlPath.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += urlPath[i];
    }
  }
#ifdef _WIN32
  wchar_t wide[1024];
  const std::string path = Native(store + decoded);
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), -1, wide, 1024);
  if (n <= 0) return "<not UTF-8>";
  const HANDLE file = ::CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char bytes[256];
  DWORD got = 0;
  ::ReadFile(file, bytes, sizeof bytes, &got, nullptr);
  ::CloseHandle(file);
  return std::string(bytes, got);
#else
  return ReadFile(store + decoded);
#endif
}

// Names in UTF-8 and in windows-1252 (the ANSI code page under test) are one name, stored under its true
// characters and linked by the percent-encoding of its UTF-8 form.
TEST_F(ExtensionTest, AccentedNamesAreStoredAndLinkedByTheirCharacters) {
#ifdef _WIN32
  if (::GetACP() != 1252) GTEST_SKIP() << "the windows-1252 names need the ANSI code page 1252";
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  const std::string failed =
      "ERR[Impossible de cr\xE9"
      "er le fichier " +
      Native(dir / "store/");
  const struct {
    const char* name;
    std::string dirValue;
    std::string file;
    std::string page;
  } cases[] = {
      {"UTF-8 directory and name", "\xC3\xA9t\xC3\xA9", "caf\xC3\xA9.txt",
       "OK[/files/%C3%A9t%C3%A9/caf%C3%A9.txt]\r\n"},
      {"the same names in windows-1252", "\xE9t\xE9", "caf\xE9.txt", "ERR[Ce fichier existe d\xE9j\xE0 !]\r\n"},
      {"windows-1252 name", "\xE9t\xE9", "r\xE9sum\xE9.txt", "OK[/files/%C3%A9t%C3%A9/r%C3%A9sum%C3%A9.txt]\r\n"},
      {"CJK", "\xE9t\xE9", "\xE4\xB8\xAD\xE6\x96\x87.txt", "OK[/files/%C3%A9t%C3%A9/%E4%B8%AD%E6%96%87.txt]\r\n"},
      {"four-byte emoji", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80.jpg", "OK[/files/%C3%A9t%C3%A9/%F0%9F%98%80.jpg]\r\n"},
      {"extension quoted by its characters", "\xC3\xA9t\xC3\xA9", "x.\xC3\xA9xe",
       "ERR[Type de fichier non autoris\xE9 ! (&#233;xe)]\r\n"},
      {"windows-1252 extension quoted as sent", "\xE9t\xE9", "x.\xE9xe",
       "ERR[Type de fichier non autoris\xE9 ! (\xE9xe)]\r\n"},
      {"path quoted by its characters", "\xC3\xA9t\xC3\xA9/x/y", "\xE0.txt",
       failed + "&#233;t&#233;/x/y" + sep + "&#224;.txt]\r\n"},
      {"device name in UTF-8 refused", "\xC3\xA9t\xC3\xA9", "COM\xC2\xB9.txt",
#ifdef _WIN32
       failed + "&#233;t&#233;" + sep + "COM&#185;.txt]\r\n"},
#else
       "OK[/files/%C3%A9t%C3%A9/COM%C2%B9.txt]\r\n"},
#endif
  };
  for (const auto& c : cases) {
    TFakeServer server;
    server.variables["HTTP_HOST"] = "up.example";
    server.Body(Form(c.dirValue, c.file, c.name));
    EXPECT_EQ(Run(server), kSuccess) << c.name;
    EXPECT_EQ(server.Written(), c.page) << c.name;
    if (c.page.rfind("OK[/files/", 0) == 0) {
      const std::string url = c.page.substr(10, c.page.size() - 13);
      EXPECT_EQ(ReadByUrl(dir / "store/", url), c.name) << c.name << ": the link opens the file";
    }
  }
  EXPECT_EQ(TrueNames(dir / "store"), std::vector<std::string>{"\xC3\xA9t\xC3\xA9"});
  std::vector<std::string> stored = {"caf\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt",
                                     "\xF0\x9F\x98\x80.jpg"};
#ifndef _WIN32
  stored.push_back("COM\xC2\xB9.txt");
#endif
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(TrueNames(dir / "store/\xC3\xA9t\xC3\xA9"), stored);
}

// DirRoot is the settings' text: bytes on POSIX, the ANSI code page on Windows, joined there in UTF-16 with
// the client's names. Failure messages quote it as written.
TEST_F(ExtensionTest, ARootInTheSettingsCodePageKeepsItsOwnCharacters) {
  const std::string root = dir / "d\xE9p\xF4t/";  // "dépôt" in windows-1252
#ifdef _WIN32
  if (::GetACP() != 1252) GTEST_SKIP() << "the root is written in the ANSI code page 1252";
  ASSERT_TRUE(::CreateDirectoryA(Native(root).c_str(), nullptr));
  const std::string rootAsStored = dir / "d\xC3\xA9p\xC3\xB4t";
#else
  std::filesystem::create_directory(root);
  const std::string rootAsStored = dir / "d\xE9p\xF4t";
#endif
  WriteFile(settings, "[up.example]\nExtensions=*\nDirRoot=" + Native(root) +
                          "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + Native(dir / "ok.html") +
                          "\nPageError=" + Native(dir / "error.html") + "\n");
  const struct {
    std::string dirValue;
    std::string file;
    std::string page;
  } cases[] = {
      {"\xC3\xA9t\xC3\xA9", "caf\xC3\xA9.txt", "OK[/files/%C3%A9t%C3%A9/caf%C3%A9.txt]\r\n"},
      {"\xE9t\xE9/x/y", "a.txt",
       "ERR[Impossible de cr\xE9"
       "er le fichier " +
           Native(root) + "&#233;t&#233;/x/y" + Native("/") + "a.txt]\r\n"},
  };
  for (const auto& c : cases) {
    TFakeServer server;
    server.variables["HTTP_HOST"] = "up.example";
    server.Body(Form(c.dirValue, c.file, "R"));
    EXPECT_EQ(Run(server), kSuccess) << c.file;
    EXPECT_EQ(server.Written(), c.page) << c.file;
  }
  EXPECT_EQ(TrueNames(rootAsStored), std::vector<std::string>{"\xC3\xA9t\xC3\xA9"});
  EXPECT_EQ(TrueNames(rootAsStored + "/\xC3\xA9t\xC3\xA9"), std::vector<std::string>{"caf\xC3\xA9.txt"});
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

#ifdef _WIN32
bool Mapped(const std::string& path) { return ::GetModuleHandleA(path.c_str()) != nullptr; }
#else
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(path) != std::string::npos;
}
#endif

TEST_F(ExtensionTest, UnloadingReleasesTheLibraryAndAReloadServesAgain) {
  auto first = Upload("up.example", "one.txt", "1");
  ASSERT_EQ(Run(*first), kSuccess);
#ifndef _WIN32
  if (!std::filesystem::exists("/proc/self/maps")) GTEST_SKIP() << "no /proc/self/maps";
#endif
  ASSERT_TRUE(Mapped(library));
  // As a server unloads it: TerminateExtension first (it lets a sweep of stale temporary files that the
  // upload started end, whose thread holds the library loaded on Windows), then the last close.
  EXPECT_NE(extension->TerminateExtension(HSE_TERM_MUST_UNLOAD), 0);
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
