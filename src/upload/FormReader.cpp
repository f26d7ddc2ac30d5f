#include "upload/FormReader.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "upload/ClientNames.h"
#include "upload/UploadNames.h"

namespace sitedrop {
namespace {
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

// The offset of the first CR LF in data[from, count), else of a CR that ends the piece (its LF may come
// first in the next one), else count. The content's end can start only there: its delimiter begins with
// CR LF. A file's bytes hold a CR about every 256 bytes but a CR LF about every 64 KiB, so the pair is
// looked for sixteen bytes at a time where the processor can.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define SITEDROP_AVX2_SEARCH 1
// The same on 64 bytes a turn: returns the offset of the first CR LF that starts in the bytes it looked at,
// else where it stopped (fewer than 65 bytes before count).
__attribute__((target("avx2"))) size_t FindLineEndWide(const uint8_t* data, size_t i, size_t count) {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const auto pairsAt = [&](size_t at) __attribute__((target("avx2"))) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 1));
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, cr), _mm256_cmpeq_epi8(next, lf))));
  };
  for (; i + 65 <= count; i += 64) {
    const uint64_t pairs = pairsAt(i) | static_cast<uint64_t>(pairsAt(i + 32)) << 32;
    if (pairs != 0) return i + static_cast<size_t>(__builtin_ctzll(pairs));
  }
  return i;
}
#endif

size_t FindLineEnd(const uint8_t* data, size_t from, size_t count) {
  size_t i = from;
#if defined(SITEDROP_AVX2_SEARCH)
  static const bool wide = __builtin_cpu_supports("avx2");
  // From where it stopped (or found), the steps below go on; a CR LF found is found again at once.
  if (wide) i = FindLineEndWide(data, i, count);
#endif
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const auto pairsAt = [&](size_t at) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, cr), _mm_cmpeq_epi8(next, lf))));
  };
  // Two steps a turn, so that the rare find costs the branch and not each step.
  for (; i + 33 <= count; i += 32) {
    const unsigned low = pairsAt(i), high = pairsAt(i + 16);
    if ((low | high) != 0) return i + static_cast<size_t>(__builtin_ctz(low | high << 16));
  }
  for (; i + 17 <= count; i += 16)
    if (const unsigned pairs = pairsAt(i)) return i + static_cast<size_t>(__builtin_ctz(pairs));
#endif
  for (; i + 1 < count; ++i)
    if (data[i] == '\r' && data[i + 1] == '\n') return i;
  return i < count && data[i] == '\r' ? i : count;
}

}  // namespace

void TFormReader::Feed(std::span<const uint8_t> bytes) {
  const uint8_t* data = bytes.data();
  size_t count = bytes.size();
  while (count > 0 && phase_ != TPhase::Done && phase_ != TPhase::Refused) {
    size_t used = 0;
    switch (phase_) {
      case TPhase::FirstBlock: used = FeedFirstBlock(data, count); break;
      case TPhase::DirValue: used = FeedCollected(data, count, kLineEnd); break;
      case TPhase::FileHeader: used = FeedCollected(data, count, kBlankLine); break;
      case TPhase::Content: used = FeedContent(data, count); break;
      case TPhase::Done:
      case TPhase::Refused: break;
    }
    data += used;
    count -= used;
    offset_ += static_cast<int64_t>(used);
  }
}

size_t TFormReader::FeedFirstBlock(const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = data[i];
    if (b == '\r') {
      blankLine_ = blankLine_ == 2 ? 3 : 1;
    } else if (b == '\n' && (blankLine_ == 1 || blankLine_ == 3)) {
      ++blankLine_;
      firstLineSeen_ = true;
    } else {
      blankLine_ = 0;
    }
    const int64_t at = offset_ + static_cast<int64_t>(i);  // offset of b
    if (!firstLineSeen_ && at >= static_cast<int64_t>(kDelimiterLineLimit) + 1) {
      // The first CR LF could now only start beyond the limit.
      phase_ = TPhase::Refused;
      return i + 1;
    }
    if (blankLine_ == 4) {
      phase_ = TPhase::DirValue;
      return i + 1;
    }
  }
  return count;
}

// Collects the directory value or the file part's header block up to the end of its terminator (both
// end in LF), then moves on to the next segment.
size_t TFormReader::FeedCollected(const uint8_t* data, size_t count, std::string_view terminator) {
  const size_t limit = kFormSegmentLimit + (phase_ == TPhase::DirValue ? terminator.size() : 0);
  size_t used = 0;
  while (used < count) {
    const void* lf = std::memchr(data + used, '\n', count - used);
    const size_t stop = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) + 1 : count;
    if (collected_.size() + (stop - used) > limit) {
      phase_ = TPhase::Refused;
      return count;
    }
    collected_.append(reinterpret_cast<const char*>(data + used), stop - used);
    used = stop;
    if (lf && collected_.ends_with(terminator)) {
      if (phase_ == TPhase::DirValue) {
        collected_.resize(collected_.size() - terminator.size());
        state_.TargetDir = ComposedName(NormaliseTargetDir(collected_));
        collected_.clear();
        phase_ = TPhase::FileHeader;
      } else {
        StartContent(offset_ + static_cast<int64_t>(used));
      }
      return used;
    }
  }
  return used;
}

