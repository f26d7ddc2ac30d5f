#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif
#include <stdexcept>

#include "platform/Exceptions.h"
#include "support/FaultEnv.h"
#include "support/Forms.h"
#include "support/MemoryWeb.h"
#include "support/SystemErrors.h"
#include "support/TempDir.h"
#include "upload/JsonAnswer.h"
#include "upload/Unit1.h"

namespace sitedrop {
namespace {

using testing::Form;
using testing::ListDir;
using testing::ReadFile;
using testing::TTempDir;
using testing::WriteFile;
using testing::WriteSiteFiles;

// The upload action against a settings file in a temporary directory, with templates that show just the
// placeholder's text.
class ActionTest : public ::testing::Test {
 protected:
  ActionTest() {
    WriteSiteFiles(dir);
    WriteSettings("");
    request.variables["HTTP_HOST"] = "up.example";
  }

  void WriteSettings(const std::string& extra) {
    WriteFile(dir / "sitedrop.ini", "[up.example]\nExtensions=jpg,txt,bin\nDirRoot=" + dir / "store/" +
                                        "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + dir / "ok.html" +
                                        "\nPageError=" + dir / "error.html\n" + extra);
  }
  // Holds the whole body, or the first held bytes of it with the rest left for client reads.
  void Body(const std::string& body, size_t held = std::string::npos) {
    request.variables["CONTENT_LENGTH"] = std::to_string(body.size());
    request.held = body.substr(0, held);
    if (held < body.size()) request.chunks = {body.substr(held)};
  }
  std::string Run() { return Run(response); }
  // Into a response of its own, for a test that looks at more than the content.
  std::string Run(testing::TMemoryResponse& answer) {
    bool handled = true;
    module.WebModule1WebActionItem1Action(nullptr, &request, &answer, handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(answer.sendCount, 0) << "the action never sends";
    return answer.Content();
  }

  TTempDir dir;
  TFaultEnv env{dir / "sitedrop.so"};
  TSiteFiles files{env};
  TWebModule1 module{env, files};
  testing::TMemoryRequest request;
  testing::TMemoryResponse response;
};

const char kSuccess[] = "OK[/files/photos/cat.jpg]\r\n";

TEST_F(ActionTest, HeldBodyIsStoredWithoutAClientRead) {
  Body(Form("photos", "cat.jpg", "HELLO"));
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_TRUE(request.readRequests.empty());
  EXPECT_EQ(ReadFile(dir / "store/photos/cat.jpg"), "HELLO");
}

TEST_F(ActionTest, BodyInReadsOfDifferentSizesIsTheSameBody) {
  const std::string content = std::string("\0\x01\xFF\x80 bin\r\n", 10) + std::string(5000, 'z');
  const std::string body = Form("photos", "cat.jpg", content);
  request.variables["CONTENT_LENGTH"] = std::to_string(body.size());
  request.held = body.substr(0, 100);
  request.chunks = {body.substr(100, 1), body.substr(101, 3000), body.substr(3101)};
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_EQ(ReadFile(dir / "store/photos/cat.jpg"), content);
  // Each read asks for everything still missing.
  const int32_t remainder = static_cast<int32_t>(body.size() - 100);
  EXPECT_EQ(request.readRequests, (std::vector<int32_t>{remainder, remainder - 1, remainder - 3001}));
}

TEST_F(ActionTest, HeldBytesBeyondTheLengthAllReachTheReader) {
  Body(Form("photos", "cat.jpg", "HELLO"));
  request.variables["CONTENT_LENGTH"] = "10";
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_EQ(ReadFile(dir / "store/photos/cat.jpg"), "HELLO");
}

TEST_F(ActionTest, NoAnnouncedLengthMeansTheHeldBytesAlone) {
  const std::pair<const char*, const char*> cases[] = {{"", "none.txt"}, {"-1", "m1.txt"}, {"-100", "m100.txt"}};
  for (const auto& [length, name] : cases) {
    request.readRequests.clear();
    Body(Form("photos", name, "HELLO"));
    request.variables["CONTENT_LENGTH"] = length;
    request.chunks = {"never read"};
    EXPECT_NE(Run().find("OK["), std::string::npos) << length;
    EXPECT_TRUE(request.readRequests.empty()) << length;
  }
  EXPECT_EQ(ListDir(dir / "store/photos"), "m1.txt m100.txt none.txt");
}

TEST_F(ActionTest, BodyEndingBeforeItsLengthIsAnInterruptedTransfer) {
  const std::string body = Form("photos", "cat.jpg", "HELLO");
  for (const int32_t atEnd : {0, -1}) {
    Body(body, 50);
    request.chunks = {body.substr(50, 20)};
    request.readAtEnd = atEnd;
    EXPECT_EQ(Run(), "ERR[Transfert interrompu !]\r\n") << atEnd;
  }
  EXPECT_EQ(ListDir(dir / "store"), "");  // not even the directory
}

TEST_F(ActionTest, EmptyBodyRunsTheReaderWhichFindsNoForm) {
  request.variables["CONTENT_LENGTH"] = "0";
  EXPECT_EQ(Run(), "ERR[Formulaire mal form\xE9 !]\r\n");
}

TEST_F(ActionTest, SettingsFailureAnswersTheErrorPageWithoutReadingTheBody) {
  WriteFile(dir / "sitedrop.ini",
            "[up.example]\nExtensions=*\nDirRoot=/x/\nHttpRoot=/f/\nAllowReplace=no\n"
            "PageOk=" +
                dir / "none.html\nPageError=" + dir / "error.html\n");
  Body(Form("photos", "cat.jpg", "HELLO"), 10);
  EXPECT_EQ(Run(), "ERR[File &quot;" + dir / "none.html" + "&quot; not found !]\r\n");
  EXPECT_TRUE(request.readRequests.empty());
}

TEST_F(ActionTest, RefusalReplacesTheSuccessPageEntirely) {
  Body(Form("photos", "cat.exe", "HELLO"));
  EXPECT_EQ(Run(), "ERR[Type de fichier non autoris\xE9 ! (exe)]\r\n");
  EXPECT_EQ(ListDir(dir / "store"), "");
}

TEST_F(ActionTest, ContentLengthThatIsNoNumberIsCaught) {
  Body(Form("photos", "cat.jpg", "HELLO"));
  request.variables["CONTENT_LENGTH"] = "12 bytes";
  EXPECT_EQ(Run(), "ERR[&#39;12 bytes&#39; n&#39;est pas une valeur enti\xE8re correcte]\r\n");
}

#ifdef _WIN32
// Windows: a template that another handle holds open for writing passes the settings step's existence test
// but cannot be opened, as templates are opened letting others read only.
TEST_F(ActionTest, UnreadableSuccessTemplateShowsItsOpenFailureOverTheUploadsMessage) {
  WriteFile(dir / "busy.html", "OK[%TARGET%]");
  const HANDLE writer = CreateFileA((dir / "busy.html").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  WriteFile(dir / "sitedrop.ini", "[up.example]\nExtensions=jpg\nDirRoot=" + dir / "store/" +
                                      "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + dir / "busy.html" +
                                      "\nPageError=" + dir / "error.html\n");
  Body(Form("photos", "cat.exe", "HELLO"));  // refused first
  EXPECT_EQ(Run(), "ERR[Impossible d&#39;ouvrir le fichier " + dir / "busy.html" + "]\r\n");
  CloseHandle(writer);
}

// Windows: a name the system would not keep (a device name, or one whose final dot or space it would drop)
// fails as a file that cannot be created, whatever AllowReplace says, and nothing is written.
TEST_F(ActionTest, WindowsNamesTheSystemWouldNotKeepCannotBeCreated) {
  WriteFile(dir / "store/a.php", "old");
  const std::string store = dir / "store/";
  for (const char* allow : {"no", "YES"}) {
    WriteFile(dir / "sitedrop.ini", "[up.example]\nExtensions=*\nDirRoot=" + store + "\nHttpRoot=/files/\n" +
                                        "AllowReplace=" + allow + "\nPageOk=" + dir / "ok.html" +
                                        "\nPageError=" + dir / "error.html\n");
    for (const char* name : {"nul.txt", "CON", "Lpt1.tar.gz", "a.php.", "a.php "}) {
      Body(Form("up", name, "HELLO"));
      std::string target = store + "up/" + name;
      for (char& c : target) {
        if (c == '/') c = '\\';
      }
      EXPECT_EQ(Run(),
                "ERR[Impossible de cr\xE9"
                "er le fichier " +
                    target + "]\r\n")
          << name << " " << allow;
    }
  }
  EXPECT_EQ(ListDir(store), "a.php");  // the directory made for the file is removed again
  EXPECT_EQ(ReadFile(store + "a.php"), "old");
}
#else
// A FIFO passes the settings step's existence test but is no template that can be read.
TEST_F(ActionTest, UnreadableSuccessTemplateShowsItsOpenFailureOverTheUploadsMessage) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  WriteFile(dir / "sitedrop.ini", "[up.example]\nExtensions=jpg\nDirRoot=" + dir / "store/" +
                                      "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + dir / "fifo" +
                                      "\nPageError=" + dir / "error.html\n");
  Body(Form("photos", "cat.exe", "HELLO"));  // refused first
  EXPECT_EQ(Run(), "ERR[Impossible d&#39;ouvrir le fichier " + dir / "fifo" + "]\r\n");
}
#endif

// The overwrite rule finds an existing file under the system's own comparison of names: on Windows letter
// case does not matter; on POSIX it does, and the upload is stored beside the other file.
TEST_F(ActionTest, OverwriteRuleComparesNamesAsTheSystemDoes) {
  std::filesystem::create_directory(dir / "store/photos");
  WriteFile(dir / "store/photos/CAT.JPG", "old");
  Body(Form("photos", "cat.jpg", "HELLO"));
#ifdef _WIN32
  EXPECT_EQ(Run(), "ERR[Ce fichier existe d\xE9j\xE0 !]\r\n");
  EXPECT_EQ(ListDir(dir / "store/photos"), "CAT.JPG");
#else
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_EQ(ListDir(dir / "store/photos"), "CAT.JPG cat.jpg");
#endif
  EXPECT_EQ(ReadFile(dir / "store/photos/CAT.JPG"), "old");
}

// "é" decomposed (as macOS sends it) and composed (as Windows and most browsers send it) is one name: one
// file for the overwrite rule, one URL. A name that is no UTF-8 keeps its bytes as the rules see them.
TEST_F(ActionTest, ComposedAndDecomposedNamesAreOneFile) {
  const std::string nfc = "\xC3\xA9t\xC3\xA9";  // été
  const std::string nfd = "e\xCC\x81te\xCC\x81";
  Body(Form(nfd, nfd + ".txt", "first"));
  EXPECT_EQ(Run(), "OK[/files/%C3%A9t%C3%A9/%C3%A9t%C3%A9.txt]\r\n");
  for (const std::string& dirName : {nfc, nfd}) {
    Body(Form(dirName, nfc + ".txt", "second"));
    EXPECT_EQ(Run(), "ERR[Ce fichier existe d\xE9j\xE0 !]\r\n") << dirName;
    Body(Form(dirName, nfd + ".txt", "second"));
    EXPECT_EQ(Run(), "ERR[Ce fichier existe d\xE9j\xE0 !]\r\n") << dirName;
  }
  Body(Form("\xE9t\xE9", "\xE9t\xE9.txt", "latin"));  // windows-1252: the same name once more
  EXPECT_EQ(Run(), "ERR[Ce fichier existe d\xE9j\xE0 !]\r\n");
  // Through paths in UTF-8, whatever the ANSI code page.
  const auto path = [](const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  };
  const auto names = [&](const std::string& utf8) {
    std::string list;
    for (const auto& entry : std::filesystem::directory_iterator(path(utf8))) {
      const std::u8string name = entry.path().filename().u8string();
      list += (list.empty() ? "" : " ") + std::string(name.begin(), name.end());
    }
    return list;
  };
  EXPECT_EQ(names(dir / "store"), nfc);
  EXPECT_EQ(names(dir / "store/" + nfc), nfc + ".txt");
  std::ifstream stored(path(dir / "store/" + nfc + "/" + nfc + ".txt"), std::ios::binary);
  std::string content;
  std::getline(stored, content);
  EXPECT_EQ(content, "first");

  // The extension rule sees the composed name too.
  Body(Form("x", "a.e\xCC\x81x", "HELLO"));
  EXPECT_EQ(Run(), "ERR[Type de fichier non autoris\xE9 ! (&#233;x)]\r\n");
}

TEST_F(ActionTest, UnreadableErrorTemplateAndBadMaxsizeLeaveTheAction) {
  std::filesystem::remove(dir / "sitedrop.ini");
  bool handled = true;
  try {
    module.WebModule1WebActionItem1Action(nullptr, &request, &response, handled);
    ADD_FAILURE() << "no failure without settings";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Impossible d'ouvrir le fichier ");
  }
  WriteSettings("Maxsize=1 MB\n");
  Body(Form("photos", "cat.jpg", "HELLO"));
  try {
    module.WebModule1WebActionItem1Action(nullptr, &request, &response, handled);
    ADD_FAILURE() << "no failure for Maxsize";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'1 MB' n'est pas une valeur enti\xE8re correcte");
  }
  EXPECT_EQ(response.Content(), "");
  EXPECT_EQ(ListDir(dir / "store"), "");
}

// A program's answer: what became of the upload as status and JSON, the message in UTF-8.
TEST_F(ActionTest, JsonAnswerTellsEachOutcomeByItsStatus) {
  request.variables["HTTP_ACCEPT"] = "application/json";
  std::filesystem::create_directories(dir / "store/photos");
  WriteFile(dir / "store/photos/old.jpg", "old");
  WriteFile(dir / "store/file", "a file where a directory should be");
  struct TCase {
    const char* name;
    std::string body;
    size_t held;
    int code;
    std::string json;
  };
  const std::string big = Form("photos", "big.jpg", std::string(1025 * 1024, 'x'));
  const TCase cases[] = {
      {"stored", Form("photos", "cat.jpg", "HELLO"), std::string::npos, 201,
       R"({"status":"stored","url":"/files/photos/cat.jpg"})"},
      {"stored, UTF-8 name", Form("\xE9t\xE9", "caf\xC3\xA9.txt", "x"), std::string::npos, 201,
       R"({"status":"stored","url":"/files/%C3%A9t%C3%A9/caf%C3%A9.txt"})"},
      {"exists", Form("photos", "old.jpg", "HELLO"), std::string::npos, 409,
       "{\"status\":\"exists\",\"message\":\"Ce fichier existe d\xC3\xA9j\xC3\xA0 !\"}"},
      {"extension", Form("photos", "caf\xE9.\xE9xe", "HELLO"), std::string::npos, 415,
       "{\"status\":\"extension\",\"message\":\"Type de fichier non autoris\xC3\xA9 ! (\xC3\xA9xe)\"}"},
      {"size", big, std::string::npos, 413,
       "{\"status\":\"size\",\"message\":\"Taille de fichier (1025 kb) sup\xC3\xA9rieure \xC3\xA0 1024 kb !\"}"},
      {"malformed", "no form", std::string::npos, 400,
       "{\"status\":\"malformed\",\"message\":\"Formulaire mal form\xC3\xA9 !\"}"},
      {"interrupted", Form("photos", "cut.jpg", "HELLO"), 50, 400,
       R"({"status":"interrupted","message":"Transfert interrompu !"})"},
      {"cannot create", Form("file", "x.jpg", "HELLO"), std::string::npos, 500,
       "{\"status\":\"storage\",\"message\":" +
           JsonString("Impossible de cr\xC3\xA9"
                      "er le fichier " +
                      (testing::kWindows ? testing::Win(dir / "store/file/x.jpg") : dir / "store/file/x.jpg")) +
           "}"},
  };
  for (const TCase& c : cases) {
    Body(c.body, c.held);
    request.chunks.clear();  // an interrupted body: nothing comes after the held bytes
    testing::TMemoryResponse answer;
    Run(answer);
    EXPECT_EQ(answer.StatusCode(), c.code) << c.name;
    EXPECT_EQ(answer.ContentType(), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(answer.Content(), c.json) << c.name;
    const bool located = answer.HeaderBlock().find("\r\nLocation: /files/") != std::string::npos;
    EXPECT_EQ(located, c.code == 201) << c.name;
  }
  EXPECT_EQ(ReadFile(dir / "store/photos/cat.jpg"), "HELLO");
  EXPECT_EQ(ReadFile(dir / "store/photos/old.jpg"), "old");
}

// Settings that give no page answer a program too: no file, a key missing, a Maxsize that is no number.
TEST_F(ActionTest, JsonAnswerForSettingsThatHaveNoErrorPage) {
  request.variables["HTTP_ACCEPT"] = "application/json";
  Body(Form("photos", "cat.jpg", "HELLO"));
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(sitedrop.ini\" not found !"})"},
      {"[up.example]\nExtensions=*\n",
       R"({"status":"settings","message":"String \"PageError\" not found in ini file !"})"},
  };
  for (const auto& [ini, json] : cases) {
    if (ini.empty()) {
      std::filesystem::remove(dir / "sitedrop.ini");
    } else {
      WriteFile(dir / "sitedrop.ini", ini);
    }
    testing::TMemoryResponse answer;
    Run(answer);
    EXPECT_EQ(answer.StatusCode(), 500) << ini;
    EXPECT_EQ(answer.ReasonString(), "Internal Server Error") << ini;
    EXPECT_TRUE(answer.Content().starts_with(R"({"status":"settings","message":")")) << answer.Content();
    EXPECT_TRUE(answer.Content().ends_with(json)) << answer.Content();
  }
  WriteSettings("Maxsize=1 MB\n");
  EXPECT_EQ(Run(), "{\"status\":\"settings\",\"message\":\"'1 MB' n'est pas une valeur enti\xC3\xA8re correcte\"}");
  EXPECT_EQ(ListDir(dir / "store"), "");
}

// A failure caught with an empty message is no success for a program either.
TEST_F(ActionTest, JsonAnswerNeverReportsACaughtFailureAsStored) {
  request.variables["HTTP_ACCEPT"] = "application/json";
  Body(Form("photos", "cat.jpg", "HELLO"), 10);
  request.readFailure = [] { throw Exception(""); };
  Run();
  EXPECT_EQ(response.StatusCode(), 500);
  EXPECT_EQ(response.Content(), R"({"status":"failed","message":""})");
}

// Any other Accept value gets the page, with the response's defaults untouched.
TEST_F(ActionTest, WithoutAPreferenceForJsonTheAnswerIsThePage) {
  for (const char* accept : {"*/*", "text/html,application/xhtml+xml,*/*;q=0.8", "application/json, text/html"}) {
    request.variables["HTTP_ACCEPT"] = accept;
    Body(Form("photos", "cat.exe", "HELLO"));
    testing::TMemoryResponse answer;
    const std::string page = "ERR[Type de fichier non autoris\xE9 ! (exe)]\r\n";
    EXPECT_EQ(Run(answer), page) << accept;
    EXPECT_EQ(answer.StatusText(), "200 OK") << accept;
    EXPECT_EQ(answer.HeaderBlock(),
              "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\nContent:\r\n\r\n")
        << accept;
  }
}

TEST_F(ActionTest, CaughtFailuresBecomeTheMessageAndOthersPassThrough) {
  const std::string body = Form("photos", "cat.jpg", "HELLO");
  Body(body, 10);
  request.readFailure = [] { throw EOutOfMemory(); };
  EXPECT_EQ(Run(), "ERR[M\xE9moire insuffisante]\r\n");

  Body(body, 10);
  request.readFailure = [] { throw std::bad_alloc(); };
  response.SetContent("");
  EXPECT_EQ(Run(), "ERR[M\xE9moire insuffisante]\r\n");

  Body(body, 10);
  request.readFailure = [] { throw Exception(""); };  // an empty message sets no page
  response.SetContent("");
  EXPECT_EQ(Run(), "");

  Body(body, 10);
  request.readFailure = [] { throw std::runtime_error("not ours"); };
  bool handled = true;
  EXPECT_THROW(module.WebModule1WebActionItem1Action(nullptr, &request, &response, handled), std::runtime_error);
  EXPECT_EQ(ListDir(dir / "store"), "");
}

}  // namespace
}  // namespace sitedrop
