// The unfinished resumable uploads of a site, in its ResumeDir: for an upload with the id I,
//   I.info     its record (length, expiry, the client's metadata), written once when it is made; the
//              file that the upload's lock is taken on
//   I.part     the bytes received so far, appended in order
//   I.pending  only while a chunk with a checksum is written: the offset it started at, so that a chunk
//              cut short by a crash is never counted
// An id is 32 lower-case hex digits from the system's random source.
//
// What an offset counts: the part file's size, less a pending chunk, and on a durable site only bytes
// flushed to the disk (appends are flushed before a PATCH is answered; a HEAD flushes what a killed
// request left before it tells the size). Every member may be called from several threads and processes
// at once: the lock keeps the writers of one upload apart.
#ifndef SITEDROP_UPLOAD_RESUMESTORE_H
#define SITEDROP_UPLOAD_RESUMESTORE_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Env.h"
#include "platform/ResumeFiles.h"

namespace sitedrop {

// What the info file holds.
struct TResumeRecord {
  int64_t Length = 0;    // the upload's whole size in bytes
  int64_t Expires = 0;   // Unix time after which it is removed
  std::string Metadata;  // Upload-Metadata as the client sent it at creation
};

// The text of a record, and back; ParseResumeRecord answers false for anything it did not write.
std::string ResumeRecordText(const TResumeRecord& record);
bool ParseResumeRecord(const std::string& text, TResumeRecord& record);

// A whole non-negative decimal number of at most 18 digits, nothing around it; false for anything else.
bool ParseResumeCount(const std::string& text, int64_t& value);

// True for a text that can be an id (32 lower-case hex digits).
bool ValidResumeId(const std::string& id);

class TResumeUpload;

// The folder and how its files are written. Copyable; thread-safe.
class TResumeStore {
 public:
  // dir as the settings give it (backslashes), durable as the site's Durable.
  TResumeStore(std::string dir, bool durable);

  bool Durable() const { return durable_; }
  // The path of one of an upload's files: dir + id + suffix (".info", ".part", ".pending").
  std::string PathOf(const std::string& id, const char* suffix) const { return dir_ + id + suffix; }

  // Makes a new upload with an empty part file and returns its id, with the upload opened and locked in
  // upload. Throws EFCreateError (the folder cannot be written) and EWriteError (a flush).
  std::string Create(const TResumeRecord& record, std::unique_ptr<TResumeUpload>& upload) const;

  enum class TOpenResult { Opened, Missing, Busy };
  // Opens the upload id. With lock, takes its lock first (Busy when another request holds it). Missing
  // when there is no such upload, or its files are not whole.
  TOpenResult Open(const std::string& id, bool lock, std::unique_ptr<TResumeUpload>& upload) const;

  // Removes every upload whose time is over (Expires before now) and that no request holds, and the
  // leftovers of uploads whose making or removal was cut short once they are older than maxAge seconds.
  // Never throws but allocation failures.
  void Sweep(int64_t now, int64_t maxAge) const;

 private:
  friend class TResumeUpload;
  std::string dir_;  // ends with a backslash
  bool durable_;
};

// One opened upload. Belongs to one thread; the store must outlive it. Closing it releases its lock.
class TResumeUpload {
 public:
  TResumeUpload(const TResumeStore& store, std::string id, std::unique_ptr<TResumeFile> info,
                std::unique_ptr<TResumeFile> part, TResumeRecord record)
      : store_(store), id_(std::move(id)), info_(std::move(info)), part_(std::move(part)), record_(std::move(record)) {}
  TResumeUpload(const TResumeUpload&) = delete;
  TResumeUpload& operator=(const TResumeUpload&) = delete;

  const std::string& Id() const { return id_; }
  const TResumeRecord& Record() const { return record_; }

  // Without the lock (HEAD): the bytes that count, flushed first on a durable site. -1 when the part file
  // cannot be told. Throws EWriteError when the flush fails.
  int64_t Offset();

  // With the lock: drops a pending chunk that a crash left (the part cut back to where it started), then
  // answers the part file's size. Throws EWriteError.
  int64_t Recover();

  // With the lock: a chunk with a checksum starts at offset; until Commit it does not count. Throws
  // EWriteError, EFCreateError.
  void BeginChunk(int64_t offset);
  // Appends bytes to the part file. Throws EWriteError.
  void Append(const void* data, size_t count) { part_->Append(data, count); }
  // With the lock: the bytes appended are flushed (durable site), then a pending chunk counts. Throws
  // EWriteError.
  void Commit();
  // With the lock: the part is cut back to offset (a chunk refused), flushed, and a pending chunk
  // forgotten. Throws EWriteError.
  void CutBack(int64_t offset);

  // With the lock: removes every file of the upload, the part file included unless it was handed over.
  void Remove() noexcept;

  // With the lock: hands the part file over to be placed at target in dir (TEnv::AdoptStagedFile); its
  // handle here is closed first. Throws what AdoptStagedFile throws.
  TStagedFile HandOver(TEnv& env, const TClientPath& dir, const TClientPath& target);

 private:
  const TResumeStore& store_;
  std::string id_;
  std::unique_ptr<TResumeFile> info_;
  std::unique_ptr<TResumeFile> part_;
  TResumeRecord record_;
};

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_RESUMESTORE_H
