// Reading the upload form out of the body as it arrives.
#ifndef SITEDROP_UPLOAD_FORMREADER_H
#define SITEDROP_UPLOAD_FORMREADER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "upload/UploadTypes.h"

namespace sitedrop {

// The longest first line of the form, and the longest delimiter line of its file part, in bytes (CR LF
// not counted). Real clients send under 100; the search for the content's end holds one such line.
inline constexpr size_t kDelimiterLineLimit = 4096;

// The longest directory value (CR LF not counted) and the longest file part header block (its CR LF CR LF
// included), in bytes. Each is held whole while it is read; no name a file system takes comes near.
inline constexpr size_t kFormSegmentLimit = 64 * 1024;

// Reads a form forward, piece by piece, in a bounded amount of memory whatever the bytes:
// 1. the first part's header block, up to and including the body's first CR LF CR LF: dropped;
// 2. the directory value, up to its CR LF: state.TargetDir is set from it (NormaliseTargetDir, then
//    ComposedName);
// 3. the file part's header block, up to and including its CR LF CR LF: state.FileName is set from it
//    (PartFileName, then ComposedName); its first line is the delimiter line;
// 4. the content: every byte up to the first CR LF + delimiter line that is followed by "--" or by CR LF.
//    What follows that is not looked at.
// The form is refused, never complete, when one of these ends is missing, when the body's first line or
// the delimiter line is longer than kDelimiterLineLimit, or when the directory value or the file part's
// header block is longer than kFormSegmentLimit. The reader has no message of its own: Complete() tells.
//
// The content is handed to the sink as soon as it is known to be content: only the bytes that may begin
// the closing delimiter (at most its line plus four bytes) are held back. The search keeps a table of
// the delimiter line's size and looks at each byte a bounded number of times.
//
// Belongs to one thread; state and sink must outlive it. Not copyable.
class TFormReader {
 public:
  class TSink {
   public:
    virtual ~TSink() = default;
    // The file part's header block is read, and state.TargetDir and state.FileName are set. Called at most
    // once, before any Content.
    virtual void FileHeader(const std::string& header) = 0;
    // The next count bytes of the content, in order; count is never 0.
    virtual void Content(const uint8_t* data, size_t count) = 0;
  };

  TFormReader(TUploadState& state, TSink& sink) : state_(state), sink_(sink) {}
  TFormReader(const TFormReader&) = delete;
  TFormReader& operator=(const TFormReader&) = delete;

  // Reads the next bytes of the body. Bytes after the content's end, or after a refusal, are ignored.
  // Throws what the sink throws, and allocation failures.
  void Feed(std::span<const uint8_t> bytes);

  // True once the content's end has been found.
  bool Complete() const { return phase_ == TPhase::Done; }
  // Offset of the content's first byte in the body, once the header block has been read.
  int64_t ContentStart() const { return contentStart_; }
  // Bytes of content handed to the sink so far; the content's size once Complete().
  int64_t ContentSize() const { return released_; }

 private:
  enum class TPhase { FirstBlock, DirValue, FileHeader, Content, Done, Refused };

  size_t FeedFirstBlock(const uint8_t* data, size_t count);
  size_t FeedCollected(const uint8_t* data, size_t count, std::string_view terminator);
  size_t FeedContent(const uint8_t* data, size_t count);
  void StartContent(int64_t contentStart);
  // One byte of the search; true when it completes an accepted end.
  bool Step(uint8_t byte);
  // Whether the two bytes after a whole needle make it the content's end: "--" or CR LF.
  static bool Accepts(const uint8_t* after) {
    return (after[0] == '-' && after[1] == '-') || (after[0] == '\r' && after[1] == '\n');
  }
  // The bytes held back at the end of what was read: a prefix of the needle, or the whole needle and the
  // bytes read after it.
  size_t Held() const { return after_ < 0 ? matched_ : needle_.size() + static_cast<size_t>(after_); }

  TUploadState& state_;
  TSink& sink_;
  TPhase phase_ = TPhase::FirstBlock;
  int64_t offset_ = 0;  // bytes of the body read so far

  // First block: how much of CR LF CR LF the last bytes match, and whether the first CR LF was seen.
  int blankLine_ = 0;
  bool firstLineSeen_ = false;

  // Directory value and file part header block, each collected whole.
  std::string collected_;

  // Content: CR LF + delimiter line, its failure table (length of the longest proper border of each
  // prefix), how many of its bytes the last bytes read match, and once it matched whole the bytes read
  // after it (-1: none pending).
  std::string needle_;
  std::vector<uint16_t> fail_;
  bool firstUnique_ = false;  // the needle's first byte occurs nowhere else in it
  size_t matched_ = 0;
  int after_ = -1;
  uint8_t afterBytes_[2] = {0, 0};
  int64_t contentStart_ = 0;
  int64_t released_ = 0;
};

// Where the file's bytes lie in a body held in memory, and the file part's header block.
struct TFormLayout {
  int32_t ContentStart = 0;
  int32_t ContentSize = 0;
  std::string FileHeader;
};

// The reader above run over a whole body: sets state.TargetDir and state.FileName as it goes, and the
// layout's FileHeader once the header block is read. Returns whether the form is complete; the layout's
// offsets are valid only then.
bool ReadFormLayout(std::string_view body, TUploadState& state, TFormLayout& layout);

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_FORMREADER_H
