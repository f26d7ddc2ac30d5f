// What the upload action tells the server's log, through the control block's ServerSupportFunction
// (HSE_APPEND_LOG_PARAMETER) of a fake server: one text for each failure that only the operator can fix,
// nothing for what the client did or for a stored upload.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "support/FaultEnv.h"
#include "support/FakeServer.h"
#include "support/Forms.h"
#include "support/TempDir.h"
#include "upload/SiteFiles.h"
#include "upload/Unit1.h"
#include "web/ISAPIRequest.h"

namespace sitedrop {
namespace {

using testing::Form;
using testing::TFakeServer;
using testing::TTempDir;
using testing::WriteFile;
using testing::WriteSiteFiles;

class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() { WriteSiteFiles(dir); }

  std::string Settings(const std::string& keys) const {
    return "[up.example]\nDirRoot=" + dir / "store/" +
           "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + dir / "ok.html" + "\nPageError=" + dir / "error.html\n" +
           keys;
  }

  // Runs one request for host with body through the ISAPI request and response objects; a failure that
  // leaves the action (the framework's error response follows) is swallowed here.
  TFakeServer& Run(const std::string& host, const std::string& body) {
    server.variables["HTTP_HOST"] = host;
    server.Body(body);
    TISAPIRequest request(*server.ECB());
    TISAPIResponse response(request);
    bool handled = true;
    try {
      module.WebModule1WebActionItem1Action(nullptr, &request, &response, handled);
      response.SendResponse();
    } catch (const Exception&) {
    }
    return server;
  }

  TTempDir dir;
  const std::string ini = SystemPath(dir / "sitedrop.ini");
  TFaultEnv env{dir / "sitedrop.so"};
  TSiteFiles files{env};
  TWebModule1 module{env, files};
  TFakeServer server;
};

TEST_F(DiagnosticsTest, OperatorFailuresNameTheSettingsFileTheHostAndTheFailure) {
  struct TCase {
    const char* name;
    std::function<void()> setUp;  // writes the settings
    std::string host;
    std::string log;
  };
  const std::string upload = Form("photos", "cat.jpg", "HELLO");
  const TCase cases[] = {
      {"no settings file", [] {}, "up.example", "sitedrop: no settings file " + ini + " (Host \"up.example\")"},
      {"no section for the Host value", [&] { WriteFile(dir / "sitedrop.ini", Settings("Extensions=jpg\n")); },
       "127.0.0.1:8081",
       "sitedrop: no section [127.0.0.1:8081] in " + ini +
           " (Host \"127.0.0.1:8081\"); a proxy that passes its upstream address (nginx's proxy_pass without "
           "proxy_set_header Host) sends this; have it send the client's Host ($host or $http_host) or name a "
           "section after it"},
      {"a port the section lacks", [&] { WriteFile(dir / "sitedrop.ini", Settings("Extensions=jpg\n")); },
       "up.example:8080",
       "sitedrop: no section [up.example:8080] in " + ini +
           " (Host \"up.example:8080\"); section [up.example] exists: a proxy sending $host (the name without the "
           "port) would match it"},
      {"every problem of the section, in reading order, once",
       [&] {
         std::string text = Settings("");
         text.replace(text.find(dir / "error.html"), (dir / "error.html").size(), dir / "gone.html");
         WriteFile(dir / "sitedrop.ini", text);
       },
       "UP.example",
       "sitedrop: [up.example] in " + ini + ": Extensions: missing or empty; PageError: " + dir / "gone.html" +
           " not found (Host \"UP.example\")"},
      {"a template not found",
       [&] {
         std::string text = Settings("Extensions=jpg\n");
         text.replace(text.find(dir / "ok.html"), (dir / "ok.html").size(), dir / "gone.html");
         WriteFile(dir / "sitedrop.ini", text);
       },
       "up.example",
       "sitedrop: [up.example] in " + ini + ": PageOk: " + dir / "gone.html" + " not found (Host \"up.example\")"},
      {"a Maxsize the library refuses",
       [&] { WriteFile(dir / "sitedrop.ini", Settings("Extensions=jpg\nMaxsize=2 MB\n")); }, "up.example",
       "sitedrop: [up.example] in " + ini + ": Maxsize: '2 MB' is no whole number (Host \"up.example\")"},
      {"a file system failure while storing",
       [&] {
         std::string text = Settings("Extensions=jpg\n");
         text.replace(text.find(dir / "store/"), (dir / "store/").size(), dir / "no-store/");
         WriteFile(dir / "sitedrop.ini", text);
       },
       "up.example",
       "sitedrop: [up.example] in " + ini +
           ": EFCreateError: Impossible de cr\xE9"
           "er le fichier " +
           SystemPath(testing::Win(dir / "no-store/photos/cat.jpg")) + " (Host \"up.example\")"},
  };
  for (const TCase& c : cases) {
    std::filesystem::remove(dir / "sitedrop.ini");
    c.setUp();
    TFakeServer& result = Run(c.host, upload);
    EXPECT_EQ(result.logTexts, std::vector<std::string>{c.log}) << c.name;
    server.logTexts.clear();
  }
}

// A settings file that is there but cannot be read gives every key its default: the request fails as for
// an empty section (no PageError, so the framework's error response follows) and the log says so.
TEST_F(DiagnosticsTest, ASettingsReadThatFailsReachesTheAnswerAndTheLog) {
  WriteFile(dir / "sitedrop.ini", Settings("Extensions=jpg\n"));
  env.FailCall(TEnvCall::Open, 1, EACCES);  // the request's read of the settings file
  server.variables["HTTP_HOST"] = "up.example";
  server.Body(Form("photos", "cat.jpg", "HELLO"));
  TISAPIRequest request(*server.ECB());
  TISAPIResponse response(request);
  bool handled = true;
  try {
    module.WebModule1WebActionItem1Action(nullptr, &request, &response, handled);
    ADD_FAILURE() << "the action answered";
  } catch (const Exception& e) {
    // What the framework's error page shows: the error template named by no key could not be opened.
    EXPECT_EQ(std::string(e.ClassName()) + ": " + e.Message(), "EFOpenError: Impossible d'ouvrir le fichier ");
  }
  EXPECT_EQ(server.logTexts,
            std::vector<std::string>{"sitedrop: no section [up.example] in " + ini + " (Host \"up.example\")"});
  EXPECT_FALSE(std::filesystem::exists(dir / "store/photos/cat.jpg"));
  EXPECT_EQ(env.Calls(TEnvCall::Open), 1) << "the log tells what the request read, without reading again";
}

TEST_F(DiagnosticsTest, WhatTheClientDidOrAStoredUploadLeavesNoText) {
  WriteFile(dir / "sitedrop.ini", Settings("Extensions=jpg\n"));
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"stored", Form("photos", "cat.jpg", "HELLO")},
      {"the same name again", Form("photos", "cat.jpg", "HELLO")},
      {"an extension not allowed", Form("photos", "cat.exe", "HELLO")},
      {"no form", "hello"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Run("up.example", c.body).logTexts.empty()) << c.name;
  }
  EXPECT_EQ(server.writes.size(), 4u) << "every request was answered with a page";
}

