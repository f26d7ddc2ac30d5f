#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

#include "platform/Env.h"
#include "platform/Exceptions.h"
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

TEST(FileSystem, TellsFilesFromDirectoriesThroughBackslashPaths) {
  TEnv& env = DefaultEnv();
  TTempDir dir;
  WriteFile(dir / "f.txt", "x");
  EXPECT_TRUE(env.FileExists(Win(dir / "f.txt")));
  EXPECT_FALSE(env.FileExists(Win(dir.Path())));  // a directory is not a file
  EXPECT_FALSE(env.FileExists(Win(dir / "none")));
  EXPECT_FALSE(env.FileExists(""));
  EXPECT_TRUE(env.DirectoryExists(Win(dir.Path())));
  EXPECT_FALSE(env.DirectoryExists(Win(dir / "f.txt")));

  EXPECT_TRUE(env.CreateDir(Win(dir / "a"), false));
  EXPECT_TRUE(env.DirectoryExists(dir / "a"));
  EXPECT_FALSE(env.CreateDir(Win(dir / "b/c"), false));  // one level only
  EXPECT_FALSE(env.CreateDir(Win(dir / "a"), true)) << "made already";
  EXPECT_FALSE(env.DirectoryExists(dir / "b"));

  // Only an empty directory is removed.
  WriteFile(dir / "a/f.txt", "x");
  EXPECT_FALSE(env.RemoveDir(Win(dir / "a")));
  EXPECT_TRUE(env.DirectoryExists(dir / "a"));
  std::filesystem::remove(dir / "a/f.txt");
  EXPECT_TRUE(env.RemoveDir(Win(dir / "a")));
  EXPECT_FALSE(env.DirectoryExists(dir / "a"));
  EXPECT_FALSE(env.RemoveDir(Win(dir / "f.txt")));
  EXPECT_TRUE(env.FileExists(dir / "f.txt"));
}

TEST(FileSystem, ReadsWholeFilesOrFailsNamingThePathWithSlashes) {
  TEnv& env = DefaultEnv();
  TTempDir dir;
  const std::string bytes("a\0b\xFF", 4);
  WriteFile(dir / "t.html", bytes);
  EXPECT_EQ(env.ReadFileBytes(Win(dir / "t.html")), bytes);
  WriteFile(dir / "empty.html", "");
  EXPECT_EQ(env.ReadFileBytes(Win(dir / "empty.html")), "");
  const std::string missing[] = {Win(dir / "none.html"), Win(dir.Path()), ""};
  for (const auto& path : missing) {
    try {
      env.ReadFileBytes(path);
      ADD_FAILURE() << "read " << path;
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Impossible d'ouvrir le fichier " + SystemPath(path));
    }
  }
}

// What a cache of a file's contents relies on: the information changes when the file is rewritten to
// another size, touched, or replaced by another file, and stays the same otherwise; the information read
// with the bytes is that of the bytes read.
TEST(FileSystem, FileInfoTellsVersionsOfAFileApart) {
  TEnv& env = DefaultEnv();
  TTempDir dir;
  const std::string path = Win(dir / "s.ini");
  WriteFile(dir / "s.ini", "one");
  TFileInfo first;
  ASSERT_TRUE(env.FileInfo(path, first));
  EXPECT_EQ(first.Size, 3);
  TFileInfo withBytes;
  EXPECT_EQ(env.ReadFileBytes(path, &withBytes), "one");
  EXPECT_EQ(withBytes, first);
  TFileInfo again;
  ASSERT_TRUE(env.FileInfo(path, again));
  EXPECT_EQ(again, first) << "unchanged file";

  WriteFile(dir / "s.ini", "three");
  TFileInfo longer;
  ASSERT_TRUE(env.FileInfo(path, longer));
  EXPECT_NE(longer, first);
  EXPECT_EQ(longer.Size, 5);

  const auto later = std::filesystem::last_write_time(dir / "s.ini") + std::chrono::seconds(5);
  std::filesystem::last_write_time(dir / "s.ini", later);
  TFileInfo touched;
  ASSERT_TRUE(env.FileInfo(path, touched));
  EXPECT_NE(touched, longer) << "same size, later modification";

  WriteFile(dir / "other.ini", "three");
  std::filesystem::last_write_time(dir / "other.ini", later);
  std::filesystem::rename(dir / "other.ini", dir / "s.ini");
  TFileInfo replaced;
  ASSERT_TRUE(env.FileInfo(path, replaced));
  EXPECT_EQ(replaced.Size, touched.Size);
  EXPECT_NE(replaced, touched) << "another file under the same name";

  TFileInfo none;
  EXPECT_FALSE(env.FileInfo(Win(dir / "none"), none));
  EXPECT_FALSE(env.FileInfo(Win(dir.Path()), none));
  EXPECT_EQ(none, TFileInfo{});
}

