// The staged file of the system's env: where its name comes from, what each failure leaves, what a killed
// writer leaves. On POSIX every case runs twice: with the unnamed file that the file system offers, and
// with the named temporary file used where it offers none (forced by refusing the unnamed one).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/Env.h"
#ifndef _WIN32
#include "platform/EnvPosix.h"
#endif
#include "platform/Exceptions.h"
#include "platform/StaleFiles.h"
#include "support/FaultEnv.h"
#include "support/SystemErrors.h"
#include "support/TempDir.h"

namespace sitedrop {
namespace {

using testing::kIoError;
using testing::kWindows;
using testing::ListDir;
using testing::ReadFile;
using testing::TTempDir;
using testing::Win;
using testing::WriteFile;

enum class TMode { Unnamed, Named };

std::vector<TMode> Modes() {
  if (kWindows) return {TMode::Named};
  return {TMode::Unnamed, TMode::Named};
}

const char* NameOf(TMode mode) { return mode == TMode::Unnamed ? "unnamed file" : "named temporary file"; }
// The label of one case of a test run for each mode, durable or not, replacing or not.
std::string NameOf(TMode mode, bool durable, bool replace) {
  return std::string(NameOf(mode)) + (durable ? ", durable" : ", not durable") +
         (replace ? ", replacing" : ", new name");
}

// Whether the file system under dir offers unnamed files at all.
bool UnnamedFilesWork(const TTempDir& dir) {
#if defined(O_TMPFILE)
  const int fd = ::open(dir.Path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#else
  (void)dir;
  return false;
#endif
}

// Makes env's next staged file use mode. Returns how many of the following creations that takes.
int Prepare(TFaultEnv& env, TMode mode) {
#ifdef _WIN32
  (void)env;
  (void)mode;
  return 0;
#else
  if (mode == TMode::Unnamed) return 0;
  env.FailCall(TEnvCall::Create, 1, EOPNOTSUPP);
  return 1;
#endif
}

std::string CreateError(const std::string& target) {
  return "EFCreateError: Impossible de cr\xE9"
         "er le fichier " +
         SystemPath(Win(target));
}

const std::string kWriteError =
    "EWriteError: Erreur d'\xE9"
    "criture dans le flux";

// Stores "new" (in two writes) at dir/name and tells the outcome: "placed", "target exists", or the
// failure's class and message. between runs after the writes, before the placement.
std::string Store(TEnv& env, const TTempDir& dir, const std::string& name, bool replace, bool durable = true,
                  const std::function<void()>& between = {}) {
  try {
    TStagedFile file = env.NewStagedFile(Win(dir.Path()), Win(dir / name), durable);
    file.Write("ne", 2);
    file.Write("w", 1);
    if (between) between();
    return file.Place(replace) == TStagedFile::TPlaceResult::Placed ? "placed" : "target exists";
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
}

TEST(StagedFile, PlacementWithAndWithoutReplace) {
  enum TBefore { Nothing, OldFile, Directory, FileMeanwhile };
  struct TCase {
    const char* name;
    TBefore before;
    bool replace;
    const char* outcome;   // "create error" stands for the creation failure naming the target
    const char* contents;  // of a.bin afterwards; nullptr: a directory stands there
  };
  const TCase cases[] = {
      {"new name", Nothing, false, "placed", "new"},
      {"new name, replace allowed", Nothing, true, "placed", "new"},
      {"file at the target", OldFile, false, "target exists", "old"},
      {"file at the target, replaced", OldFile, true, "placed", "new"},
      {"file appears while written", FileMeanwhile, false, "target exists", "other"},
      {"file appears while written, replaced", FileMeanwhile, true, "placed", "new"},
      {"directory at the target", Directory, false, "create error", nullptr},
      {"directory at the target, replace allowed", Directory, true, "create error", nullptr},
  };
  for (const TMode mode : Modes()) {
    for (const auto& c : cases) {
      const std::string label = std::string(c.name) + ", " + NameOf(mode);
      TTempDir dir;
      if (c.before == OldFile) WriteFile(dir / "a.bin", "old");
      if (c.before == Directory) std::filesystem::create_directory(dir / "a.bin");
      const std::string before = ListDir(dir.Path());
      TFaultEnv env;
      Prepare(env, mode);
      const std::string outcome = Store(env, dir, "a.bin", c.replace, true, [&] {
        // Not under its name until placed, and an unnamed file is not in the directory at all.
        if (mode == TMode::Named || UnnamedFilesWork(dir)) {
          EXPECT_EQ(ListDir(dir.Path()) == before, mode == TMode::Unnamed) << label;
        }
        EXPECT_EQ(c.before == Nothing || c.before == FileMeanwhile, !std::filesystem::exists(dir / "a.bin")) << label;
        if (c.before == FileMeanwhile) WriteFile(dir / "a.bin", "other");
      });
      EXPECT_EQ(outcome, std::string(c.outcome) == "create error" ? CreateError(dir / "a.bin") : c.outcome) << label;
      EXPECT_EQ(ListDir(dir.Path()), "a.bin") << label << ": nothing else left";
      if (c.contents != nullptr) {
        EXPECT_EQ(ReadFile(dir / "a.bin"), c.contents) << label;
      } else {
        EXPECT_TRUE(std::filesystem::is_directory(dir / "a.bin")) << label;
      }
    }
    // A missing directory: the creation fails naming the target, and nothing is made.
    TTempDir dir;
    TFaultEnv env;
    Prepare(env, mode);
    try {
      env.NewStagedFile(Win(dir / "missing/"), Win(dir / "missing/x.txt"), true);
      ADD_FAILURE() << "created in a missing directory, " << NameOf(mode);
    } catch (const EFCreateError& e) {
      EXPECT_EQ("EFCreateError: " + e.Message(), CreateError(dir / "missing/x.txt")) << NameOf(mode);
    }
    EXPECT_EQ(ListDir(dir.Path()), "") << NameOf(mode);
  }
}

// A failure at each call of a store: the failure the caller sees, the old file whole (or the new one
// when only the directory's flush failed after replacing it), and nothing else in the directory.
TEST(StagedFile, InjectedFailuresLeaveNothingBehind) {
  enum TWhere { Everywhere, Posix, PosixUnnamed, Windows };
  struct TCase {
    const char* name;
    TWhere where;
    TEnvCall call;
    int nth;
    bool replace;
    const char* outcome;  // "create error", "write error" or "placed"
    const char* old;      // the bytes of a.bin afterwards
  };
  const TCase cases[] = {
      {"create", Everywhere, TEnvCall::Create, 1, false, "create error", "old"},
      {"create, to replace", Everywhere, TEnvCall::Create, 1, true, "create error", "old"},
      {"first write", Everywhere, TEnvCall::Write, 1, true, "write error", "old"},
      {"second write", Everywhere, TEnvCall::Write, 2, false, "write error", "old"},
      {"data flush", Everywhere, TEnvCall::Flush, 1, false, "write error", "old"},
      {"data flush, to replace", Everywhere, TEnvCall::Flush, 1, true, "write error", "old"},
      {"link to the target", Posix, TEnvCall::Link, 1, false, "create error", "old"},
      {"link to the temporary name", PosixUnnamed, TEnvCall::Link, 1, true, "create error", "old"},
      {"rename onto the target", Everywhere, TEnvCall::Rename, 1, true, "create error", "old"},
      {"move to the target", Windows, TEnvCall::Rename, 1, false, "create error", "old"},
      {"directory flush", Posix, TEnvCall::DirFlush, 1, false, "write error", "old"},
      {"directory flush after replacing", Posix, TEnvCall::DirFlush, 1, true, "write error", "new"},
  };
  for (const TMode mode : Modes()) {
    for (const auto& c : cases) {
      if (c.where == Posix && kWindows) continue;
      if (c.where == PosixUnnamed && (kWindows || mode != TMode::Unnamed)) continue;
      if (c.where == Windows && !kWindows) continue;
      const std::string label = std::string(c.name) + " fails, " + NameOf(mode);
      TTempDir dir;
      if (c.where == PosixUnnamed && !UnnamedFilesWork(dir)) continue;
      WriteFile(dir / "a.bin", "old");
      TFaultEnv env;
      const int created = Prepare(env, mode);
      env.FailCall(c.call, c.call == TEnvCall::Create ? c.nth + created : c.nth, kIoError);
      // Without replace the new file goes to b.bin, so that a.bin shows what a failure did to others.
      const std::string target = c.replace ? "a.bin" : "b.bin";
      const std::string outcome = Store(env, dir, target, c.replace);
      const std::string expected = std::string(c.outcome) == "create error"  ? CreateError(dir / target)
                                   : std::string(c.outcome) == "write error" ? kWriteError
                                                                             : c.outcome;
      EXPECT_EQ(outcome, expected) << label;
      EXPECT_GE(env.Calls(c.call), c.nth) << label << ": the failing call was made";
      EXPECT_EQ(ListDir(dir.Path()), "a.bin") << label << ": nothing else left";
      EXPECT_EQ(ReadFile(dir / "a.bin"), c.old) << label;
    }
  }
}

// Writes of every size, in pieces that end inside a 64 KiB block, on one and across several: the file
// holds the bytes in order, whether they went out at once, were held for a later write or for Place.
// Held bytes that cannot be written at Place fail it with the write failure and leave nothing.
TEST(StagedFile, PiecesOfEverySizeKeepTheirOrder) {
  const std::vector<std::vector<size_t>> layouts = {
      {48904, 262144, 262143, 1, 262144, 213240},  // a form's file after its part's header, read by 256 KiB
      {65536, 65536, 10},
      {1, 65535, 1, 65534, 2},
      {100, 200, 300},
      {70000},
      {65535, 2, 131072, 7, 200000, 65536},
      {100, 1048581},            // one piece of calls of at most 256 KiB, the first from an odd offset
      {70000, 1000000, 300000},  // ... and after bytes held back
  };
  for (const TMode mode : Modes()) {
    for (const bool durable : {false, true}) {
      for (const auto& layout : layouts) {
        std::string label = NameOf(mode, durable, false) + ", pieces";
        size_t total = 0;
        for (const size_t piece : layout) {
          label += " " + std::to_string(piece);
          total += piece;
        }
        std::string bytes(total, '\0');
        for (size_t i = 0; i < total; ++i) bytes[i] = static_cast<char>(i * 131 / 7 + i / 65536);
        TTempDir dir;
        TFaultEnv env;
        Prepare(env, mode);
        TStagedFile file = env.NewStagedFile(Win(dir.Path()), Win(dir / "a.bin"), durable);
        size_t at = 0;
        for (const size_t piece : layout) {
          file.Write(bytes.data() + at, piece);
          at += piece;
        }
        ASSERT_EQ(file.Place(false), TStagedFile::TPlaceResult::Placed) << label;
        EXPECT_TRUE(ReadFile(dir / "a.bin") == bytes) << label;
        EXPECT_EQ(ListDir(dir.Path()), "a.bin") << label;
      }
    }
    if (kWindows) continue;
    {
      // A megabyte in one piece goes out in four calls of 256 KiB.
      TTempDir dir;
      TFaultEnv env;
      Prepare(env, mode);
      TStagedFile file = env.NewStagedFile(Win(dir.Path()), Win(dir / "a.bin"), false);
      const std::string bytes(1 << 20, 'm');
      file.Write(bytes.data(), bytes.size());
      EXPECT_EQ(env.Calls(TEnvCall::Write), 4) << NameOf(mode);
    }
    // 70,000 bytes: the first 65,536 go out with the write, the rest at Place, where it fails.
    TTempDir dir;
    TFaultEnv env;
    Prepare(env, mode);
    env.FailCall(TEnvCall::Write, 2, kIoError);
    const std::string bytes(70000, 'x');
    try {
      TStagedFile file = env.NewStagedFile(Win(dir.Path()), Win(dir / "a.bin"), true);
      file.Write(bytes.data(), bytes.size());
      EXPECT_EQ(env.Calls(TEnvCall::Write), 1) << NameOf(mode);
      file.Place(false);
      ADD_FAILURE() << "placed although its last bytes were not written, " << NameOf(mode);
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.ClassName()) + ": " + e.Message(), kWriteError) << NameOf(mode);
    }
    EXPECT_EQ(env.Calls(TEnvCall::Write), 2) << NameOf(mode);
    EXPECT_EQ(ListDir(dir.Path()), "") << NameOf(mode);
  }
}

// A file not meant to be durable is never flushed, nor is its directory; a durable one is flushed once,
// and so is its directory on POSIX (on Windows the move itself writes through). A file spanning several
// writeback ranges keeps its bytes.
TEST(StagedFile, DurableFlagDecidesBothFlushes) {
  for (const TMode mode : Modes()) {
    for (const bool durable : {false, true}) {
      for (const bool replace : {false, true}) {
        const std::string label = NameOf(mode, durable, replace);
        TTempDir dir;
        if (replace) WriteFile(dir / "a.bin", "old");
        TFaultEnv env;
        Prepare(env, mode);
        EXPECT_EQ(Store(env, dir, "a.bin", replace, durable), "placed") << label;
        EXPECT_EQ(ReadFile(dir / "a.bin"), "new") << label;
        EXPECT_EQ(env.Calls(TEnvCall::Flush), durable ? 1 : 0) << label;
        EXPECT_EQ(env.Calls(TEnvCall::DirFlush), durable && !kWindows ? 1 : 0) << label;
      }
    }
  }

  TTempDir dir;
  std::string bytes(21 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 / 7);
  TStagedFile file = DefaultEnv().NewStagedFile(Win(dir.Path()), Win(dir / "big.bin"), true);
  for (size_t at = 0; at < bytes.size(); at += 1 << 20) file.Write(bytes.data() + at, 1 << 20);
  ASSERT_EQ(file.Place(false), TStagedFile::TPlaceResult::Placed);
  EXPECT_TRUE(ReadFile(dir / "big.bin") == bytes);
}

// The directory removed between staging and placing, as an upload that made it and was then refused
// removes it when it looks empty: an unnamed staged file leaves it so, and is placed in the directory
// made again (its entry flushed too when durable); a named temporary file keeps the directory from going.
TEST(StagedFile, ADirectoryRemovedWhileTheFileIsStagedIsMadeAgain) {
  for (const TMode mode : Modes()) {
    for (const bool durable : {false, true}) {
      for (const bool replace : {false, true}) {
        const std::string label = NameOf(mode, durable, replace);
        TTempDir dir;
        std::filesystem::create_directory(dir / "d");
        TFaultEnv env;
        Prepare(env, mode);
        bool removed = false;
        try {
          TStagedFile file = env.NewStagedFile(Win(dir / "d/"), Win(dir / "d/a.bin"), durable);
          file.Write("ne", 2);
          file.Write("w", 1);
          std::error_code error;
          removed = std::filesystem::remove(dir / "d", error);
          EXPECT_EQ(file.Place(replace), TStagedFile::TPlaceResult::Placed) << label;
        } catch (const Exception& e) {
          ADD_FAILURE() << label << ": " << e.ClassName() << ": " << e.Message();
        }
        EXPECT_EQ(removed, mode == TMode::Unnamed && UnnamedFilesWork(dir)) << label;
        EXPECT_EQ(ListDir(dir / "d"), "a.bin") << label << ": nothing else left";
        EXPECT_EQ(ReadFile(dir / "d/a.bin"), "new") << label;
        // The parent's flush for the directory made again, then the directory's own.
        if (!kWindows) {
          EXPECT_EQ(env.Calls(TEnvCall::DirFlush), durable ? 1 + removed : 0) << label;
        }
      }
    }
  }
}

// Many uploads of one name at once: without replace exactly one is placed and the others find it there;
// with replace each is placed in turn and one of them stands at the end (on Windows a move may also meet
// another one's hold on the target and fail with the creation failure, as when any other handle holds it).
// Either way nothing else is left.
TEST(StagedFile, ConcurrentStoresOfOneName) {
  for (const bool replace : {false, true}) {
    TTempDir dir;
    TFaultEnv env;
    std::atomic<int> placed{0};
    std::atomic<int> exists{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        const std::string outcome = Store(env, dir, "a.bin", replace);
        if (outcome == "placed") ++placed;
        if (outcome == "target exists") ++exists;
        if (outcome == CreateError(dir / "a.bin")) ++refused;
      });
    }
    for (auto& thread : threads) thread.join();
    if (replace && kWindows) {
      EXPECT_GE(placed.load(), 1);
      EXPECT_EQ(placed.load() + refused.load(), 8);
    } else {
      EXPECT_EQ(placed.load(), replace ? 8 : 1) << "replace " << replace;
      EXPECT_EQ(exists.load(), replace ? 0 : 7) << "replace " << replace;
    }
    EXPECT_EQ(ListDir(dir.Path()), "a.bin");
    EXPECT_EQ(ReadFile(dir / "a.bin"), "new");
  }
}

