#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif
#include <stdexcept>

#include "platform/Exceptions.h"
#include "platform/FaultEnv.h"
#include "support/Forms.h"
#include "support/MemoryWeb.h"
#include "support/TempDir.h"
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
  std::string Run() {
    bool handled = true;
    module.WebModule1WebActionItem1Action(nullptr, &request, &response, handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(response.sendCount, 0) << "the action never sends";
    return response.Content();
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
