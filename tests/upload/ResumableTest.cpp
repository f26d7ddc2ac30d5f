/*
 * Checks resumable uploads at two levels: the text helpers for Base64 and HTTP dates, and a whole
 * upload driven through the web module in memory. The fixture lays out a site in a temporary
 * directory and gives the module an environment whose calls can be made to fail. A POST creates
 * the upload and the PATCH that completes it triggers the placement. The test then inspects the
 * answer, the log and the directories.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "support/FaultEnv.h"
#include "support/MemoryWeb.h"
#include "support/TempDir.h"
#include "upload/Resumable.h"
#include "upload/Unit1.h"

namespace sitedrop {
namespace {

TEST(ResumableTextTest, Base64DecodesTheStandardAlphabetWithOrWithoutPadding) {
  struct TCase {
    const char* Text;
    bool Valid;
    std::string Bytes;
  };
  // "YR==" is refused because R is 17, binary 010001: its first two bits finish the byte "a" and
  // the four left over, 0001, are not zero. In "YQ==" Q is 16 and they are. Padding may be absent
  // but not partial, so "YQ=" fails.
  const TCase cases[] = {
      {"", true, ""},
      {"eC50eHQ=", true, "x.txt"},
      {"eC50eHQ", true, "x.txt"},
      {"w6l0w6kudHh0", true, "\xC3\xA9t\xC3\xA9.txt"},
      {"/+8=", true, "\xFF\xEF"},
      {"YQ==", true, "a"},
      {"YQ", true, "a"},
      {"YR==", false, ""},  // bits beyond the last byte
      {"Y", false, ""},
      {"YQ=", false, ""},
      {"eC50 eHQ=", false, ""},
      {"eC50-HQ=", false, ""},  // the URL alphabet is not the standard one
      {"=eC5", false, ""},
  };
  for (const TCase& c : cases) {
    // A preset value shows that a failed decode leaves the output untouched.
    std::string bytes = "unchanged";
    EXPECT_EQ(DecodeBase64(c.Text, bytes), c.Valid) << c.Text;
    EXPECT_EQ(bytes, c.Valid ? c.Bytes : std::string("unchanged")) << c.Text;
  }
}

TEST(ResumableTextTest, HttpDatesAreImfFixdates) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A leap day in a century year, which exists because 2000 divides by 400.
  EXPECT_EQ(HttpDate(951825599), "Tue, 29 Feb 2000 11:59:59 GMT");
  // Beyond 2147483647, so a signed 32-bit time could not hold it.
  EXPECT_EQ(HttpDate(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT");
}

}  // namespace
}  // namespace sitedrop

namespace sitedrop {
namespace {

using testing::ListDir;
using testing::ReadFile;
using testing::TTempDir;
using testing::WriteFile;
using testing::WriteSiteFiles;

#ifdef _WIN32
constexpr TEnvCall kNaming = TEnvCall::Rename;  // MoveFileEx
std::string Shown(const std::string& path) { return testing::Win(path); }
#else
// The call that gives the finished file its name differs by platform, and the second failure case
// must hit the one in use.
constexpr TEnvCall kNaming = TEnvCall::Link;
std::string Shown(const std::string& path) { return path; }
#endif

// Failures of the file system at the placement, injected where the system would fail.
class ResumableFailureTest : public ::testing::Test {
 protected:
  ResumableFailureTest() {
    WriteSiteFiles(dir);
    std::filesystem::create_directory(dir / "resume");
    WriteFile(dir / "sitedrop.ini", "[up.example]\nExtensions=txt\nDirRoot=" + dir / "store/" +
                                        "\nHttpRoot=/files/\nAllowReplace=no\nPageOk=" + dir / "ok.html" +
                                        "\nPageError=" + dir / "error.html\nResumeDir=" + dir / "resume/\n");
  }

  // One request on the module; returns the status text.
  std::string Run(const std::string& method, const std::string& path, std::map<std::string, std::string> headers,
                  const std::string& body) {
    // New objects for each request, kept as members so that the test can inspect the answer and
    // the log after Run returns.
    request = std::make_unique<testing::TMemoryRequest>();
    response = std::make_unique<testing::TMemoryResponse>();
    request->method = method;
    request->pathInfo = path;
    request->variables = std::move(headers);
    request->variables["HTTP_HOST"] = "up.example";
    request->variables["HTTP_TUS_RESUMABLE"] = "1.0.0";
    request->variables["URL"] = "/upload" + path;
    request->variables["CONTENT_LENGTH"] = std::to_string(body.size());
    request->held = body;
    bool handled = true;
    module.WebModule1WebActionItem1Action(nullptr, request.get(), response.get(), handled);
    return response->StatusText();
  }

  // The order matters: env takes a path from dir, files takes env, and module takes both, so each
  // must be built after what it uses.
  TTempDir dir;
  TFaultEnv env{dir / "sitedrop.so"};
  TSiteFiles files{env};
  TWebModule1 module{env, files};
  std::unique_ptr<testing::TMemoryRequest> request;
  std::unique_ptr<testing::TMemoryResponse> response;
};

TEST_F(ResumableFailureTest, APlacementThatFailsAnswers500WithTheErrorPageLogsItAndLeavesNothing) {
  const std::string metadata = "filename eC50eHQ=,dir ZA==";  // x.txt in d
  struct TCase {
    const char* Name;
    TEnvCall Call;
    std::string Message;
    std::string InPage;  // the message as the page shows it, escaped
  };
  const TCase cases[] = {
      {"the flush of the bytes", TEnvCall::Flush,
       "Erreur d'\xE9"
       "criture dans le flux",
       "Erreur d&#39;\xE9"
       "criture dans le flux"},
      {"the name given", kNaming,
       "Impossible de cr\xE9"
       "er le fichier " +
           Shown(dir / "store/d/x.txt"),
       "Impossible de cr\xE9"
       "er le fichier " +
           Shown(dir / "store/d/x.txt")},
  };
  for (const TCase& c : cases) {
    ASSERT_EQ(Run("POST", "", {{"HTTP_UPLOAD_LENGTH", "3"}, {"HTTP_UPLOAD_METADATA", metadata}}, ""), "201 Created")
        << c.Name;
    std::string location = response->HeaderBlock();
    // "Location: /upload" is 17 characters long; the 33 after it are a slash and the 32 digits of
    // the id, the path the PATCH needs.
    location = location.substr(location.find("Location: /upload") + 17, 33);
    // Armed after the creation, so that the fault falls in the PATCH, whose three bytes reach the
    // declared length and start the placement.
    env.FailCall(c.Call, 1, EIO);
    EXPECT_EQ(Run("PATCH", location, {{"HTTP_UPLOAD_OFFSET", "0"}, {"CONTENT_TYPE", "application/offset+octet-stream"}},
                  "abc"),
              "500 Internal Server Error")
        << c.Name;
    EXPECT_EQ(response->Content(), "ERR[" + c.InPage + "]\r\n") << c.Name;
    EXPECT_NE(response->HeaderBlock().find("Tus-Resumable: 1.0.0\r\n"), std::string::npos) << c.Name;
    ASSERT_EQ(request->logTexts.size(), 1u) << c.Name;
    EXPECT_NE(request->logTexts[0].find(c.Message), std::string::npos) << c.Name;
    EXPECT_EQ(ListDir(dir / "resume"), "") << c.Name;
    EXPECT_EQ(ListDir(dir / "store"), "") << c.Name << ": the directory the upload made goes too";
    // A fault still armed could otherwise strike the next case's creation.
    env.ClearFailures();
  }
}

}  // namespace
}  // namespace sitedrop
