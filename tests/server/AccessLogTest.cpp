#include <gtest/gtest.h>

#include <string>

#include "AccessLog.h"

namespace sitedropserver {
namespace {

const std::string kLine = "10.0.0.1 - - [09/Sep/2001:01:46:40 +0000] \"GET / HTTP/1.1\" 500 12";

TEST(AccessLog, AnExtensionsNoteIsOneMoreQuotedFieldEscapedAsTheRequestLine) {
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
  TAccessLog::AppendNote(note, std::string(2 * TAccessLog::kNoteLimit, 'x'));
  EXPECT_EQ(note.size(), TAccessLog::kNoteLimit);
  TAccessLog::AppendNote(note, "more");
  EXPECT_EQ(note.size(), TAccessLog::kNoteLimit);
}

}  // namespace
}  // namespace sitedropserver
