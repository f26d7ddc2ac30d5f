#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/ModulePath.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

namespace sitedrop {
namespace {

using testing::ListDir;
using testing::ReadFile;
using testing::TTempDir;
using testing::Win;
using testing::WriteFile;

TEST(FileSystem, TellsFilesFromDirectoriesThroughBackslashPaths) {
  TTempDir dir;
  WriteFile(dir / "f.txt", "x");
  EXPECT_TRUE(FileExists(Win(dir / "f.txt")));
  EXPECT_FALSE(FileExists(Win(dir.Path())));  // a directory is not a file
  EXPECT_FALSE(FileExists(Win(dir / "none")));
  EXPECT_FALSE(FileExists(""));
  EXPECT_TRUE(DirectoryExists(Win(dir.Path())));
  EXPECT_FALSE(DirectoryExists(Win(dir / "f.txt")));

  EXPECT_TRUE(CreateDir(Win(dir / "a")));
  EXPECT_TRUE(DirectoryExists(dir / "a"));
  EXPECT_FALSE(CreateDir(Win(dir / "b/c")));  // one level only
  EXPECT_FALSE(DirectoryExists(dir / "b"));
}

TEST(FileSystem, ReadsWholeFilesOrFailsNamingThePathWithSlashes) {
  TTempDir dir;
  const std::string bytes("a\0b\xFF", 4);
  WriteFile(dir / "t.html", bytes);
  EXPECT_EQ(ReadFileBytes(Win(dir / "t.html")), bytes);
  const std::string missing[] = {Win(dir / "none.html"), Win(dir.Path()), ""};
  for (const auto& path : missing) {
    try {
      ReadFileBytes(path);
      ADD_FAILURE() << "read " << path;
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Impossible d'ouvrir le fichier " + SystemPath(path));
    }
  }
}

TEST(FileSystem, StagedFileAppearsWholeUnderItsNameOnly) {
  TTempDir dir;
  {
    TStagedFile file(Win(dir.Path()), Win(dir / "a.bin"));
    file.Write("hello", 5);
    EXPECT_FALSE(FileExists(dir / "a.bin"));  // not yet under its name
    EXPECT_EQ(file.Place(false), TStagedFile::TPlaceResult::Placed);
  }
  EXPECT_EQ(ReadFile(dir / "a.bin"), "hello");
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");

  {  // an abandoned file leaves nothing behind
    TStagedFile file(Win(dir.Path()), Win(dir / "b.bin"));
    file.Write("x", 1);
  }
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");
}

TEST(FileSystem, StagedFileReplacesOnlyWhenAsked) {
  TTempDir dir;
  WriteFile(dir / "a.bin", "old");
  {
    TStagedFile file(Win(dir.Path()), Win(dir / "a.bin"));
    file.Write("new", 3);
    EXPECT_EQ(file.Place(false), TStagedFile::TPlaceResult::TargetExists);
  }
  EXPECT_EQ(ReadFile(dir / "a.bin"), "old");
  {
    TStagedFile file(Win(dir.Path()), Win(dir / "a.bin"));
    file.Write("new", 3);
    EXPECT_EQ(file.Place(true), TStagedFile::TPlaceResult::Placed);
  }
  EXPECT_EQ(ReadFile(dir / "a.bin"), "new");
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");
}

TEST(FileSystem, StagedFileFailuresNameTheTarget) {
  TTempDir dir;
  std::filesystem::create_directory(dir / "d");
  for (const bool replace : {false, true}) {
    TStagedFile file(Win(dir.Path()), Win(dir / "d"));
    file.Write("x", 1);
    try {
      file.Place(replace);
      ADD_FAILURE() << "placed over a directory, replace " << replace;
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message(),
                "Impossible de cr\xE9"
                "er le fichier " +
                    SystemPath(Win(dir / "d")));
    }
  }
  EXPECT_EQ(ListDir(dir.Path()), "d");
  try {
    TStagedFile file(Win(dir / "missing/"), Win(dir / "missing/x.txt"));
    ADD_FAILURE() << "created in a missing directory";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(),
              "Impossible de cr\xE9"
              "er le fichier " +
                  SystemPath(Win(dir / "missing/x.txt")));
  }
}

