/*
 * Checks how the answer pages of an upload are made from their templates. A template is read as
 * page text with CR LF line ends, then %TARGET% is filled with the encoded URL or %ERROR% with the
 * escaped message. The helpers are tested alone first, then together through a fixture that keeps
 * the templates in a temporary directory. Settings supply the URL root and template paths; the
 * upload state supplies directory, name and message.
 */
#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "support/TempDir.h"
#include "upload/ResultPages.h"
#include "upload/SiteFiles.h"

namespace sitedrop {
namespace {

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

using testing::TTempDir;
using testing::WriteFile;

TEST(PageText, WritesEveryLineEndAsCrLfAndStopsAtAZeroByte) {
  struct TCase {
    const char* name;
    std::string bytes;
    std::string page;
  };
  // CR LF counts as one line end and a lone CR or LF as one each, so "\n\r" gives two. Text
  // without a final line end gains one, but empty text stays empty. The rows with a zero byte pass
  // a length, since a string built from the literal alone would end at that byte.
  const TCase cases[] = {
      {"mixed line ends", "A\rB\nC\r\nD", "A\r\nB\r\nC\r\nD\r\n"},
      {"LF CR is two line ends", "\n\r", "\r\n\r\n"},
      {"CR CR is two", "\r\r", "\r\n\r\n"},
      {"LF LF is two", "\n\n", "\r\n\r\n"},
      {"only CR LF", "\r\n", "\r\n"},
      {"zero byte ends the text", std::string("abc\0def", 7), "abc\r\n"},
      {"empty", "", ""},
      {"zero byte first", std::string("\0abc", 4), ""},
      {"bytes above 127 kept", "\xE9t\xE9\xFF", "\xE9t\xE9\xFF\r\n"},
      {"final line end kept single", "a\r\n", "a\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(PageTextOf(c.bytes), c.page) << c.name;
}

TEST(PageText, FailsToOpenWithTheConversionOfThePath) {
  TEnv& env = DefaultEnv();
  try {
    LoadPageText(env, "");
    // Without this, a load that throws nothing would let the test pass.
    ADD_FAILURE() << "opened the empty path";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Impossible d'ouvrir le fichier ");
  }
  try {
    LoadPageText(env, "\\no\\such\\ok.html");
    ADD_FAILURE() << "opened a missing file";
  } catch (const EFOpenError& e) {
    // The path as the system takes it: slashes on POSIX, unchanged on Windows.
    EXPECT_EQ(e.Message(), std::string("Impossible d'ouvrir le fichier ") +
                               (kWindowsPaths ? "\\no\\such\\ok.html" : "/no/such/ok.html"));
  }
}

TEST(TargetUrl, JoinsItsPartsAsTheyAreAndEncodesTheClientsBytes) {
  struct TCase {
    const char* root;
    const char* dir;
    const char* name;
    const char* url;
  };
  // No separator is added between the parts, so "/files" and "docs\" give "/filesdocs/".
  // Backslashes in the directory become slashes. A lone E9 is not valid UTF-8, so it is converted
  // to C3 A9 and written %C3%A9.
  const TCase cases[] = {
      {"/files", "docs\\", "a.txt", "/filesdocs/a.txt"},
      {"/files/", "docs\\", "a.txt", "/files/docs/a.txt"},
      {"/files/", "\\", "a.txt", "/files//a.txt"},
      {"/files/", "a b\\c\\", "x y.txt", "/files/a%20b/c/x%20y.txt"},
      {"/files/", "\\", "\xE9t\xE9#1?%.jpg", "/files//%C3%A9t%C3%A9%231%3F%25.jpg"},  // windows-1252 as UTF-8
      {"/files/", "\xC3\xA9t\xC3\xA9\\", "\xE9.jpg",
       "/files/%C3%A9t%C3%A9/%C3%A9.jpg"},                                // each name by its own encoding
      {"http://h/a b/", "d\\", "A-Z_a.z~0", "http://h/a b/d/A-Z_a.z~0"},  // HttpRoot as configured
  };
  for (const auto& c : cases) {
    TSiteSettings settings;
    settings.HttpRoot = c.root;
    TUploadState state;
    state.TargetDir = c.dir;
    state.FileName = c.name;
    EXPECT_EQ(TargetUrl(settings, state), c.url) << c.root << " " << c.dir << " " << c.name;
  }
}

TEST(HtmlEscape, EscapesTheFiveMarkupBytesOnly) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>\xE9"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;\xE9");
}

class PagesTest : public ::testing::Test {
 protected:
  // Only names the templates; a test writes the one it needs.
  PagesTest() {
    settings.HttpRoot = "/files/";
    settings.PageOk = dir / "ok.html";
    settings.PageError = dir / "error.html";
  }
  TTempDir dir;
  TSiteFiles files{DefaultEnv()};
  TSiteSettings settings;
  TUploadState state;
};

TEST_F(PagesTest, SuccessPageFillsEveryTargetPlaceholder) {
  // The lower-case %target% stays because the match is by exact case, and %ERROR% stays because
  // this page inserts only the target.
  WriteFile(dir / "ok.html", "<a href=\"%TARGET%\">%TARGET%</a>\n%target% %ERROR%");
  state.TargetDir = "photos\\";
  state.FileName = "cat&<x>.jpg";
  EXPECT_EQ(ComposeSuccessPage(settings, state, files),
            "<a href=\"/files/photos/cat%26%3Cx%3E.jpg\">/files/photos/cat%26%3Cx%3E.jpg</a>\r\n%target% %ERROR%\r\n");
}

TEST_F(PagesTest, ErrorPageInsertsTheEscapedMessageOnce) {
  WriteFile(dir / "error.html", "<p>%ERROR%</p>%TARGET%");
  // The message itself holds %ERROR%, which must come out as plain text; filling it again would
  // nest the message in itself.
  state.ErrorMessage = "File \"<b>%ERROR%</b>\" not found !";
  EXPECT_EQ(ComposeErrorPage(settings, state, files),
            "<p>File &quot;&lt;b&gt;%ERROR%&lt;/b&gt;&quot; not found !</p>%TARGET%\r\n");
  WriteFile(dir / "error.html", "");
  EXPECT_EQ(ComposeErrorPage(settings, state, files), "");
}

// Neither template is written here, so both paths point at missing files.
TEST_F(PagesTest, UnreadableTemplatesFailWithTheirPath) {
  EXPECT_THROW(ComposeSuccessPage(settings, state, files), EFOpenError);
  EXPECT_THROW(ComposeErrorPage(settings, state, files), EFOpenError);
}

}  // namespace
}  // namespace sitedrop
