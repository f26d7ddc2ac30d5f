// The body store: bytes in memory up to the limit, the rest in an unnamed file, read back exactly.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BodyStore.h"
#include "support/TempDir.h"

namespace sitedropserver {
namespace {

using sitedrop::testing::ListDir;
using sitedrop::testing::TTempDir;
using sitedrop::testing::WriteFile;

// A fixed seed gives the same bytes on each run, and the top byte of each state varies from place
// to place, so lost or swapped pieces show up in a comparison. The unsigned arithmetic wraps by
// design.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  return bytes;
}

// Everything the store holds, read back in pieces of the given size.
std::string ReadAll(TBodyStore& store, size_t piece) {
  // The length collected so far is the next offset, so a read may return less than a full piece; a
  // count of zero marks the end.
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    size_t count = 0;
    EXPECT_FALSE(store.Read(out.size(), buffer.data(), buffer.size(), count));
    if (count == 0) return out;
    out.append(buffer.data(), count);
  }
}

TEST(BodyStore, KeepsEveryByteInMemoryOrInAnUnnamedFile) {
  struct TCase {
    const char* name;
    uint64_t memoryLimit;
    size_t size, piece;  // the body is appended in pieces of this size
    bool expected;       // its size is told to the store first
    bool inFile;
    bool inPlace = false;  // appended through Room and Commit
  };
  // An announced size may pass the limit a little and still stay in memory: by a sixteenth, 4096
  // for a limit of 65536, but by no more than 64 KiB, which is what caps the 4 MiB limit. One byte
  // more sends the body to the file. Without an announcement the limit itself decides.
  const TCase cases[] = {
      {"empty body", 1024, 0, 1, false, false},
      {"small body in memory", 1024, 1000, 7, false, false},
      {"exactly the limit", 4096, 4096, 4096, false, false},
      {"one byte over the limit", 4096, 4097, 4097, false, true},
      {"one-byte pieces into the file", 1000, 300000, 1, false, true},
      {"large pieces past the write buffer", 100000, 1 << 20, 65536 * 3 + 5, false, true},
      {"no memory at all", 0, 10, 3, false, true},
      {"one piece far beyond the limit", 64 * 1024, 5 << 20, 5 << 20, false, true},
      {"announced to fit", 4096, 4096, 100, true, false},
      {"announced beyond memory", 4096, 300000, 1000, true, true},
      {"announced a sixteenth over the limit", 65536, 65536 + 4096, 1000, true, false},
      {"announced just beyond that", 65536, 65536 + 4097, 1000, true, true},
      {"announced 64 KiB over a large limit", 4 << 20, (4 << 20) + 65536, 65536, true, false},
      {"announced just beyond 64 KiB over it", 4 << 20, (4 << 20) + 65537, 65536, true, true},
      {"in place within memory", 4096, 4000, 1000, false, false, true},
      {"in place past memory and the write buffer", 100000, 1 << 20, 70000, false, true, true},
      {"in place, announced beyond memory", 4096, 300000, 1 << 20, true, true, true},
  };
  for (const TCase& c : cases) {
    TTempDir dir;
    const std::string body = Pattern(c.size);
    TBodyStore store(c.memoryLimit, dir.Path());
    // The size has to be announced before the first byte is appended.
    if (c.expected) store.Expect(body.size());
    for (size_t at = 0; at < body.size();) {
      size_t n = std::min(c.piece, body.size() - at);
      if (c.inPlace) {
        char* room = nullptr;
        size_t size = 0;
        ASSERT_FALSE(store.Room(room, size)) << c.name;
        // An empty room would leave n at zero and the loop would never end.
        ASSERT_GT(size, 0u) << c.name;
        // The room may be smaller than the piece; only what was copied is committed and counted,
        // and the next round asks for room again.
        n = std::min(n, size);
        std::memcpy(room, body.data() + at, n);
        store.Commit(n);
      } else {
        ASSERT_FALSE(store.Append(body.data() + at, n)) << c.name;
      }
      at += n;
    }
    ASSERT_FALSE(store.Finish()) << c.name;
    EXPECT_EQ(store.Size(), body.size()) << c.name;
    EXPECT_EQ(store.InFile(), c.inFile) << c.name;
    // The file has no name, even while it is used.
    EXPECT_EQ(ListDir(dir.Path()), "") << c.name;
    EXPECT_TRUE(ReadAll(store, 7777) == body) << c.name;
    // A piece from the middle, across the end of memory.
    if (body.size() > 10) {
      // The right side of the comparison is the full half of the body, so a single Read must fill
      // the whole request even where it starts in memory and ends in the file.
      std::string middle(body.size() / 2, '\0');
      size_t count = 0;
      ASSERT_FALSE(store.Read(body.size() / 4, middle.data(), middle.size(), count)) << c.name;
      EXPECT_TRUE(middle.substr(0, count) == body.substr(body.size() / 4, middle.size())) << c.name;
    }
    // Starts at 1 to show that Read itself sets the count to zero. Reading past the end is no
    // error.
    size_t count = 1;
    char byte;
    EXPECT_FALSE(store.Read(body.size() + 1, &byte, 1, count)) << c.name;
    EXPECT_EQ(count, 0u) << c.name;
  }
}

