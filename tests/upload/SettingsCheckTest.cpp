// The checker's reading of a section against the settings step of a request: the same values, a problem
// exactly when the step records a message, a Maxsize problem exactly when the step fails on it, and the
// step's last message belonging to the checker's last problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "support/FaultEnv.h"
#include "platform/IniFile.h"
#include "support/TempDir.h"
#include "upload/Messages.h"
#include "upload/SettingsCheck.h"
#include "upload/SiteFiles.h"
#include "upload/SiteSettings.h"

namespace sitedrop {
namespace {

using testing::TTempDir;
using testing::WriteFile;

TEST(SettingsCheck, ReadsASectionAsTheSettingsStepDoes) {
  TTempDir dir;
  WriteFile(dir / "ok.html", "%TARGET%");
  WriteFile(dir / "error.html", "%ERROR%");
  TFaultEnv env(dir / "sitedrop.so");
  TSiteFiles files(env);
  const std::string sound = "Extensions=jpg\nDirRoot=" + dir / "store/" +
                            "\nHttpRoot=\\files\\\nAllowReplace=no\nPageOk=" + dir / "ok.html" +
                            "\nPageError=" + dir / "error.html\n";
  const struct {
    const char* name;
    std::string section;
  } cases[] = {
      {"sound", sound},
      {"sound with quotes and a hexadecimal limit", sound + "Maxsize=\"$400\"\n"},
      {"a key missing",
       "DirRoot=/x/\nHttpRoot=/\nAllowReplace=no\nPageOk=" + dir / "ok.html" + "\nPageError=" + dir / "error.html\n"},
      {"a template not found", "Extensions=jpg\nPageOk=" + dir / "gone.html\n" + sound},
      {"everything missing", "Maxsize=5\n"},
      {"a Maxsize refused", sound + "Maxsize=5 kb\n"},
      {"a Maxsize refused after other problems", "Maxsize=\n"},
  };
  int age = 0;
  for (const auto& c : cases) {
    WriteFile(dir / "sitedrop.ini", "[site.test]\n" + c.section);
    // Settled, so that the request takes a broken file at its word; each version at its own time, as
    // Windows' INI reader may keep a file whose time it has seen.
    std::filesystem::last_write_time(dir / "sitedrop.ini", std::filesystem::file_time_type::clock::now() -
                                                               std::chrono::hours(1) - std::chrono::minutes(++age));
    std::vector<TSettingsProblem> problems;
    const TSiteSettings checked = ReadSiteSection(env, TIniFile(env, dir / "sitedrop.ini"), "site.test", problems);
    const bool maxsizeRefused = !problems.empty() && problems.back().Key == "Maxsize";
    TUploadState state;
    try {
      const TSiteSettings loaded = LoadSiteSettings("site.test", state, files);
      EXPECT_FALSE(maxsizeRefused) << c.name;
      EXPECT_EQ(checked.Extensions, loaded.Extensions) << c.name;
      EXPECT_EQ(checked.DirRoot, loaded.DirRoot) << c.name;
      EXPECT_EQ(checked.HttpRoot, loaded.HttpRoot) << c.name;
      EXPECT_EQ(checked.AllowReplace, loaded.AllowReplace) << c.name;
      EXPECT_EQ(checked.PageOk, loaded.PageOk) << c.name;
      EXPECT_EQ(checked.PageError, loaded.PageError) << c.name;
      EXPECT_EQ(checked.Maxsize, loaded.Maxsize) << c.name;
      EXPECT_EQ(checked.MaxSizeKb, loaded.MaxSizeKb) << c.name;
      EXPECT_EQ(problems.empty(), state.ErrorMessage.empty()) << c.name;
      if (!problems.empty()) {
        const TSettingsProblem& last = problems.back();
        const std::string expected =
            last.Text == "missing or empty"
                ? messages::KeyNotFound(last.Key)
                : messages::FileNotFound(last.Key == "PageOk" ? loaded.PageOk : loaded.PageError);
        EXPECT_EQ(state.ErrorMessage, expected) << c.name;
      }
    } catch (const EConvertError&) {
      EXPECT_TRUE(maxsizeRefused) << c.name;
    }
  }
}

// Every key the settings step reads is known, whatever its letter case; a misspelt one names its nearest.
TEST(SettingsCheck, UnknownKeysNameTheNearestKnownKey) {
  const std::vector<std::string> keys = KnownSettingsKeys();
  for (const char* key : {"Extensions", "DirRoot", "HttpRoot", "AllowReplace", "PageOk", "PageError", "Maxsize",
                          "Durable", "ResumeDir", "ResumeHours"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  const std::vector<std::string> section = {"Maxsise", "MAXSIZE", "extension",  "Dir_Root", "Page0k",
                                            "Colour",  "X",       "resumehour", "durable",  "AllowReplaces"};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Maxsise", "unknown key; Maxsize?"},
      {"extension", "unknown key; Extensions?"},
      {"Dir_Root", "unknown key; DirRoot?"},
      {"Page0k", "unknown key; PageOk?"},
      {"Colour", "unknown key"},
      {"X", "unknown key"},
      {"resumehour", "unknown key; ResumeHours?"},
      {"AllowReplaces", "unknown key; AllowReplace?"},
  };
  std::vector<std::pair<std::string, std::string>> found;
  for (const TSettingsProblem& problem : UnknownKeys(section)) found.emplace_back(problem.Key, problem.Text);
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace sitedrop
