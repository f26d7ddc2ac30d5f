// An in-memory byte stream.
//
// Holds Size() bytes and a position from which Read and Write work. Positions and sizes are 32-bit
// signed, so a stream holds at most 2,147,483,647 bytes. Not thread-safe; one owner, not copyable.
#ifndef SITEDROP_PLATFORM_MEMORYSTREAM_H
#define SITEDROP_PLATFORM_MEMORYSTREAM_H

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace sitedrop {

class TMemoryStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int32_t Size() const { return size_; }
  int32_t Position() const { return position_; }
  // Any position from 0 on may be set; one past the end reads nothing, and a write there grows the stream.
  // Throws EStreamError for a negative position.
  void SetPosition(int32_t position);

  // Copies up to count bytes from the position into buffer and moves the position past them. Returns how
  // many were copied: fewer than count, or 0, at the end of the stream.
  int32_t Read(void* buffer, int32_t count);

  // Writes count bytes at the position, growing the stream as needed, and moves the position past them.
  // Throws EStreamError "Plus de mémoire lors de l'expansion du flux mémoire" when the stream cannot grow
  // (no memory, or past the 32-bit limit); the stream is then unchanged.
  void Write(const void* buffer, int32_t count);

  // Sets the size; new bytes are uninitialised, and the position is kept within the new size. Grows
  // exactly (no spare room) so that a caller that knows the final size pays for it once. Throws EStreamError
  // like Write.
  void SetSize(int32_t size);

  // The stream's bytes: Size() of them, valid until the next call that changes the size.
  uint8_t* Memory() { return data_.get(); }
  const uint8_t* Memory() const { return data_.get(); }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  void Reserve(int64_t capacity);

  std::unique_ptr<uint8_t, FreeDeleter> data_;
  int32_t size_ = 0;
  int32_t capacity_ = 0;
  int32_t position_ = 0;
};

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_MEMORYSTREAM_H
