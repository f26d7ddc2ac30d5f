// A request body delivered in pieces of bounded size, so that no layer needs to hold the whole of it.
#ifndef SITEDROP_WEB_BODYREADER_H
#define SITEDROP_WEB_BODYREADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "web/WebRequest.h"

namespace sitedrop {

// The largest client read: each one asks for at most this and at most what is still missing.
inline constexpr int32_t kClientReadBuffer = 256 * 1024;

// A body read forward, piece by piece. Belongs to one thread.
class TBodyReader {
 public:
  virtual ~TBodyReader() = default;

  // The next bytes of the body, never empty while the body goes on; empty once it is over, whole or cut
  // short (every later call answers empty too). The bytes stay valid until the next call. Throws what the
  // underlying read throws.
  virtual std::span<const uint8_t> Next() = 0;

  // After Next has answered empty: true when the body ended before its announced length.
  virtual bool Interrupted() const = 0;
};

// The body of a request: first every byte the server held, then client reads until the announced length
// is reached. A length at or below the held count (a negative one included) means the held bytes are the
// whole body, and no client read is made. A read that delivers nothing, fails, or claims more bytes than
// asked for ends the body as interrupted. The read buffer (at most kClientReadBuffer bytes) is made at the
// first client read. Not copyable; request must outlive it.
class TFormBody : public TBodyReader {
 public:
  TFormBody(TWebRequest& request, int32_t contentLength);
  TFormBody(const TFormBody&) = delete;
  TFormBody& operator=(const TFormBody&) = delete;

  std::span<const uint8_t> Next() override;
  bool Interrupted() const override { return interrupted_; }

 private:
  TWebRequest& request_;
  int64_t missing_;  // bytes the client reads must still deliver
  bool heldGiven_ = false;
  bool interrupted_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t bufferSize_ = 0;
};

// A body that is already in memory, handed out in pieces of at most pieceSize bytes (0: all at once).
// Never interrupted. The bytes must outlive it.
class TMemoryBody : public TBodyReader {
 public:
  explicit TMemoryBody(std::span<const uint8_t> bytes, size_t pieceSize = 0) : rest_(bytes), pieceSize_(pieceSize) {}

  std::span<const uint8_t> Next() override;
  bool Interrupted() const override { return false; }

 private:
  std::span<const uint8_t> rest_;
  size_t pieceSize_;
};

}  // namespace sitedrop

#endif  // SITEDROP_WEB_BODYREADER_H
