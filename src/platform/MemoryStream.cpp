/*
 * A growable byte buffer with one position shared by reads and writes. Write and SetSize get their
 * room from Reserve, which alone replaces the block, and a pointer from Memory may dangle after
 * either. Capacity never shrinks, so cutting the size keeps the room for later writes.
 */
#include "platform/MemoryStream.h"

#include <algorithm>
#include <cstring>

#include "platform/Exceptions.h"

namespace sitedrop {
namespace {
constexpr int64_t kMaxSize = INT32_MAX;
}

void TMemoryStream::SetPosition(int32_t position) {
  if (position < 0) throw EStreamError(messages::kStreamExpand);
  position_ = position;
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  const int32_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, data_.get() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

void TMemoryStream::Reserve(int64_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity > kMaxSize) throw EStreamError(messages::kStreamExpand);
  // On failure realloc leaves the old block as it was, still owned by data_, so the throw changes
  // nothing.
  void* grown = std::realloc(data_.get(), static_cast<size_t>(capacity));
  if (grown == nullptr) throw EStreamError(messages::kStreamExpand);
  (void)data_.release();
  data_.reset(static_cast<uint8_t*>(grown));
  capacity_ = static_cast<int32_t>(capacity);
}

void TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return;
  const int64_t end = static_cast<int64_t>(position_) + count;
  if (end > kMaxSize) throw EStreamError(messages::kStreamExpand);
  if (end > capacity_) {
    // Doubling keeps a run of appends linear; the last step is capped at the 32-bit limit.
    const int64_t roomy = std::min(kMaxSize, std::max(end, static_cast<int64_t>(capacity_) * 2));
    try {
      Reserve(roomy);
    } catch (const EStreamError&) {
      // When the doubled size was no larger than the need, there is nothing smaller to try.
      if (roomy == end) throw;
      Reserve(end);
    }
  }
  // With size 4 and position 10, bytes 4 to 9 are zeroed before the new data lands at 10.
  if (position_ > size_) std::memset(data_.get() + size_, 0, static_cast<size_t>(position_ - size_));
  std::memcpy(data_.get() + position_, buffer, static_cast<size_t>(count));
  position_ = static_cast<int32_t>(end);
  size_ = std::max(size_, position_);
}

void TMemoryStream::SetSize(int32_t size) {
  if (size < 0) throw EStreamError(messages::kStreamExpand);
  Reserve(size);
  size_ = size;
  position_ = std::min(position_, size_);
}

}  // namespace sitedrop