#ifndef _WIN32
// A full disk, played by a file-size limit in a child process: the write fails, the temporary file goes,
// the old file stays as it was.
TEST(FileSystem, StagedFileWriteFailureLeavesNoPartialFileAndTheOldOneWhole) {
  TTempDir dir;
  WriteFile(dir / "a.bin", "old contents");
  const int code = testing::RunWithFileSizeLimit(4096, [&] {
    try {
      TStagedFile file(Win(dir.Path()), Win(dir / "a.bin"));
      const std::string big(100000, 'n');
      file.Write(big.data(), big.size());
      return 2;
    } catch (const EWriteError& e) {
      return e.Message() ==
                     "Erreur d'\xE9"
                     "criture dans le flux"
                 ? 0
                 : 3;
    } catch (...) {
      return 4;
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(dir / "a.bin"), "old contents");
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");
}
#endif

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Windows refuses to store under a name it would not keep (a device name, a name its path rules cut);
// POSIX stores every such name as an ordinary file.
TEST(FileSystem, NamesWindowsWouldNotKeepAreRefusedThereAndStoredOnPosix) {
  const char* const names[] = {"nul.txt", "CON",      "Aux.tar.gz", "prn",   "com1.jpg",
                               "LPT9",    "nul .txt", "a.php.",     "a.txt "};
  for (const char* name : names) {
    TTempDir dir;
    WriteFile(dir / "a.php", "old");
    const std::string target = Win(dir / name);
    try {
      TStagedFile file(Win(dir.Path()), target);
      file.Write("new", 3);
      EXPECT_EQ(file.Place(true), TStagedFile::TPlaceResult::Placed) << name;
      EXPECT_FALSE(kWindows) << "stored on Windows: " << name;
      EXPECT_TRUE(FileExists(target)) << name;
    } catch (const EFCreateError& e) {
      EXPECT_TRUE(kWindows) << "refused on POSIX: " << name;
      EXPECT_EQ(e.Message(),
                "Impossible de cr\xE9"
                "er le fichier " +
                    target)
          << name;
      EXPECT_EQ(ListDir(dir.Path()), "a.php") << "nothing written for " << name;
      EXPECT_EQ(ReadFile(dir / "a.php"), "old") << name;
      EXPECT_FALSE(FileExists(target)) << "no file of that name can exist: " << name;
    }
  }
}

// Windows compares file names without regard to letter case; POSIX byte for byte.
TEST(FileSystem, LetterCaseOfNamesMattersOnPosixOnly) {
  TTempDir dir;
  WriteFile(dir / "cat.jpg", "old");
  EXPECT_EQ(FileExists(Win(dir / "CAT.JPG")), kWindows);
  TStagedFile file(Win(dir.Path()), Win(dir / "Cat.Jpg"));
  file.Write("new", 3);
  EXPECT_EQ(file.Place(false), kWindows ? TStagedFile::TPlaceResult::TargetExists : TStagedFile::TPlaceResult::Placed);
  EXPECT_EQ(ReadFile(dir / "cat.jpg"), "old");
}

#ifdef _WIN32
// Windows: a template is opened letting others read but not write, so a file that another handle holds
// open for writing cannot be read, while one held open by readers can.
TEST(FileSystem, WindowsFileHeldOpenForWritingCannotBeRead) {
  TTempDir dir;
  const std::string path = Win(dir / "t.html");
  WriteFile(path, "page");
  {
    const HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadFileBytes(path), "page");
    CloseHandle(reader);
  }
  const HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::string bytes;
  EXPECT_FALSE(TryReadFile(path, bytes));
  EXPECT_THROW(ReadFileBytes(path), EFOpenError);
  CloseHandle(writer);
  EXPECT_EQ(ReadFileBytes(path), "page");
}

// Windows: a file that another handle holds open cannot be replaced; the old file stays and the
// temporary file goes. (POSIX replaces it; the reader keeps the old bytes.)
TEST(FileSystem, WindowsFileHeldOpenCannotBeReplaced) {
  TTempDir dir;
  const std::string path = Win(dir / "a.bin");
  WriteFile(path, "old");
  const HANDLE reader =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  {
    TStagedFile file(Win(dir.Path()), path);
    file.Write("new", 3);
    EXPECT_THROW(file.Place(true), EFCreateError);
  }
  CloseHandle(reader);
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(ListDir(dir.Path()), "a.bin");
}

// Windows: devices open like files, but they are no templates.
TEST(FileSystem, WindowsDevicesAreNoFiles) {
  std::string bytes;
  EXPECT_FALSE(TryReadFile("NUL", bytes));
  EXPECT_FALSE(FileExists("NUL"));
}
#else
// POSIX knows no share modes: a file open for writing elsewhere is read as it stands.
TEST(FileSystem, PosixFileHeldOpenForWritingIsStillRead) {
  TTempDir dir;
  WriteFile(dir / "t.html", "page");
  std::ofstream writer(dir / "t.html", std::ios::binary | std::ios::app);
  ASSERT_TRUE(writer);
  EXPECT_EQ(ReadFileBytes(Win(dir / "t.html")), "page");
}
#endif

TEST(ModulePath, ReportsThisProgramWithBackslashesUnlessOverridden) {
  const std::string path = ModuleFileName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
  EXPECT_TRUE(FileExists(path)) << path;
  SetModuleFileNameOverride("C:\\x\\store.dll");
  EXPECT_EQ(ModuleFileName(), "C:\\x\\store.dll");
  SetModuleFileNameOverride("");
  EXPECT_EQ(ModuleFileName(), path);
}

}  // namespace
}  // namespace sitedrop
