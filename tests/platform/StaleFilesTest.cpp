// Temporary names that say whose they are, which of them a sweep takes, and the sweeper that runs the
// sweeps at most once per directory and interval, apart from its callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/Env.h"
#include "platform/StaleFiles.h"
#include "support/FaultEnv.h"
#include "support/TempDir.h"

namespace sitedrop {
namespace {

using testing::ListDir;
using testing::TTempDir;
using testing::WriteFile;

TEST(StaleFiles, TemporaryNamesSayWhoseTheyAre) {
  EXPECT_EQ(TemporaryNameOf("web-1.example", 4321, 0xabcdef), ".sitedrop-web-1.example-4321-0000000000abcdef.tmp");
  const std::string own = TStagedFile::TemporaryName();
  TTemporaryOwner owner;
  ASSERT_TRUE(ParseTemporaryName(own, owner)) << own;
  EXPECT_TRUE(owner.Known);
  EXPECT_EQ(owner.Host, ThisHostName());
  EXPECT_EQ(owner.Pid, ThisProcessId());
  EXPECT_NE(TStagedFile::TemporaryName(), own);

  struct TCase {
    const char* name;
    bool ours;
    bool known;
    const char* host;
    uint64_t pid;
  };
  const TCase cases[] = {
      {".sitedrop-web-1-77-0123456789abcdef.tmp", true, true, "web-1", 77},
      {".sitedrop-h-0-0123456789abcdef.tmp", true, true, "h", 0},
      {".sitedrop-0123456789abcdef.tmp", true, false, "", 0},  // the older form: writer unknown
      {".sitedrop-web-x-0123456789abcdef.tmp", false, false, "", 0},
      {".sitedrop--77-0123456789abcdef.tmp", false, false, "", 0},
      {".sitedrop-web-77-0123456789ABCDEF.tmp", false, false, "", 0},
      {".sitedrop-web-77-0123456789abcdef.txt", false, false, "", 0},
      {"sitedrop-web-77-0123456789abcdef.tmp", false, false, "", 0},
      {".sitedrop-0123456789abcde.tmp", false, false, "", 0},
      {"a.bin", false, false, "", 0},
  };
  for (const auto& c : cases) {
    TTemporaryOwner parsed;
    EXPECT_EQ(ParseTemporaryName(c.name, parsed), c.ours) << c.name;
    if (!c.ours) continue;
    EXPECT_EQ(parsed.Known, c.known) << c.name;
    EXPECT_EQ(parsed.Host, c.host) << c.name;
    EXPECT_EQ(parsed.Pid, c.pid) << c.name;
  }
}

TEST(StaleFiles, WhichFilesAreStale) {
  const auto runs = [](uint64_t pid) { return pid == 20; };  // 20 runs here, 21 does not
  const int64_t old = kStaleAfterSeconds;
  struct TCase {
    const char* what;
    std::string name;
    int64_t age;
    bool stale;
  };
  const TCase cases[] = {
      {"own, young", TemporaryNameOf("me", 10, 1), 0, false},
      {"own, old", TemporaryNameOf("me", 10, 1), 10 * old, false},
      {"this host, process gone", TemporaryNameOf("me", 21, 1), 0, true},
      {"this host, process runs, young", TemporaryNameOf("me", 20, 1), old - 1, false},
      {"this host, process runs, old (its id taken over)", TemporaryNameOf("me", 20, 1), old, true},
      {"other host, young", TemporaryNameOf("other", 21, 1), old - 1, false},
      {"other host, old", TemporaryNameOf("other", 10, 1), old, true},
      {"writer unknown, young", ".sitedrop-0123456789abcdef.tmp", old - 1, false},
      {"writer unknown, old", ".sitedrop-0123456789abcdef.tmp", old, true},
      {"written in the future (another clock)", TemporaryNameOf("other", 21, 1), -old, false},
      {"not ours", "a.tmp", 10 * old, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStale(c.name, c.age, "me", 10, runs), c.stale) << c.what;
}

void MakeOld(const std::string& path) {
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) - std::chrono::seconds(kStaleAfterSeconds + 60));
}

#ifndef _WIN32
// The id of a process that ran and is gone.
uint64_t GoneProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint64_t>(child);
}

#endif

