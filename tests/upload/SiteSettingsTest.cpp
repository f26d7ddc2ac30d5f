/*
 * Checks how a host's upload settings are located, read and judged. The path of the ini file is
 * derived from the module's path, and LoadSiteSettings then reads the host's section through a
 * TSiteFiles. The fixture writes store.ini and two templates into a temporary directory, clears
 * the TUploadState and loads; the tests compare the returned values and the error message left in
 * the state. Loads within a test share one TSiteFiles, so a sound version seen earlier can stand
 * in for a broken file written just now, and the order of loads matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/Exceptions.h"
#include "support/TempDir.h"
#include "upload/SiteFiles.h"
#include "upload/SiteSettings.h"

namespace sitedrop {
namespace {

using testing::TTempDir;
using testing::WriteFile;

TEST(SettingsFilePath, ReplacesTheModulesExtensionInItsOwnDirectory) {
  struct TCase {
    const char* module;
    const char* path;
    const char* name;
  };
  // Only the last dot after the last separator starts an extension: "a.b.dll" keeps "a.b", and the
  // dot in "\d.x\store" belongs to the directory, so ".ini" is appended. A drive colon also ends
  // the directory part, as in "C:store.dll".
  const TCase cases[] = {
      {"C:\\inetpub\\store.dll", "C:\\inetpub\\store.ini", "store.ini"},
      {"C:\\x\\a.b.dll", "C:\\x\\a.b.ini", "a.b.ini"},
      {"C:\\x\\store", "C:\\x\\store.ini", "store.ini"},
      {"C:store.dll", "C:store.ini", "store.ini"},
      {"\\srv\\ext\\sitedrop.so", "\\srv\\ext\\sitedrop.ini", "sitedrop.ini"},
      {"\\d.x\\store", "\\d.x\\store.ini", "store.ini"},
      {"store.dll", "store.ini", "store.ini"},
  };
  for (const auto& c : cases) {
    // Filled by the call with the bare file name, the form used when the file is reported missing.
    std::string name;
    EXPECT_EQ(SettingsFilePath(c.module, name), c.path) << c.module;
    EXPECT_EQ(name, c.name) << c.module;
  }
}

class SiteSettingsTest : public ::testing::Test {
 protected:
  // Both templates must exist, because a section naming an absent page is reported as a problem.
  SiteSettingsTest() {
    WriteFile(dir / "ok.html", "ok");
    WriteFile(dir / "error.html", "error");
  }
  // A section with every key sound, and extra lines after it.
  std::string Section(const std::string& name, const std::string& extra = "") const {
    // DirRoot and HttpRoot carry the separators that loading turns round. The extra text comes
    // last, so a test can add a key or leave its line unfinished.
    return "[" + name + "]\nExtensions=jpg,gif\nDirRoot=C:/data/up/\nHttpRoot=\\files\\\nAllowReplace=no\nPageOk=" +
           dir / "ok.html" + "\nPageError=" + dir / "error.html" + "\n" + extra;
  }
  // Leaves the file dated now, so a broken text counts as still being written if the host had a
  // sound version before. The state is cleared so that any message found afterwards comes from
  // this load.
  TSiteSettings Load(const std::string& host, const std::string& ini) {
    WriteFile(dir / "store.ini", ini);
    state = TUploadState{};
    return LoadSiteSettings(host, state, files, Module());
  }
  // Only the path is used, no module is written: store.dll becomes store.ini beside it, the file
  // Load writes.
  std::string Module() const {
    std::string module = dir / "store.dll";
    for (char& c : module) {
      if (c == '/') c = '\\';
    }
    return module;
  }
  TTempDir dir;
  // Lives for the whole test and remembers sound versions from one Load to the next.
  TSiteFiles files{DefaultEnv()};
  TUploadState state;
};

// A file rewritten in more than one step is broken between the steps: while it was modified less than two
// seconds ago the last sound version stands in for it; once it has settled it is reported as it is.
TEST_F(SiteSettingsTest, AFileCaughtMidEditKeepsTheLastSoundVersionUntilItSettles) {
  namespace fs = std::filesystem;
  const auto settle = [&] {
    fs::last_write_time(dir / "store.ini", fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  const auto loadNow = [&] {  // the file as it is, dated now: still being written
    state = TUploadState{};
    return LoadSiteSettings("h", state, files, Module());
  };
  // The sound version the broken ones are measured against; 64 differs from the default 1024, so a
  // fallback to defaults would show.
  EXPECT_EQ(Load("h", Section("h", "Maxsize=64\n")).MaxSizeKb, 64);
  EXPECT_EQ(state.ErrorMessage, "");

  std::string gone = Section("h");
  // The first "ok.html" is the one in the PageOk line, and 7 is its length.
  gone.replace(gone.find("ok.html"), 7, "gone.html");
  // An empty file, a section short of most keys, a Maxsize that reads "64 kb" once joined and
  // would otherwise throw, and a complete section whose PageOk names no file.
  const std::string halves[] = {"", "[h]\nExtensions=png\n", Section("h", "Maxsize=6") + "4 kb\n", gone};
  for (const std::string& half : halves) {
    WriteFile(dir / "store.ini", half);
    const TSiteSettings s = loadNow();
    EXPECT_EQ(state.ErrorMessage, "") << half;
    EXPECT_EQ(s.MaxSizeKb, 64) << half;
    EXPECT_EQ(s.Extensions, "jpg,gif") << half;
  }
  settle();  // it stayed broken: reported as it is
  // The file still holds the last of the halves, so the message names gone.html.
  loadNow();
  EXPECT_EQ(state.ErrorMessage, "File \"" + dir / "gone.html" + "\" not found !");

  // A sound edit counts at once, however recent, and becomes the version that stands in.
  WriteFile(dir / "store.ini", Section("h", "Maxsize=8\n"));
  EXPECT_EQ(loadNow().MaxSizeKb, 8);
  WriteFile(dir / "store.ini", "[h]\n");
  EXPECT_EQ(loadNow().MaxSizeKb, 8);
  EXPECT_EQ(state.ErrorMessage, "");

  // No sound version seen before, or another host's: reported at once.
  EXPECT_EQ(Load("other", "[other]\nExtensions=png\n").Extensions, "png");
  EXPECT_EQ(state.ErrorMessage, "String \"PageError\" not found in ini file !");
  // Has seen no sound version, so the same "[h]" text that was covered above is reported here.
  TSiteFiles fresh{DefaultEnv()};
  WriteFile(dir / "store.ini", "[h]\n");
  state = TUploadState{};
  LoadSiteSettings("h", state, fresh, Module());
  EXPECT_EQ(state.ErrorMessage, "String \"PageError\" not found in ini file !");
}

TEST_F(SiteSettingsTest, ReadsTheHostsSectionAndTurnsTheSeparators) {
  // The wanted section comes second and differs from the host in letter case, so it must be found
  // by name, port included.
  const TSiteSettings s = Load("LOCALHOST:8080", Section("other") + Section("localhost:8080", "Maxsize=2048\n"));
  EXPECT_EQ(state.ErrorMessage, "");
  EXPECT_EQ(s.Extensions, "jpg,gif");
  EXPECT_EQ(s.DirRoot, "C:\\data\\up\\");
  EXPECT_EQ(s.HttpRoot, "/files/");
  EXPECT_EQ(s.AllowReplace, "no");
  EXPECT_EQ(s.PageOk, dir / "ok.html");
  EXPECT_EQ(s.PageError, dir / "error.html");
  EXPECT_EQ(s.Maxsize, "2048");
  EXPECT_EQ(s.MaxSizeKb, 2048);
}

TEST_F(SiteSettingsTest, MaxsizeConvertsLikeTheSystemsIntegers) {
  // An absent key gives 1024, leading blanks are skipped, and "$" marks hexadecimal: $400 is 4 *
  // 256 = 1024. Zero and negative numbers pass through without a message.
  const std::pair<const char*, int32_t> cases[] = {
      {"", 1024},         {"Maxsize=2048\n", 2048}, {"Maxsize=   512\n", 512}, {"Maxsize=$400\n", 1024},
      {"Maxsize=0\n", 0}, {"Maxsize=-5\n", -5},
  };
  for (const auto& [line, kb] : cases) {
    const TSiteSettings s = Load("h", Section("h", line));
    EXPECT_EQ(s.MaxSizeKb, kb) << line;
    EXPECT_EQ(state.ErrorMessage, "") << line;
  }
  EXPECT_EQ(Load("h", Section("h")).Maxsize, "1024");
}

TEST_F(SiteSettingsTest, MaxsizeThatIsNoNumberLeavesTheStep) {
  // A key that is present but empty gets no default. 2147483648 is one more than the largest
  // 32-bit signed integer.
  const std::pair<const char*, const char*> cases[] = {
      {"Maxsize=\n", "''"},
      {"Maxsize=100 kb\n", "'100 kb'"},
      {"Maxsize=1 024\n", "'1 024'"},
      {"Maxsize=2147483648\n", "'2147483648'"},
  };
  for (const auto& [line, quoted] : cases) {
    try {
      Load("h", Section("h", line));
      // Without this a load that throws nothing would pass unnoticed, since the check sits in the
      // handler.
      ADD_FAILURE() << "no failure for " << line;
    } catch (const EConvertError& e) {
      // The message is in a single-byte encoding, where \xE8 is one accented letter, not UTF-8.
      EXPECT_EQ(e.Message(), std::string(quoted) + " n'est pas une valeur enti\xE8re correcte") << line;
    }
  }
}

TEST_F(SiteSettingsTest, EachProblemAssignsItsMessageAndTheLastOneStays) {
  const std::string ok = "PageOk=" + dir / "ok.html" + "\n";
  const std::string err = "PageError=" + dir / "error.html" + "\n";
  const std::string base = "DirRoot=/d/\nHttpRoot=/h/\nAllowReplace=no\n";
  struct TCase {
    const char* name;
    std::string section;
    std::string message;
  };
  // Each case breaks a key or two of an otherwise sound section. Extensions is checked before
  // PageOk and PageError last, so with several problems the later message overwrites the earlier.
  const TCase cases[] = {
      {"Extensions empty", "[h]\nExtensions=\n" + base + ok + err, "String \"Extensions\" not found in ini file !"},
      {"DirRoot missing", "[h]\nExtensions=*\nHttpRoot=/h/\nAllowReplace=no\n" + ok + err,
       "String \"DirRoot\" not found in ini file !"},
      {"HttpRoot missing", "[h]\nExtensions=*\nDirRoot=/d/\nAllowReplace=no\n" + ok + err,
       "String \"HttpRoot\" not found in ini file !"},
      {"AllowReplace missing", "[h]\nExtensions=*\nDirRoot=/d/\nHttpRoot=/h/\n" + ok + err,
       "String \"AllowReplace\" not found in ini file !"},
      {"PageOk missing", "[h]\nExtensions=*\n" + base + err, "String \"PageOk\" not found in ini file !"},
      {"PageError missing", "[h]\nExtensions=*\n" + base + ok, "String \"PageError\" not found in ini file !"},
      {"Extensions empty and PageOk names no file: the later wins",
       "[h]\nExtensions=\n" + base + "PageOk=none.html\n" + err, "File \"none.html\" not found !"},
      {"PageError names a directory", "[h]\nExtensions=*\n" + base + ok + "PageError=" + dir.Path() + "\n",
       "File \"" + dir.Path() + "\" not found !"},
      {"no section: the last of six messages", "[other]\nExtensions=*\n",
       "String \"PageError\" not found in ini file !"},
  };
  // No case is sound, so nothing can stand in and each freshly written file is reported at once. A
  // sound case added to the table would hide the ones after it.
  for (const auto& c : cases) {
    const TSiteSettings s = Load("h", c.section);
    EXPECT_EQ(state.ErrorMessage, c.message) << c.name;
    EXPECT_EQ(s.Maxsize, "1024") << c.name;  // every step still ran
  }
}

TEST_F(SiteSettingsTest, HostWithAPortNamesItsOwnSection) {
  // There is no fallback from "localhost:8080" to "localhost", and an empty host finds no section
  // either.
  Load("localhost:8080", Section("localhost"));
  EXPECT_EQ(state.ErrorMessage, "String \"PageError\" not found in ini file !");
  Load("", Section("localhost"));
  EXPECT_EQ(state.ErrorMessage, "String \"PageError\" not found in ini file !");
}

TEST_F(SiteSettingsTest, MissingSettingsFileIsNamedWithoutItsDirectory) {
  TUploadState fresh;
  const TSiteSettings s = LoadSiteSettings("h", fresh, files, Module());  // no store.ini written yet
  EXPECT_EQ(fresh.ErrorMessage, "File \"store.ini\" not found !");
  // Without a file not even defaults are filled in, unlike a missing section, which still gives
  // "1024".
  EXPECT_EQ(s.Maxsize, "");
  EXPECT_EQ(s.MaxSizeKb, 0);
  EXPECT_EQ(s.PageError, "");
}

TEST_F(SiteSettingsTest, RelativeTemplatesAreLookedForInTheCurrentDirectory) {
  const std::filesystem::path previous = std::filesystem::current_path();
  const std::string ini =
      "[h]\nExtensions=*\nDirRoot=/d/\nHttpRoot=/h/\nAllowReplace=no\nPageOk=ok.html\n"
      "PageError=error.html\n";
  // The failing load must come first: after a sound one, the kept version would stand in for it.
  Load("h", ini);
  EXPECT_EQ(state.ErrorMessage, "File \"error.html\" not found !");  // the current directory is elsewhere
  std::filesystem::current_path(dir.Path());
  Load("h", ini);
  EXPECT_EQ(state.ErrorMessage, "");
  // The current directory belongs to the whole process, so it is put back for later tests. The
  // checks above are EXPECT, which lets a failed one still reach this line.
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace sitedrop
