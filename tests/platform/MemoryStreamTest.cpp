/*
 * Exercises a memory stream whose writes, reads and resizing share one position. The tests follow
 * that position through appending, short reads, shrinking and a write too large for the stream.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Exceptions.h"
#include "platform/MemoryStream.h"

namespace sitedrop {
namespace {

// Copies by size, so zero bytes are kept, and leaves the position alone.
std::string Contents(const TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), s.Size());
}

TEST(MemoryStream, WritesAppendAndReadsFollowThePosition) {
  TMemoryStream s;
  EXPECT_EQ(s.Size(), 0);
  s.Write("abc", 3);
  s.Write(std::string("\0\xFF", 2).data(), 2);
  EXPECT_EQ(s.Size(), 5);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(Contents(s), std::string("abc\0\xFF", 5));

  char buffer[8] = {};
  s.SetPosition(1);
  EXPECT_EQ(s.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), std::string("bc\0", 3));
  EXPECT_EQ(s.Read(buffer, 8), 1);  // only the last byte is left
  EXPECT_EQ(s.Read(buffer, 8), 0);  // at the end
  s.SetPosition(9);
  EXPECT_EQ(s.Read(buffer, 1), 0);  // past the end
}

TEST(MemoryStream, GrowsAcrossManyWritesAndSetSize) {
  TMemoryStream s;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string piece = std::to_string(i);
    s.Write(piece.data(), static_cast<int32_t>(piece.size()));
    expected += piece;
  }
  EXPECT_EQ(Contents(s), expected);
  // The position stood at the end, 38,890 digits in; shrinking must pull it back to the new end.
  s.SetSize(3);
  EXPECT_EQ(s.Position(), 3);
  EXPECT_EQ(Contents(s), "012");
}

TEST(MemoryStream, GrowthFailureIsAStreamErrorAndLeavesTheStreamUnchanged) {
  TMemoryStream s;
  s.Write("ab", 2);
  try {
    // The write would end at 2147483646 + 3 = 2147483649, above INT32_MAX, so it must fail before
    // the size or the bytes change.
    s.SetPosition(INT32_MAX - 1);
    s.Write("xyz", 3);  // past the 32-bit limit
    ADD_FAILURE() << "no failure";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), "Plus de m\xE9moire lors de l'expansion du flux m\xE9moire");
  }
  EXPECT_EQ(Contents(s), "ab");
  EXPECT_THROW(s.SetSize(-1), EStreamError);
}

}  // namespace
}  // namespace sitedrop