// Windows refuses to store under a name it would not keep (a device name, a name its path rules cut);
// POSIX stores every such name as an ordinary file.
TEST(FileSystem, NamesWindowsWouldNotKeepAreRefusedThereAndStoredOnPosix) {
  TEnv& env = DefaultEnv();
  const char* const names[] = {"nul.txt", "CON",      "Aux.tar.gz", "prn",   "com1.jpg",
                               "LPT9",    "nul .txt", "a.php.",     "a.txt "};
  for (const char* name : names) {
    TTempDir dir;
    WriteFile(dir / "a.php", "old");
    const std::string target = Win(dir / name);
    try {
      TStagedFile file = env.NewStagedFile(Win(dir.Path()), target, true);
      file.Write("new", 3);
      EXPECT_EQ(file.Place(true), TStagedFile::TPlaceResult::Placed) << name;
      EXPECT_FALSE(kWindows) << "stored on Windows: " << name;
      EXPECT_TRUE(env.FileExists(target)) << name;
    } catch (const EFCreateError& e) {
      EXPECT_TRUE(kWindows) << "refused on POSIX: " << name;
      EXPECT_EQ(e.Message(),
                "Impossible de cr\xE9"
                "er le fichier " +
                    target)
          << name;
      EXPECT_EQ(ListDir(dir.Path()), "a.php") << "nothing written for " << name;
      EXPECT_EQ(ReadFile(dir / "a.php"), "old") << name;
      EXPECT_FALSE(env.FileExists(target)) << "no file of that name can exist: " << name;
    }
  }
}

// Windows compares file names without regard to letter case; POSIX byte for byte.
TEST(FileSystem, LetterCaseOfNamesMattersOnPosixOnly) {
  TEnv& env = DefaultEnv();
  TTempDir dir;
  WriteFile(dir / "cat.jpg", "old");
  EXPECT_EQ(env.FileExists(Win(dir / "CAT.JPG")), kWindows);
  TStagedFile file = env.NewStagedFile(Win(dir.Path()), Win(dir / "Cat.Jpg"), true);
  file.Write("new", 3);
  EXPECT_EQ(file.Place(false), kWindows ? TStagedFile::TPlaceResult::TargetExists : TStagedFile::TPlaceResult::Placed);
  EXPECT_EQ(ReadFile(dir / "cat.jpg"), "old");
}