void TFormReader::StartContent(int64_t contentStart) {
  const std::string header = std::move(collected_);
  collected_.clear();
  state_.FileName = ComposedName(PartFileName(header));
  contentStart_ = contentStart;
  // The header block ends in CR LF CR LF, so its first line always ends.
  const size_t lineEnd = header.find(kLineEnd);
  if (lineEnd > kDelimiterLineLimit) {
    phase_ = TPhase::Refused;
    return;
  }
  needle_.reserve(kLineEnd.size() + lineEnd);
  needle_.append(kLineEnd).append(header, 0, lineEnd);
  // Knuth-Morris-Pratt: fail_[i] is the length of the longest proper border of needle_[0..i]. The needle is
  // bounded, so the table is too.
  const size_t m = needle_.size();
  fail_.assign(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = fail_[k - 1];
    if (needle_[i] == needle_[k]) ++k;
    fail_[i] = static_cast<uint16_t>(k);
  }
  firstUnique_ = needle_.find(needle_[0], 1) == std::string::npos;
  phase_ = TPhase::Content;
  sink_.FileHeader(header);
}

bool TFormReader::Step(uint8_t byte) {
  if (after_ >= 0) {
    afterBytes_[after_++] = byte;
    if (after_ < 2) return false;
    if (Accepts(afterBytes_)) return true;
    // Not an end: the search goes on after the needle's first byte, from its longest border, and the two
    // bytes after it are read again.
    const uint8_t again[2] = {afterBytes_[0], afterBytes_[1]};
    after_ = -1;
    matched_ = fail_[needle_.size() - 1];
    // Two bytes can at most begin the bytes after a new whole match, never complete an end.
    Step(again[0]);
    Step(again[1]);
    return false;
  }
  const auto b = static_cast<char>(byte);
  while (matched_ > 0 && b != needle_[matched_]) matched_ = fail_[matched_ - 1];
  if (b == needle_[matched_]) ++matched_;
  if (matched_ == needle_.size()) after_ = 0;
  return false;
}

size_t TFormReader::FeedContent(const uint8_t* data, size_t count) {
  // What was held back before this piece: a prefix of the needle, or the needle and the bytes after it.
  const size_t heldBefore = Held();
  const uint8_t afterBefore[2] = {afterBytes_[0], afterBytes_[1]};
  size_t i = 0;
  bool found = false;
  const size_t whole = needle_.size() + 2;  // the needle and the two bytes that accept it
  while (i < count) {
    if (matched_ == 0 && after_ < 0) {
      // Nothing is pending, and only the needle's first bytes, CR LF, can start a match.
      i = FindLineEnd(data, i, count);
      if (i == count) break;
      if (firstUnique_ && count - i >= whole) {
        // A candidate that lies wholly in the piece is compared at once. As the first byte occurs nowhere
        // else in the needle, the bytes a failed comparison matched hold no other candidate, so each byte
        // is compared a bounded number of times; no match can start at or before i any more.
        if (std::memcmp(data + i, needle_.data(), needle_.size()) == 0 && Accepts(data + i + needle_.size())) {
          i += whole;
          found = true;
          break;
        }
        ++i;
        continue;
      }
    }
    if (Step(data[i++])) {
      found = true;
      break;
    }
  }
  // Everything before the bytes now held back is content. The held bytes always end what was read, so of
  // the earlier held bytes those not held any more go first, then the piece's own.
  const size_t heldAfter = found ? needle_.size() + 2 : Held();
  const size_t fromBefore = std::min(heldBefore, i + heldBefore - heldAfter);
  if (fromBefore > 0) {
    const size_t fromNeedle = std::min(fromBefore, needle_.size());
    sink_.Content(reinterpret_cast<const uint8_t*>(needle_.data()), fromNeedle);
    if (fromBefore > fromNeedle) sink_.Content(afterBefore, fromBefore - fromNeedle);
  }
  if (i > heldAfter) sink_.Content(data, i - heldAfter);
  released_ += static_cast<int64_t>(fromBefore + (i > heldAfter ? i - heldAfter : 0));
  if (found) phase_ = TPhase::Done;
  return found ? count : i;
}

namespace {

// Records where the content lies.
class TLayoutSink : public TFormReader::TSink {
 public:
  explicit TLayoutSink(TFormLayout& layout) : layout_(layout) {}
  void FileHeader(const std::string& header) override { layout_.FileHeader = header; }
  void Content(const uint8_t*, size_t) override {}

 private:
  TFormLayout& layout_;
};

}  // namespace

bool ReadFormLayout(std::string_view body, TUploadState& state, TFormLayout& layout) {
  TLayoutSink sink(layout);
  TFormReader reader(state, sink);
  reader.Feed({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  if (!reader.Complete()) return false;
  layout.ContentStart = static_cast<int32_t>(reader.ContentStart());
  layout.ContentSize = static_cast<int32_t>(reader.ContentSize());
  return true;
}

}  // namespace sitedrop