#ifndef _WIN32
// Uploads that flush one directory at once share its flushes, and each still gets one that began after it
// asked (its entry must be in it), with that flush's result.
TEST(StagedFile, DirectoryFlushesAreSharedByTheCallersThatWaitAtOnce) {
  posix::TDirFlushes flushes;
  constexpr int kCallers = 12;
  std::atomic<int> asked{0}, flushed{0}, covered{0}, late{0}, failed{0};
  std::atomic<bool> running{false};
  const auto flush = [&] {
    // Every caller that asked before this point is in this flush.
    const int upTo = asked.load();
    ++flushed;
    running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int seen = covered.load();
    while (seen < upTo && !covered.compare_exchange_weak(seen, upTo)) {
    }
    return true;
  };
  const auto call = [&] {
    const int ticket = ++asked;
    if (!flushes.Flush("dir", flush)) ++failed;
    if (covered.load() < ticket) ++late;
  };
  // The first caller's flush runs while the others ask: they must not count on it.
  std::vector<std::thread> callers;
  callers.emplace_back(call);
  while (!running.load()) std::this_thread::yield();
  for (int i = 1; i < kCallers; ++i) callers.emplace_back(call);
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(late.load(), 0) << "a caller returned before a flush that began after it asked had ended";
  EXPECT_LT(flushed.load(), kCallers);
  EXPECT_GE(flushed.load(), 1);

  // A failed flush fails its callers; the next one is tried afresh.
  EXPECT_FALSE(flushes.Flush("dir", [] { return false; }));
  EXPECT_TRUE(flushes.Flush("dir", [] { return true; }));
  // Directories do not share: while a flush of one runs, another's runs too (the first waits for it, up
  // to 10 s, which it would reach only if the second waited for the first).
  std::atomic<bool> slowRuns{false}, otherRan{false}, sawOther{false};
  std::thread slow([&] {
    flushes.Flush("dir", [&] {
      slowRuns = true;
      for (int i = 0; i < 1000 && !otherRan.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sawOther = otherRan.load();
      return true;
    });
  });
  while (!slowRuns.load()) std::this_thread::yield();
  EXPECT_TRUE(flushes.Flush("other", [&] {
    otherRan = true;
    return true;
  }));
  slow.join();
  EXPECT_TRUE(sawOther.load());
}

// A link or rename that the file system answers with a transient error is tried again, a few times: the
// upload is placed when a later try succeeds, refused with nothing left when every try fails, and an
// error that is not transient is not tried again.
TEST(StagedFile, TransientPlacementErrorsAreTriedAgain) {
  struct TCase {
    const char* name;
    TMode mode;  // Unnamed: cases skipped where the file system has no unnamed files
    bool replace;
    TEnvCall call;  // what fails
    int failures;   // how many calls in a row fail
    int error;
    const char* outcome;  // "placed" or "create error"
  };
  const TCase cases[] = {
      {"rename, ENOTCONN once", TMode::Named, true, TEnvCall::Rename, 1, ENOTCONN, "placed"},
      {"rename, ESTALE four times", TMode::Named, true, TEnvCall::Rename, 4, ESTALE, "placed"},
      {"rename, EAGAIN every time", TMode::Named, true, TEnvCall::Rename, kPlaceAttempts, EAGAIN, "create error"},
      {"rename, EIO", TMode::Named, true, TEnvCall::Rename, 1, EIO, "create error"},
      {"link, ENOTCONN twice", TMode::Named, false, TEnvCall::Link, 2, ENOTCONN, "placed"},
      {"link, ESTALE every time", TMode::Named, false, TEnvCall::Link, kPlaceAttempts, ESTALE, "create error"},
      {"link, EIO", TMode::Named, false, TEnvCall::Link, 1, EIO, "create error"},
      {"unnamed link, ESTALE once", TMode::Unnamed, false, TEnvCall::Link, 1, ESTALE, "placed"},
      {"unnamed link, ENOTCONN every time", TMode::Unnamed, false, TEnvCall::Link, kPlaceAttempts, ENOTCONN,
       "create error"},
      {"unnamed, link to the temporary name, EAGAIN once", TMode::Unnamed, true, TEnvCall::Link, 1, EAGAIN, "placed"},
      {"unnamed, rename, ENOTCONN three times", TMode::Unnamed, true, TEnvCall::Rename, 3, ENOTCONN, "placed"},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    if (c.mode == TMode::Unnamed && !UnnamedFilesWork(dir)) continue;
    WriteFile(dir / "old.bin", "old");
    if (c.replace) WriteFile(dir / "a.bin", "old");
    TFaultEnv env;
    Prepare(env, c.mode);
    for (int i = 1; i <= c.failures; ++i) env.FailCall(c.call, i, c.error);
    const std::string outcome = Store(env, dir, "a.bin", c.replace);
    const bool placed = std::string(c.outcome) == "placed";
    EXPECT_EQ(outcome, placed ? "placed" : CreateError(dir / "a.bin")) << c.name;
    const bool transient = c.error != EIO;
    EXPECT_EQ(env.Calls(c.call), placed ? c.failures + 1 : transient ? kPlaceAttempts : 1) << c.name;
    EXPECT_EQ(ListDir(dir.Path()), c.replace || placed ? "a.bin old.bin" : "old.bin")
        << c.name << ": nothing else left";
    if (c.replace || placed) {
      EXPECT_EQ(ReadFile(dir / "a.bin"), placed ? "new" : "old") << c.name;
    }
  }
}

// Starts a child process that stages a file with make (in the child), writes 1 MiB into it and then goes on
// writing, for ten seconds at most, until killed; returns once the first MiB is written. Kill it with
// KillWriter.
pid_t StartWriter(const std::function<TStagedFile()>& make) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    try {
      TStagedFile file = make();
      const std::string chunk(1 << 20, 'n');
      file.Write(chunk.data(), chunk.size());
      if (::write(ready[1], "x", 1) != 1) ::_exit(2);
      for (int i = 0; i < 10000; ++i) {
        file.Write(chunk.data(), 1 << 16);
        ::usleep(1000);
      }
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char signal = 0;
  EXPECT_EQ(::read(ready[0], &signal, 1), 1);
  ::close(ready[0]);
  return child;
}

// Kills the writer with SIGKILL and reaps it; it must not have ended on its own.
void KillWriter(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ran to its end";
}

// A named temporary file (the file system has no unnamed ones) of a writer killed while it writes stays
// until a sweep of its directory, which removes it as its process is gone; the old file stays as it was.
TEST(StagedFile, KilledWriterOfANamedFileLeavesNothingAfterTheSweep) {
  TTempDir dir;
  WriteFile(dir / "a.bin", "old");
  const pid_t child = StartWriter([&] {
    // The env outlives its staged file: it lasts as long as the child, which ends by _exit.
    static TFaultEnv env;
    Prepare(env, TMode::Named);
    return env.NewStagedFile(Win(dir.Path()), Win(dir / "a.bin"), true);
  });
  ASSERT_GT(child, 0);
  KillWriter(child);
  const std::string left = ListDir(dir.Path());
  EXPECT_EQ(left.find(".sitedrop-" + ThisHostName() + "-" + std::to_string(child) + "-"), 0u) << left;
  EXPECT_EQ(SweepStaleFiles(dir.Path()), 1);
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");
  EXPECT_EQ(ReadFile(dir / "a.bin"), "old");
}

// A writer killed while it writes leaves nothing in the directory: not its bytes, not a temporary name,
// and the old file as it was.
TEST(StagedFile, KilledWriterLeavesNothing) {
  TTempDir dir;
  if (!UnnamedFilesWork(dir)) GTEST_SKIP() << "this file system has no unnamed files";
  WriteFile(dir / "a.bin", "old");
  const pid_t child =
      StartWriter([&] { return DefaultEnv().NewStagedFile(Win(dir.Path()), Win(dir / "a.bin"), true); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(ListDir(dir.Path()), "a.bin") << "nothing visible while written";
  KillWriter(child);
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");
  EXPECT_EQ(ReadFile(dir / "a.bin"), "old");
}
#endif

}  // namespace
}  // namespace sitedrop