// Each failure that the env can be made to meet at its plain calls, as the caller sees it.
TEST(FileSystem, InjectedFailuresOfDirectoriesAndReads) {
  TTempDir dir;
  WriteFile(dir / "t.html", "page");
  std::filesystem::create_directory(dir / "empty");
  TFaultEnv env;

  env.FailCall(TEnvCall::Mkdir, 1, kIoError);
  EXPECT_FALSE(env.CreateDir(Win(dir / "a"), false));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_TRUE(env.CreateDir(Win(dir / "a"), false)) << "each failure fires once";

#ifndef _WIN32
  // A durable directory's entry is flushed in its parent; when that fails, the directory goes again.
  const int flushes = env.Calls(TEnvCall::DirFlush);
  EXPECT_TRUE(env.CreateDir(Win(dir / "b/"), true));
  EXPECT_EQ(env.Calls(TEnvCall::DirFlush), flushes + 1);
  EXPECT_TRUE(env.CreateDir(Win(dir / "c"), false));
  EXPECT_EQ(env.Calls(TEnvCall::DirFlush), flushes + 1) << "not durable: no flush";
  env.FailCall(TEnvCall::DirFlush, 1, kIoError);
  EXPECT_THROW(env.CreateDir(Win(dir / "d"), true), EWriteError);
  EXPECT_FALSE(std::filesystem::exists(dir / "d"));
#endif

  env.FailCall(TEnvCall::Rmdir, 1, kIoError);
  EXPECT_FALSE(env.RemoveDir(Win(dir / "empty")));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty"));

  env.FailCall(TEnvCall::Open, 2, kIoError);  // the second open from now
  EXPECT_EQ(env.ReadFileBytes(Win(dir / "t.html")), "page");
  EXPECT_THROW(env.ReadFileBytes(Win(dir / "t.html")), EFOpenError);
  EXPECT_EQ(env.ReadFileBytes(Win(dir / "t.html")), "page");
  EXPECT_EQ(env.Calls(TEnvCall::Open), 3);

  env.FailCall(TEnvCall::Open, 1, kIoError);
  env.ClearFailures();
  std::string bytes;
  EXPECT_TRUE(env.TryReadFile(Win(dir / "t.html"), bytes));
}

#ifdef _WIN32
// Windows: a template is opened letting others read but not write, so a file that another handle holds
// open for writing cannot be read, while one held open by readers can.
TEST(FileSystem, WindowsFileHeldOpenForWritingCannotBeRead) {
  TEnv& env = DefaultEnv();
  TTempDir dir;
  const std::string path = Win(dir / "t.html");
  WriteFile(path, "page");
  {
    const HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(env.ReadFileBytes(path), "page");
    CloseHandle(reader);
  }
  const HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::string bytes;
  EXPECT_FALSE(env.TryReadFile(path, bytes));
  EXPECT_THROW(env.ReadFileBytes(path), EFOpenError);
  TFileInfo info;
  EXPECT_TRUE(env.FileInfo(path, info)) << "the information is read without opening for reading";
  CloseHandle(writer);
  EXPECT_EQ(env.ReadFileBytes(path), "page");
}

// Windows: a file that another handle holds open cannot be replaced; the old file stays and the
// temporary file goes. (POSIX replaces it; the reader keeps the old bytes.)
TEST(FileSystem, WindowsFileHeldOpenCannotBeReplaced) {
  TEnv& env = DefaultEnv();
  TTempDir dir;
  const std::string path = Win(dir / "a.bin");
  WriteFile(path, "old");
  const HANDLE reader =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  {
    TStagedFile file = env.NewStagedFile(Win(dir.Path()), path, true);
    file.Write("new", 3);
    EXPECT_THROW(file.Place(true), EFCreateError);
  }
  CloseHandle(reader);
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");
}

// Windows: devices open like files, but they are no templates.
TEST(FileSystem, WindowsDevicesAreNoFiles) {
  TEnv& env = DefaultEnv();
  std::string bytes;
  EXPECT_FALSE(env.TryReadFile("NUL", bytes));
  EXPECT_FALSE(env.FileExists("NUL"));
  TFileInfo info;
  EXPECT_FALSE(env.FileInfo("NUL", info));
}
#else
// POSIX knows no share modes: a file open for writing elsewhere is read as it stands.
TEST(FileSystem, PosixFileHeldOpenForWritingIsStillRead) {
  TTempDir dir;
  WriteFile(dir / "t.html", "page");
  std::ofstream writer(dir / "t.html", std::ios::binary | std::ios::app);
  ASSERT_TRUE(writer);
  EXPECT_EQ(DefaultEnv().ReadFileBytes(Win(dir / "t.html")), "page");
}
#endif

TEST(ModulePath, ReportsThisProgramWithBackslashesUnlessSetByTheTest) {
  const std::string path = DefaultEnv().ModuleFileName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
  EXPECT_TRUE(DefaultEnv().FileExists(path)) << path;

  TFaultEnv env("C:\\x\\store.dll");
  EXPECT_EQ(env.ModuleFileName(), "C:\\x\\store.dll");
  env.SetModuleFileName("");
  EXPECT_EQ(env.ModuleFileName(), path);
}

}  // namespace
}  // namespace sitedrop