#ifndef _WIN32
TEST_F(DiagnosticsTest, ATemplateTheSettingsFoundButThatCannotBeReadIsLogged) {
  // A FIFO passes the settings step's existence test, yet no page can be read from it.
  ASSERT_EQ(::mkfifo((dir / "fifo.html").c_str(), 0600), 0);
  std::string text = Settings("Extensions=jpg\n");
  text.replace(text.find(dir / "error.html"), (dir / "error.html").size(), dir / "fifo.html");
  WriteFile(dir / "sitedrop.ini", text);
  // The upload is refused (wrong extension), so the error page is needed and cannot be read.
  EXPECT_EQ(Run("up.example", Form("photos", "cat.exe", "x")).logTexts,
            std::vector<std::string>{"sitedrop: [up.example] in " + ini +
                                     ": PageError: EFOpenError: Impossible d'ouvrir le fichier " + dir / "fifo.html" +
                                     " (Host \"up.example\")"});
}
#endif

TEST_F(DiagnosticsTest, AServerThatRefusesTheLogTextChangesNothing) {
  WriteFile(dir / "sitedrop.ini", "[up.example]\n");
  TFakeServer plain;  // answers FALSE to everything but the response header
  EXTENSION_CONTROL_BLOCK* ecb = plain.ECB();
  ecb->ServerSupportFunction = [](HCONN, DWORD request, LPVOID, LPDWORD, LPDWORD) -> BOOL {
    return request == HSE_REQ_SEND_RESPONSE_HEADER ? TRUE : FALSE;
  };
  TISAPIRequest request(*ecb);
  TISAPIResponse response(request);
  bool handled = true;
  EXPECT_THROW(module.WebModule1WebActionItem1Action(nullptr, &request, &response, handled), EFOpenError)
      << "no PageError: the framework's error response follows, as without the log";
}

}  // namespace
}  // namespace sitedrop
