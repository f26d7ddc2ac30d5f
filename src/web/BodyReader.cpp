/*
 * Hands out a request body as successive views, never joining the pieces. The request reader
 * counts down the bytes still due; the memory reader shortens its remaining view.
 */
#include "web/BodyReader.h"

#include <algorithm>

namespace sitedrop {

TFormBody::TFormBody(TWebRequest& request, int32_t contentLength) : request_(request) {
  const int64_t held = static_cast<int64_t>(request.HeldBody().size());
  // 100 announced with 30 held leaves 70.
  missing_ = std::max<int64_t>(0, static_cast<int64_t>(contentLength) - held);
}

std::span<const uint8_t> TFormBody::Next() {
  if (!heldGiven_) {
    heldGiven_ = true;
    const std::span<const uint8_t> held = request_.HeldBody();
    if (!held.empty()) return held;
  }
  if (missing_ == 0 || interrupted_) return {};
  if (!buffer_) {
    // The first shortfall is enough for every later read, since missing_ only shrinks.
    bufferSize_ = static_cast<int32_t>(std::min<int64_t>(missing_, kClientReadBuffer));
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bufferSize_));
  }
  const int32_t ask = static_cast<int32_t>(std::min<int64_t>(missing_, bufferSize_));
  const int32_t n = request_.ReadClient(buffer_.get(), ask);
  // Tested before the subtraction, so missing_ cannot go negative.
  if (n <= 0 || n > ask) {
    interrupted_ = true;
    return {};
  }
  missing_ -= n;
  return {buffer_.get(), static_cast<size_t>(n)};
}

std::span<const uint8_t> TMemoryBody::Next() {
  const size_t n = pieceSize_ == 0 ? rest_.size() : std::min(pieceSize_, rest_.size());
  const std::span<const uint8_t> piece = rest_.first(n);
  rest_ = rest_.subspan(n);
  return piece;
}

}  // namespace sitedrop
