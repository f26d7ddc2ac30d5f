/*
 * Holds a request body in memory until its room is used up, then moves it to an unnamed temporary
 * file and turns the same memory into a write buffer. cursor_ and end_ steer everything: while
 * there is room between them an append is a plain copy, and when there is none the slow path maps
 * memory, opens the file or empties the buffer. Appending comes first, then Finish, then reading.
 * The first error is kept and ends all further work on the store.
 */
#include "BodyStore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace sitedropserver {
namespace {

using boost::system::error_code;

// Even a limit of 0 needs a write buffer: memory then has no room for the body itself, but these
// bytes serve the file.
constexpr size_t kMinimumMemory = 4096;
constexpr size_t kWriteBuffer = 64 * 1024;

int OpenUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EOPNOTSUPP: the file system cannot; EISDIR: the kernel does not know O_TMPFILE.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string name = dir + "/sitedrop-body-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fd;
  // Unnamed at once: a crash right after this leaves nothing behind.
  if (::unlink(name.c_str()) != 0) {
    // close may change errno, and the caller reads the reason from there.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The mappings of stores that ended, for the next stores of the same size. Thread-safe.
class TMappings {
 public:
  static constexpr size_t kKeptBytes = 64u << 20;

  void* Take(size_t size) {
    {
      std::lock_guard lock(mutex_);
      // Only an exact size matches. The memory is not cleared and may still hold an earlier body,
      // so nothing at or beyond a store's size_ may be read.
      for (size_t i = kept_.size(); i-- > 0;)
        if (kept_[i].Size == size) {
          void* memory = kept_[i].Memory;
          kept_[i] = kept_.back();
          kept_.pop_back();
          keptBytes_ -= size;
          return memory;
        }
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
  }

  void Give(void* memory, size_t size) {
    {
      std::lock_guard lock(mutex_);
      // With 60 MiB kept, a mapping of 4 MiB is still taken but one of 8 MiB is unmapped. Running
      // out of memory for the list also ends in unmapping, since this is called from a destructor
      // and must not throw.
      if (keptBytes_ + size <= kKeptBytes) {
        try {
          kept_.push_back({memory, size});
          keptBytes_ += size;
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    ::munmap(memory, size);
  }

 private:
  struct TMapping {
    void* Memory;
    size_t Size;
  };
  std::mutex mutex_;
  std::vector<TMapping> kept_;
  size_t keptBytes_ = 0;
};

TMappings& Mappings() {
  static TMappings* mappings = new TMappings;  // never destroyed: stores may end during the exit
  return *mappings;
}

}  // namespace

TBodyFileCalls TBodyFileCalls::System() {
  return {OpenUnnamed, [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
          [](int fd, void* data, size_t size, off_t offset) { return ::pread(fd, data, size, offset); }};
}

TBodyStore::TBodyStore(uint64_t memoryLimit, std::string tempDir, TBodyFileCalls calls)
    : memoryLimit_(memoryLimit), memoryRoom_(memoryLimit), tempDir_(std::move(tempDir)), calls_(std::move(calls)) {
  capacity_ = RoundToPages(std::max<uint64_t>(memoryLimit_, kMinimumMemory));
}

size_t TBodyStore::RoundToPages(uint64_t size) {
  // With pages of 4096 bytes, 5000 becomes 8192 and 4096 stays 4096.
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<size_t>((size + page - 1) / page * page);
}

TBodyStore::~TBodyStore() {
  if (fd_ >= 0) ::close(fd_);
  // small_ tells which allocator the memory came from. capacity_ is still the full mapped size,
  // even after MoveToFile gave the pages of its tail back.
  if (memory_ && small_)
    std::free(memory_);
  else if (memory_)
    Mappings().Give(memory_, capacity_);
}

error_code TBodyStore::Fail(int error) {
  failure_ = error_code(error, boost::system::system_category());
  // With no room left, the inline Append falls through to AppendSlowly, which returns the stored
  // error.
  cursor_ = end_ = nullptr;
  return failure_;
}

error_code TBodyStore::MapMemory() {
  // Anonymous pages cost nothing until touched, so the whole limit is mapped at once and never grown
  // (no copy). A body bound for the file needs only the write buffer.
  if (straightToFile_) capacity_ = std::min(capacity_, kWriteBuffer);
  if (small_) {
    memory_ = static_cast<char*>(std::malloc(capacity_));
    if (!memory_) return Fail(ENOMEM);
    cursor_ = memory_;
    end_ = memory_ + capacity_;
    return {};
  }
  void* mapped = Mappings().Take(capacity_);
  if (!mapped) return Fail(ENOMEM);
  memory_ = static_cast<char*>(mapped);
  cursor_ = end_ = memory_;
  // Rounding can make the mapping larger than the room: a limit of 5000 maps 8192 bytes but ends
  // at 5000. For a body bound for the file the room stays empty, so the first append opens the
  // file.
  if (!straightToFile_) end_ += static_cast<size_t>(std::min<uint64_t>(memoryRoom_, capacity_));
  return {};
}

error_code TBodyStore::WriteOut(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = calls_.Write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    // A write that takes nothing would otherwise loop forever; it is treated as a full disk.
    if (n == 0) return Fail(ENOSPC);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

error_code TBodyStore::MoveToFile() {
  fd_ = calls_.OpenTemporary(tempDir_);
  if (fd_ < 0) return Fail(errno);
  if (error_code ec = WriteOut(memory_, static_cast<size_t>(size_))) return ec;
  // From now on only the write buffer is used: the rest of the memory goes back to the system.
  const size_t kept = std::min(capacity_, kWriteBuffer);
  // Heap memory never gets here, because a small body's capacity_ is at most 64 KiB, the size of
  // the write buffer.
  if (capacity_ > kept) ::madvise(memory_ + kept, capacity_ - kept, MADV_DONTNEED);
  cursor_ = memory_;
  end_ = memory_ + kept;
  return {};
}

error_code TBodyStore::AppendSlowly(const void* data, size_t size) {
  if (failure_) return failure_;
  // The inline test computes size - 1, which wraps for 0 and so sends empty appends here.
  if (size == 0) return {};
  if (!memory_)
    if (error_code ec = MapMemory()) return ec;
  if (fd_ < 0) {
    // The inline Append accepts exactly this condition, so the call cannot come back here.
    if (size <= static_cast<size_t>(end_ - cursor_)) return Append(data, size);
    if (error_code ec = MoveToFile()) return ec;
  }
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (cursor_ == end_) {
      if (error_code ec = WriteOut(memory_, static_cast<size_t>(cursor_ - memory_))) return ec;
      cursor_ = memory_;
    }
    // Only an empty buffer may be bypassed, or the bytes would reach the file out of order. With
    // 10 bytes held in 64 KiB, an append of 200,000 first fills the buffer with 65,526, writes it
    // out, then sends the other 134,474 directly.
    if (cursor_ == memory_ && size >= static_cast<size_t>(end_ - memory_)) {
      // Large pieces go straight to the file.
      if (error_code ec = WriteOut(bytes, size)) return ec;
      size_ += size;
      return {};
    }
    const size_t take = std::min(size, static_cast<size_t>(end_ - cursor_));
    std::memcpy(cursor_, bytes, take);
    cursor_ += take;
    size_ += take;
    bytes += take;
    size -= take;
  }
  return {};
}

error_code TBodyStore::Room(char*& at, size_t& room) {
  if (failure_) return failure_;
  if (!memory_)
    if (error_code ec = MapMemory()) return ec;
  // Either branch leaves the cursor at the start of an empty buffer, which is why room is at least
  // one.
  if (cursor_ == end_) {
    if (fd_ < 0) {
      if (error_code ec = MoveToFile()) return ec;
    } else {
      if (error_code ec = WriteOut(memory_, static_cast<size_t>(cursor_ - memory_))) return ec;
      cursor_ = memory_;
    }
  }
  at = cursor_;
  room = static_cast<size_t>(end_ - cursor_);
  return {};
}

error_code TBodyStore::Finish() {
  if (failure_) return failure_;
  // Read takes a moved body from the file alone, so bytes left in the buffer would be missing
  // there and end in EIO.
  if (fd_ >= 0 && cursor_ != memory_) {
    if (error_code ec = WriteOut(memory_, static_cast<size_t>(cursor_ - memory_))) return ec;
    cursor_ = memory_;
  }
  return {};
}

error_code TBodyStore::Read(uint64_t offset, void* buffer, size_t size, size_t& count) {
  count = 0;
  if (failure_) return failure_;
  // Also keeps size_ - offset below from wrapping.
  if (offset >= size_) return {};
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(buffer, memory_ + offset, wanted);
    count = wanted;
    return {};
  }
  char* out = static_cast<char*>(buffer);
  while (count < wanted) {
    ssize_t n = calls_.ReadAt(fd_, out + count, wanted - count, static_cast<off_t>(offset + count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    if (n == 0) return Fail(EIO);  // the file is shorter than what was written to it
    count += static_cast<size_t>(n);
  }
  return {};
}

unsigned StatusForStoreFailure(const error_code& error) {
  const int value = error.value();
  // As for any allocation that fails while a request is read; so too a descriptor table that is full.
  if (value == ENOMEM || value == EMFILE || value == ENFILE) return 503;
  return value == ENOSPC || value == EDQUOT || value == EFBIG ? 507 : 500;
}

}  // namespace sitedropserver