// A sweep removes exactly the stale files: regular files only, nothing that is not a temporary name.
TEST(StaleFiles, SweepRemovesStaleTemporaryFilesOnly) {
  TTempDir dir;
  const std::string host = ThisHostName();
#ifdef _WIN32
  const uint64_t goneId = 0;  // no process has it
#else
  const uint64_t goneId = GoneProcessId();
#endif
  const std::string gone = TemporaryNameOf(host, goneId, 1);
  const std::string own = TemporaryNameOf(host, ThisProcessId(), 2);
  const std::string otherYoung = TemporaryNameOf(host + "-other", 1, 3);
  const std::string otherOld = TemporaryNameOf(host + "-other", 1, 4);
  const std::string unknownOld = ".sitedrop-0123456789abcdef.tmp";
  const std::string goneDirectory = TemporaryNameOf(host, goneId, 5);
  for (const auto& name :
       {gone, own, otherYoung, otherOld, unknownOld, std::string("a.bin"), std::string(".sitedrop-notes.txt")}) {
    WriteFile(dir / name, "x");
  }
  MakeOld(dir / otherOld);
  MakeOld(dir / unknownOld);
  MakeOld(dir / "a.bin");
  std::filesystem::create_directory(dir / goneDirectory);
  EXPECT_EQ(SweepStaleFiles(dir.Path()), 3);
  std::set<std::string> expected = {own, otherYoung, "a.bin", ".sitedrop-notes.txt", goneDirectory};
  std::string list;
  for (const auto& name : expected) list += (list.empty() ? "" : " ") + name;
  EXPECT_EQ(ListDir(dir.Path()), list);
  EXPECT_EQ(SweepStaleFiles(dir.Path()), 0);
  EXPECT_EQ(SweepStaleFiles(dir / "missing"), 0);
}

// One pass per directory per interval however often it is asked for, each directory apart, none after
// the sweeper is gone; a pass under way when it goes is waited for.
TEST(StaleFiles, SweeperRunsOnePassPerDirectoryAndInterval) {
  std::mutex lock;
  std::map<std::string, int> passes;
  const auto count = [&](const std::string& dir) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> guard(lock);
    ++passes[dir];
  };
  {
    TStaleFileSweeper sweeper(count);
    for (int i = 0; i < 5; ++i) {
      sweeper.Request("a");
      sweeper.Request("b");
    }
    ASSERT_TRUE(sweeper.WaitIdle(std::chrono::seconds(10)));
    sweeper.Request("a");  // within the minute: no further pass
    ASSERT_TRUE(sweeper.WaitIdle(std::chrono::seconds(10)));
  }
  EXPECT_EQ(passes["a"], 1);
  EXPECT_EQ(passes["b"], 1);

  // With no interval, every request after the worker went idle runs again; one under way is waited for.
  std::atomic<bool> ended{false};
  {
    TStaleFileSweeper sweeper(
        [&](const std::string& dir) {
          count(dir);
          if (dir == "slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ended = true;
          }
        },
        std::chrono::steady_clock::duration::zero());
    for (int i = 0; i < 3; ++i) {
      sweeper.Request("c");
      ASSERT_TRUE(sweeper.WaitIdle(std::chrono::seconds(10)));
    }
    sweeper.Request("slow");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended.load()) << "the pass under way ended before the sweeper went";
  EXPECT_EQ(passes["c"], 3);
}

// A staged file asks for the sweep of its directory (on POSIX when it is staged, on Windows once it is
// placed): a stale file left there (another host's, long untouched) goes without anything else being
// done, and the new file is not taken for one.
TEST(StaleFiles, StagingAFileSweepsItsDirectory) {
  TTempDir dir;
  const std::string stale = TemporaryNameOf(ThisHostName() + "-other", 7, 7);
  WriteFile(dir / stale, "left behind");
  MakeOld(dir / stale);
  TFaultEnv env;
  TStagedFile file = env.NewStagedFile(testing::Win(dir.Path()), testing::Win(dir / "a.bin"), false);
  file.Write("new", 3);
  EXPECT_EQ(file.Place(false), TStagedFile::TPlaceResult::Placed);
  for (int i = 0; i < 100 && std::filesystem::exists(dir / stale); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / stale));
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");
}

}  // namespace
}  // namespace sitedrop
