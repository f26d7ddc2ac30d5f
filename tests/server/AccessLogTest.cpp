/*
 * Checks the text of an access log line and the switch of the log to a new file. The formatting
 * tests work on strings alone, while the reopening tests write real files in a temporary directory
 * and read them back. A log may be reopened while other threads write to it, and a failed
 * reopening must leave it usable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AccessLog.h"
#include "support/TempDir.h"

namespace sitedropserver {
namespace {

// The date is second 1000000000 of the Unix clock, the time the test below passes in.
const std::string kLine = "10.0.0.1 - - [09/Sep/2001:01:46:40 +0000] \"GET / HTTP/1.1\" 500 12";

TEST(AccessLog, AnExtensionsNoteIsOneMoreQuotedFieldEscapedAsTheRequestLine) {
  // The explicit length 6 keeps the zero byte and what follows it in the string. The Latin-1
  // literal is split because "e" is a hex digit and would be read as part of the \xE9 escape.
  const struct {
    const char* name;
    std::string note;
    std::string tail;
  } cases[] = {
      {"no note: the line as it always was", "", ""},
      {"plain text", "sitedrop: no section [a]", " \"sitedrop: no section [a]\""},
      {"quotes and backslashes", "Host \"a\\b\"", " \"Host \\x22a\\x5Cb\\x22\""},
      {"line ends and other control bytes", std::string("a\r\nb\0c", 6), " \"a\\x0D\\x0Ab\\x00c\""},
      {"Latin-1 bytes",
       "cr\xE9"
       "er",
       " \"cr\\xE9er\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TAccessLog::FormatLine("10.0.0.1", 1000000000, "GET / HTTP/1.1", 500, 12, c.note), kLine + c.tail)
        << c.name;
  }
}

TEST(AccessLog, NotesOfOneRequestAreJoinedAndBounded) {
  std::string note;
  TAccessLog::AppendNote(note, "first");
  TAccessLog::AppendNote(note, "");
  TAccessLog::AppendNote(note, "second");
  EXPECT_EQ(note, "first; second");
  // The oversized note is cut so that the whole text, separator included, ends exactly at the
  // limit; after that a further note changes nothing.
  TAccessLog::AppendNote(note, std::string(2 * TAccessLog::kNoteLimit, 'x'));
  EXPECT_EQ(note.size(), TAccessLog::kNoteLimit);
  TAccessLog::AppendNote(note, "more");
  EXPECT_EQ(note.size(), TAccessLog::kNoteLimit);
}

// A rotation: the file is moved away while requests are being logged, then reopened under its name. Every
// line lands whole in one of the two files, none is lost, and the new file gets every line after Reopen.
TEST(AccessLog, ReopenWhileWritingLosesAndSplitsNoLine) {
  sitedrop::testing::TTempDir dir;
  const std::string path = dir / "access.log";
  TAccessLog log(path);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Write("10.0.0." + std::to_string(t), 0, "GET /" + std::to_string(i), 200, 1);
    });
  }
  // Renaming does not touch the open descriptor, so the writers go on into the moved file until
  // Reopen opens the name afresh.
  ASSERT_EQ(std::rename(path.c_str(), (dir / "access.log.1").c_str()), 0);
  EXPECT_TRUE(log.Reopen());
  for (std::thread& writer : writers) writer.join();
  log.Write("10.0.0.9", 0, "GET /last", 200, 1);

  const std::string moved = sitedrop::testing::ReadFile(dir / "access.log.1");
  const std::string fresh = sitedrop::testing::ReadFile(path);
  int count = 0;
  for (const std::string* text : {&moved, &fresh}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_EQ(line.rfind("10.0.0.", 0), 0u) << line;
      // The tail " 200 1" has six characters; a line broken in two would lose it or the address at
      // the front.
      EXPECT_EQ(line.substr(line.size() - 6), " 200 1") << line;
    }
  }
  // 4 threads with 500 lines each and the last line make 2001 over both files.
  EXPECT_EQ(count, kThreads * kLines + 1);
  EXPECT_NE(fresh.find("\"GET /last\" 200 1\n"), std::string::npos);
}

TEST(AccessLog, AFailedReopenWritesOnToTheOldFile) {
  sitedrop::testing::TTempDir dir;
  std::filesystem::create_directory(dir / "logs");
  const std::string path = dir / "logs/access.log";
  TAccessLog log(path);
  std::filesystem::rename(dir / "logs", dir / "moved");  // the name's directory is gone
  EXPECT_FALSE(log.Reopen());
  // The file opened at first moved along with its directory, so the line must turn up under
  // "moved".
  log.Write("10.0.0.1", 0, "GET /", 200, 1);
  EXPECT_NE(sitedrop::testing::ReadFile(dir / "moved/access.log").find("\"GET /\" 200 1\n"), std::string::npos);
}

}  // namespace
}  // namespace sitedropserver