TEST(BodyStore, ADirectoryThatCannotTakeTheFileOrAFullDiskFailsTheStore) {
  TTempDir dir;
  WriteFile(dir / "file", "x");
  // A disk that fills after 100000 bytes.
  TBodyFileCalls full = TBodyFileCalls::System();
  // The calls are copied into the table, and the copies of the function share this one counter
  // through the pointer.
  auto written = std::make_shared<size_t>(0);
  full.Write = [written](int fd, const void* data, size_t size) -> ssize_t {
    // A write that would pass 100000 bytes is refused whole, with -1 and errno set as the system
    // call does.
    if (*written + size > 100000) {
      errno = ENOSPC;
      return -1;
    }
    *written += size;
    return ::write(fd, data, size);
  };
  struct TCase {
    const char* name;
    std::string tempDir;
    TBodyFileCalls calls;
    unsigned status;
  };
  TBodyFileCalls noDescriptor = TBodyFileCalls::System();
  noDescriptor.OpenTemporary = [](const std::string&) {
    errno = EMFILE;
    return -1;
  };
  // The status follows the cause: running out of descriptors may pass and gives 503, a full disk
  // gives 507, and a directory that cannot be used gives 500.
  const TCase cases[] = {
      {"no such directory", dir / "missing", TBodyFileCalls::System(), 500},
      {"no descriptor left", dir.Path(), noDescriptor, 503},
      {"a file, not a directory", dir / "file", TBodyFileCalls::System(), 500},
      {"the disk fills up", dir.Path(), full, 507},
  };
  for (const TCase& c : cases) {
    TBodyStore store(1000, c.tempDir, c.calls);
    const std::string body = Pattern(300000);
    boost::system::error_code failure;
    // 300000 is a multiple of 1000, so the fixed piece never runs past the body.
    for (size_t at = 0; at < body.size() && !failure; at += 1000) failure = store.Append(body.data() + at, 1000);
    // Bytes may still wait in the write buffer after the last Append, so the error may come only
    // from Finish.
    if (!failure) failure = store.Finish();
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(StatusForStoreFailure(failure), c.status) << c.name << ": " << failure.message();
    // Failed for good: later calls give the same error.
    EXPECT_EQ(store.Append("x", 1), failure) << c.name;
    size_t count = 0;
    char byte;
    EXPECT_EQ(store.Read(0, &byte, 1, count), failure) << c.name;
  }
  EXPECT_EQ(ListDir(dir.Path()), "file");
}

TEST(BodyStore, ARealFullFileSystemAnswers507) {
  TTempDir dir;
  const std::string mountPoint = dir / "small";
  std::filesystem::create_directory(mountPoint);
  // Mounting needs privileges that a test run often lacks, hence the skip.
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  {
    // The inner block ends the store before the unmount, which would fail as busy while the
    // store's file is open.
    TBodyStore store(4096, mountPoint);
    const std::string body = Pattern(1 << 20);
    boost::system::error_code failure = store.Append(body.data(), body.size());
    if (!failure) failure = store.Finish();
    ASSERT_TRUE(failure);
    EXPECT_EQ(StatusForStoreFailure(failure), 507u) << failure.message();
  }
  EXPECT_EQ(ListDir(mountPoint), "");
  ::umount(mountPoint.c_str());
}

}  // namespace
}  // namespace sitedropserver
