// Where a request body is kept while it is read ahead of the extension: its first bytes in memory, the
// rest in an unlinked temporary file, so that the memory a body costs has a fixed bound whatever its size.
#ifndef SITEDROP_SERVER_BODYSTORE_H
#define SITEDROP_SERVER_BODYSTORE_H

#include <sys/types.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace sitedropserver {

// The file calls a store makes, so that a test can make them fail. Each returns what the system call of
// the same name returns and sets errno likewise.
struct TBodyFileCalls {
  std::function<int(const std::string& dir)> OpenTemporary;  // an open descriptor of an unnamed file
  std::function<ssize_t(int fd, const void* data, size_t size)> Write;
  std::function<ssize_t(int fd, void* data, size_t size, off_t offset)> ReadAt;

  // The system's: O_TMPFILE in the directory where its file system has it, else a file created with a
  // fresh name and unlinked at once; write(2); pread(2).
  static TBodyFileCalls System();
};

// One request body. Bytes are appended while the body is read; once Finish has been called they are read
// back from any offset. Up to memoryLimit bytes (an announced body a little more, see Expect) stay in
// memory; the first append that would go beyond moves what is held into a temporary file and everything
// after goes there too, through a write buffer of at most 64 KiB (taken from the same memory, never more
// than max(memoryLimit, 4 KiB)). The file has no name from the start (or from right after its creation),
// so nothing is left on disk once the store is destroyed, whatever ends the process. Memory is mapped
// lazily: a small body costs only the pages it touches. A store's mapping is kept for the next store of
// the same size when it ends (at most 64 MiB of them in all, process-wide), so that a steady stream of
// bodies faults in no pages and unmaps nothing: an munmap costs a TLB shootdown on every core the process
// runs on. Used by one thread at a time. Not copyable.
class TBodyStore {
 public:
  TBodyStore(uint64_t memoryLimit, std::string tempDir, TBodyFileCalls calls = TBodyFileCalls::System());
  ~TBodyStore();
  TBodyStore(const TBodyStore&) = delete;
  TBodyStore& operator=(const TBodyStore&) = delete;

  // Says how large the body will be, before the first Append: a body that cannot fit in memory goes to
  // the file from its first byte, without passing through memory first.
  // A body only a little larger than memoryLimit (by at most kOverrun, and a sixteenth of the limit) is
  // kept in memory whole all the same: the few hundred bytes of a form's fields around a file of the
  // limit's size would otherwise cost the file a pass through the disk and back.
  // A small body (at most 64 KiB) takes exactly its size from the heap instead: a mapping of its own would
  // cost every request an munmap, and with it a TLB shootdown on every core the process runs on.
  void Expect(uint64_t size) {
    const uint64_t room = memoryLimit_ + std::min<uint64_t>(kOverrun, memoryLimit_ / 16);
    straightToFile_ = size > room;
    if (!straightToFile_ && size > memoryLimit_) {
      memoryRoom_ = size;
      capacity_ = RoundToPages(room);  // one size for every such body, so that their memory is reused
    }
    small_ = !straightToFile_ && size <= kSmallBody;
    if (small_) capacity_ = static_cast<size_t>(std::max<uint64_t>(size, 1));
  }
  static constexpr uint64_t kSmallBody = 64 * 1024;
  static constexpr uint64_t kOverrun = 64 * 1024;

  // Appends size bytes. Returns the system's error when the temporary file cannot be created or written
  // (ENOSPC or EDQUOT for a full disk, EACCES or ENOENT for a directory that cannot take it, ENOMEM when
  // no memory can be mapped); the store is then failed and every later call returns that error.
  boost::system::error_code Append(const void* data, size_t size) {
    // Inline while the bytes fit where the next ones go, so that a body of tiny chunks costs a copy per
    // chunk and nothing more.
    if (size - 1 < static_cast<size_t>(end_ - cursor_)) {
      std::memcpy(cursor_, data, size);
      cursor_ += size;
      size_ += size;
      return {};
    }
    return AppendSlowly(data, size);
  }

  // Room to append in place: at is where the next bytes go and room how many fit there (at least one);
  // fill some of them and Commit how many. Moves the body to the file, or writes out a full write buffer,
  // as Append would; returns the same errors.
  boost::system::error_code Room(char*& at, size_t& room);
  void Commit(size_t count) {
    cursor_ += count;
    size_ += count;
  }

  // Writes out what the write buffer still holds. Call once, after the last Append and before any read.
  boost::system::error_code Finish();

  // Copies at most size bytes from offset into buffer and sets count (0 at or beyond the end).
  boost::system::error_code Read(uint64_t offset, void* buffer, size_t size, size_t& count);

  uint64_t Size() const { return size_; }
  // Whether the body went beyond memory into a file.
  bool InFile() const { return fd_ >= 0; }
  // The error that failed the store, if any.
  boost::system::error_code Failure() const { return failure_; }

 private:
  boost::system::error_code AppendSlowly(const void* data, size_t size);
  boost::system::error_code Fail(int error);
  boost::system::error_code MapMemory();
  boost::system::error_code MoveToFile();
  boost::system::error_code WriteOut(const char* data, size_t size);

  static size_t RoundToPages(uint64_t size);

  const uint64_t memoryLimit_;
  uint64_t memoryRoom_;  // the bytes memory holds before the file: memoryLimit_, or an announced overrun
  const std::string tempDir_;
  const TBodyFileCalls calls_;
  char* memory_ = nullptr;  // mapped, capacity_ bytes; the body while in memory, else the write buffer
  size_t capacity_ = 0;
  bool straightToFile_ = false;
  bool small_ = false;  // memory_ is from the heap, capacity_ bytes
  // Where the next appended byte goes and the end of the room there: in memory while the body is held
  // there, else in the write buffer (whose bytes before cursor_ are not in the file yet). Both null
  // before the first append and once the store has failed.
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  uint64_t size_ = 0;
  int fd_ = -1;
  boost::system::error_code failure_;
};

// The status that answers a body the store could not take: 507 when the disk is full (or the file over the
// process's file-size limit), 503 when no memory could be mapped or no descriptor was left, 500 otherwise.
unsigned StatusForStoreFailure(const boost::system::error_code& error);

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_BODYSTORE_H
