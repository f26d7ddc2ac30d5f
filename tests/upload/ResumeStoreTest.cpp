/*
 * Checks the store of unfinished uploads: which files a sweep removes, how a record survives being
 * written and parsed, and what ids look like. The sweep test creates uploads with chosen expiry
 * times, releases some handles and keeps one, then compares the directory listing after each
 * sweep.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/ResumeFiles.h"
#include "support/TempDir.h"
#include "upload/ResumeStore.h"

namespace sitedrop {
namespace {

using testing::ListDir;
using testing::TTempDir;
using testing::Win;
using testing::WriteFile;

// The names, sorted and joined as ListDir joins them.
std::string Names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : " ") + name;
  return list;
}

// The sweep that removes expired uploads without a cron job: what it takes and what it leaves.
TEST(ResumeStoreTest, TheSweepRemovesExpiredUploadsAndLeftoversButNoneARequestHolds) {
  TTempDir dir;
  const TResumeStore store(Win(dir.Path()), false);
  // The expiry times and the sweep times derive from this one value, so an upload's expiry does
  // not depend on how long the test runs.
  const int64_t now = UnixTime();
  std::unique_ptr<TResumeUpload> live, expired, held;
  const std::string liveId = store.Create({10, now + 60, ""}, live);
  const std::string expiredId = store.Create({10, now - 1, ""}, expired);
  const std::string heldId = store.Create({10, now - 1, ""}, held);
  // Dropping the handle ends the hold on the upload; a sweep passes over one still held, even when
  // it has expired.
  live.reset();
  expired.reset();  // held stays open: a request is writing it
  // A .part without its .info has no expiry to read, so its age is judged against the 3600 seconds
  // given to Sweep.
  WriteFile(dir / "0123456789abcdef0123456789abcdef.part", "left by a creation cut short");
  WriteFile(dir / "notes.txt", "not ours");

  store.Sweep(now, 3600);
  EXPECT_EQ(ListDir(dir.Path()), Names({heldId + ".info", heldId + ".part", liveId + ".info", liveId + ".part",
                                        "0123456789abcdef0123456789abcdef.part", "notes.txt"}))
      << "the expired upload goes; the held one and a young leftover stay";
  store.Sweep(now + 7200, 3600);
  EXPECT_EQ(ListDir(dir.Path()), Names({heldId + ".info", heldId + ".part", "notes.txt"}))
      << "two hours on: the live upload's time is over and the leftover is old; the held one stays while held";
  // Once released, the upload that expired at now - 1 goes with the next sweep.
  held.reset();
  store.Sweep(now + 7200, 3600);
  EXPECT_EQ(ListDir(dir.Path()), "notes.txt");
}

TEST(ResumeStoreTest, RecordsReadBackOnlyWhole) {
  const TResumeRecord record{123, 456, "filename eC50eHQ="};
  TResumeRecord read;
  ASSERT_TRUE(ParseResumeRecord(ResumeRecordText(record), read));
  EXPECT_EQ(read.Length, 123);
  EXPECT_EQ(read.Expires, 456);
  EXPECT_EQ(read.Metadata, record.Metadata);
  const std::string text = ResumeRecordText(record);
  // A record without its last two characters must be refused, not read as a shorter one.
  EXPECT_FALSE(ParseResumeRecord(text.substr(0, text.size() - 2), read)) << "cut short";
  EXPECT_FALSE(ParseResumeRecord("", read));
}

TEST(ResumeStoreTest, IdsAreHexFromTheSystemsRandomSourceNeverTheSame) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    // 16 random bytes make 32 hex digits.
    ids.push_back(RandomHex(16));
    ASSERT_TRUE(ValidResumeId(ids.back())) << ids.back();
  }
  // Sorting puts equal ids side by side, where adjacent_find would meet them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // Longer than the bytes kept on the stack.
  const std::string longer = RandomHex(40);
  ASSERT_EQ(longer.size(), 80u);
  EXPECT_TRUE(std::all_of(longer.begin(), longer.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // Compares the first 16 bytes with the next 16, which would be equal if one block were repeated
  // to fill the length.
  EXPECT_NE(longer.substr(0, 32), longer.substr(32, 32));
}

}  // namespace
}  // namespace sitedrop
