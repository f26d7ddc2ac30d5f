// The settings file and the templates kept as read: read again exactly when the file has changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/Exceptions.h"
#include "support/FaultEnv.h"
#include "support/TempDir.h"
#include "upload/SiteFiles.h"

namespace sitedrop {
namespace {

using testing::TTempDir;
using testing::WriteFile;

namespace fs = std::filesystem;

// The fault environment counts file opens and can make one fail, so the tests can tell a kept text
// from one read again.
class SiteFilesTest : public ::testing::Test {
 protected:
  // Writes bytes to path and dates it an hour back, as a file that was edited long ago.
  void WriteOld(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Tells a missing file, "<no file>", from a file whose section lacks the key, which gives an
  // empty string.
  std::string Extensions(const std::string& path) {
    const auto text = files.Settings(path);
    return text ? text->Section("h").Extensions : "<no file>";
  }
  // Counts from the start of the test; only opens made through env count, so writing the files
  // adds none.
  int Reads() const { return env.Calls(TEnvCall::Open); }

  TTempDir dir;
  TFaultEnv env;
  // Holds on to env, so env must stay declared above it: members are built in order of
  // declaration.
  TSiteFiles files{env};
  const std::string ini = dir / "s.ini";
  const std::string page = dir / "p.html";
};

TEST_F(SiteFilesTest, AnUnchangedFileIsReadOnce) {
  WriteOld(ini, "[h]\nExtensions=jpg\n");
  WriteOld(page, "page\n");
  // Six requests for two files make two opens, one for each. Both files are dated an hour back,
  // since a fresh one would be read every time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Extensions(ini), "jpg");
    EXPECT_EQ(*files.PageText(page), "page\r\n");
  }
  EXPECT_EQ(Reads(), 2);
}

TEST_F(SiteFilesTest, EveryKindOfChangeIsSeenAtTheNextRead) {
  // Taken once, so that a case can give the file exactly the time it had before.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct TCase {
    const char* name;
    std::function<void()> change;
    std::string extensions;
  };
  // The cases build on each other: each changes the file the one before left, so their order
  // matters.
  const TCase cases[] = {
      {"a longer text, same time",
       [&] {
         WriteFile(ini, "[h]\nExtensions=jpeg\n");
         fs::last_write_time(ini, old);
       },
       "jpeg"},
      {"same size, another time",
       [&] {
         WriteFile(ini, "[h]\nExtensions=gif\n");
         fs::last_write_time(ini, old - std::chrono::minutes(1));
       },
       "gif"},
      {"another file renamed over it, same size and time",
       [&] {
         WriteFile(dir / "new.ini", "[h]\nExtensions=png\n");
         // The time the gif version had. With "png" as long as "gif", only the identity of the
         // file tells the two apart.
         fs::last_write_time(dir / "new.ini", old - std::chrono::minutes(1));
         fs::rename(dir / "new.ini", ini);
       },
       "png"},
      // Within the clock's resolution a second edit might keep size and time: a file edited moments ago is
      // read on every request.
      {"edited just now", [&] { WriteFile(ini, "[h]\nExtensions=bmp\n"); }, "bmp"},
      {"edited again just now, same size", [&] { WriteFile(ini, "[h]\nExtensions=tif\n"); }, "tif"},
      {"removed", [&] { fs::remove(ini); }, "<no file>"},
  };
  WriteFile(ini, "[h]\nExtensions=jpg\n");
  fs::last_write_time(ini, old);
  // Fills the kept version that the first case must replace.
  EXPECT_EQ(Extensions(ini), "jpg");
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(Extensions(ini), c.extensions) << c.name;
  }
}

TEST_F(SiteFilesTest, FilesThatCannotBeReadAreNeverKept) {
  WriteOld(page, "page\n");
  EXPECT_EQ(*files.PageText(page), "page\r\n");
  // The text read above is still kept here, yet it must not be served for a file that is gone.
  fs::remove(page);
  EXPECT_THROW(files.PageText(page), EFOpenError);
  fs::create_directory(page);
  EXPECT_THROW(files.PageText(page), EFOpenError);
  EXPECT_EQ(Extensions(page), "<no file>") << "a directory is no settings file";

  WriteOld(ini, "[h]\nExtensions=jpg\n");
  // Only the next open fails; the one after it succeeds.
  env.FailCall(TEnvCall::Open, 1, 5);
  const auto unread = files.Settings(ini);
  // A file that is there but cannot be opened gives a text without sections, while a missing one
  // gives nothing.
  ASSERT_TRUE(unread) << "the file is there";
  EXPECT_EQ(unread->Section("h").Maxsize, "1024") << "every key takes its default";
  EXPECT_EQ(Extensions(ini), "jpg") << "read at the next request";
}

TEST_F(SiteFilesTest, SectionsAreReadAsTheIniReaderReadsThem) {
  WriteOld(ini, "[H]\nExtensions=jpg\n[h]\nExtensions=gif\n[b]\nMaxsize=\nDurable=no\n");
  const auto text = files.Settings(ini);
  EXPECT_EQ(text->Section("h").Extensions, "jpg");  // the first section of a name, any letter case
  EXPECT_EQ(text->Section("h").Maxsize, "1024");
  EXPECT_EQ(text->Section("h").Durable, "yes");
  // An empty value stays empty; the default 1024 is for an absent key, as in section h.
  EXPECT_EQ(text->Section("b").Maxsize, "");
  EXPECT_EQ(text->Section("b").Durable, "no");
  // Asking for many unknown names must not disturb what the known sections return.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(text->Section("host" + std::to_string(i)).Extensions, "");
  EXPECT_EQ(text->Section("H").Extensions, "jpg");
}

}  // namespace
}  // namespace sitedrop
