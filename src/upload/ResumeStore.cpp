#include "upload/ResumeStore.h"

#include <algorithm>

#include "platform/Exceptions.h"

namespace sitedrop {
namespace {

constexpr const char* kInfo = ".info";
constexpr const char* kPart = ".part";
constexpr const char* kPending = ".pending";
constexpr const char* kNew = ".new";  // a record being written, renamed to .info once whole

bool ParseCount(const std::string& text, int64_t& value) { return ParseResumeCount(text, value); }

// The line after "key " in text, which holds lines "key value".
bool Field(const std::string& text, const std::string& key, std::string& value) {
  const std::string head = key + " ";
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a record always ends with a line end
    if (text.compare(at, head.size(), head) == 0) {
      value = text.substr(at + head.size(), end - at - head.size());
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool ParseResumeCount(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  value = n;
  return true;
}

std::string ResumeRecordText(const TResumeRecord& record) {
  return "sitedrop-resume 1\nlength " + std::to_string(record.Length) + "\nexpires " + std::to_string(record.Expires) +
         "\nmetadata " + record.Metadata + "\nend\n";
}

bool ParseResumeRecord(const std::string& text, TResumeRecord& record) {
  std::string version, length, expires, metadata, end;
  if (text.rfind("sitedrop-resume 1\n", 0) != 0 || !EndsWith(text, "\nend\n")) return false;
  if (!Field(text, "length", length) || !Field(text, "expires", expires) || !Field(text, "metadata", metadata)) {
    return false;
  }
  TResumeRecord parsed;
  if (!ParseCount(length, parsed.Length) || !ParseCount(expires, parsed.Expires)) return false;
  parsed.Metadata = metadata;
  record = std::move(parsed);
  return true;
}

bool ValidResumeId(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TResumeStore::TResumeStore(std::string dir, bool durable) : dir_(std::move(dir)), durable_(durable) {
  if (!dir_.empty() && dir_.back() != '\\') dir_ += '\\';
}

std::string TResumeStore::Create(const TResumeRecord& record, std::unique_ptr<TResumeUpload>& upload) const {
  const std::string id = RandomHex(16);
  const std::string partPath = PathOf(id, kPart);
  std::unique_ptr<TResumeFile> part = TResumeFile::Open(partPath, TResumeFile::TOpen::CreateNew);
  if (!part) throw EFCreateError(messages::CannotCreateFile(SystemPath(partPath)));
  if (durable_) part->SetFlushAhead(true);
  // The record is locked before it gets its name, so that from its first moment on no other request takes
  // the upload before this one is done with it; the lock goes along with the rename.
  const std::string newPath = PathOf(id, kNew);
  const std::string infoPath = PathOf(id, kInfo);
  std::unique_ptr<TResumeFile> info = TResumeFile::Open(newPath, TResumeFile::TOpen::CreateNew);
  try {
    if (!info || !info->TryLock()) throw EFCreateError(messages::CannotCreateFile(SystemPath(infoPath)));
    const std::string text = ResumeRecordText(record);
    info->Append(text.data(), text.size());
    if (durable_) info->Sync();
    if (!MoveReplacing(newPath, infoPath)) throw EFCreateError(messages::CannotCreateFile(SystemPath(infoPath)));
    if (durable_ && !SyncDirectory(dir_)) throw EWriteError(messages::kWriteError);
  } catch (...) {
    info.reset();
    part.reset();
    RemoveFile(infoPath);
    RemoveFile(newPath);
    RemoveFile(partPath);
    throw;
  }
  upload = std::make_unique<TResumeUpload>(*this, id, std::move(info), std::move(part), record);
  return id;
}

TResumeStore::TOpenResult TResumeStore::Open(const std::string& id, bool lock,
                                             std::unique_ptr<TResumeUpload>& upload) const {
  if (!ValidResumeId(id)) return TOpenResult::Missing;
  const std::string infoPath = PathOf(id, kInfo);
  std::unique_ptr<TResumeFile> info = TResumeFile::Open(infoPath, TResumeFile::TOpen::Existing);
  if (!info) return TOpenResult::Missing;
  if (lock) {
    if (!info->TryLock()) return TOpenResult::Busy;
    // The holder before may have finished or removed the upload between the open and the lock.
    if (!info->SameFileAs(infoPath)) return TOpenResult::Missing;
  }
  std::string text;
  TResumeRecord record;
  if (!info->ReadAll(text) || !ParseResumeRecord(text, record)) return TOpenResult::Missing;
  std::unique_ptr<TResumeFile> part = TResumeFile::Open(PathOf(id, kPart), TResumeFile::TOpen::Existing);
  if (!part) return TOpenResult::Missing;
  if (lock && durable_) part->SetFlushAhead(true);
  upload = std::make_unique<TResumeUpload>(*this, id, std::move(info), std::move(part), std::move(record));
  return TOpenResult::Opened;
}

void TResumeStore::Sweep(int64_t now, int64_t maxAge) const {
  try {
    for (const std::string& name : DirectoryNames(dir_)) {
      const size_t dot = name.find('.');
      if (dot == std::string::npos) continue;
      const std::string id = name.substr(0, dot);
      const std::string suffix = name.substr(dot);
      if (!ValidResumeId(id)) continue;
      if (suffix == kInfo) {
        std::unique_ptr<TResumeFile> info = TResumeFile::Open(PathOf(id, kInfo), TResumeFile::TOpen::Existing);
        if (!info || !info->TryLock() || !info->SameFileAs(PathOf(id, kInfo))) continue;
        std::string text;
        TResumeRecord record;
        const bool sound = info->ReadAll(text) && ParseResumeRecord(text, record);
        std::unique_ptr<TResumeFile> part = TResumeFile::Open(PathOf(id, kPart), TResumeFile::TOpen::Existing);
        if (sound && part && now <= record.Expires) continue;
        TResumeUpload(*this, id, std::move(info), std::move(part), record).Remove();
      } else if (suffix == kPart || suffix == kPending || suffix == kNew) {
        // Left by a making or a removal cut short: nothing names it once its record is gone.
        std::unique_ptr<TResumeFile> info = TResumeFile::Open(PathOf(id, kInfo), TResumeFile::TOpen::Existing);
        if (info) continue;
        std::unique_ptr<TResumeFile> file = TResumeFile::Open(dir_ + name, TResumeFile::TOpen::Existing);
        if (file && now - file->ModifiedTime() > maxAge) {
          file.reset();
          RemoveFile(dir_ + name);
        }
      }
    }
  } catch (const Exception&) {
  }
}

int64_t TResumeUpload::Offset() {
  const int64_t before = part_->Size();
  if (store_.durable_) part_->Sync();
  int64_t offset = std::min(before, part_->Size());
  // A chunk with a checksum counts only once it is verified; a crash in it leaves its start behind.
  std::unique_ptr<TResumeFile> pending = TResumeFile::Open(store_.PathOf(id_, kPending), TResumeFile::TOpen::Existing);
  std::string text;
  int64_t start = 0;
  if (pending && pending->ReadAll(text) && EndsWith(text, "\n") && ParseCount(text.substr(0, text.size() - 1), start)) {
    offset = std::min(offset, start);
  }
  return offset;
}

int64_t TResumeUpload::Recover() {
  const std::string pendingPath = store_.PathOf(id_, kPending);
  std::unique_ptr<TResumeFile> pending = TResumeFile::Open(pendingPath, TResumeFile::TOpen::Existing);
  if (pending) {
    std::string text;
    int64_t start = 0;
    // A record without its line end was cut while written, before any byte of its chunk was.
    if (pending->ReadAll(text) && EndsWith(text, "\n") && ParseCount(text.substr(0, text.size() - 1), start) &&
        start < part_->Size()) {
      part_->Truncate(start);
      if (store_.durable_) part_->Sync();
    }
    pending.reset();
    RemoveFile(pendingPath);
  }
  const int64_t size = part_->Size();
  if (size < 0) throw EWriteError(messages::kWriteError);
  return size;
}

void TResumeUpload::BeginChunk(int64_t offset) {
  const std::string pendingPath = store_.PathOf(id_, kPending);
  RemoveFile(pendingPath);
  std::unique_ptr<TResumeFile> pending = TResumeFile::Open(pendingPath, TResumeFile::TOpen::CreateNew);
  if (!pending) throw EFCreateError(messages::CannotCreateFile(SystemPath(pendingPath)));
  const std::string text = std::to_string(offset) + "\n";
  pending->Append(text.data(), text.size());
  // On the disk before any byte of the chunk can be.
  if (store_.durable_) {
    pending->Sync();
    if (!SyncDirectory(store_.dir_)) throw EWriteError(messages::kWriteError);
  }
}

void TResumeUpload::Commit() {
  if (store_.durable_) part_->Sync();
  RemoveFile(store_.PathOf(id_, kPending));
}

void TResumeUpload::CutBack(int64_t offset) {
  part_->Truncate(offset);
  if (store_.durable_) part_->Sync();
  RemoveFile(store_.PathOf(id_, kPending));
}

void TResumeUpload::Remove() noexcept {
  // The record first: without it the upload is gone, whatever a crash leaves of the rest.
  part_.reset();
  RemoveFile(store_.PathOf(id_, kInfo));
  RemoveFile(store_.PathOf(id_, kPart));
  RemoveFile(store_.PathOf(id_, kPending));
  RemoveFile(store_.PathOf(id_, kNew));
  info_.reset();
  if (store_.durable_) SyncDirectory(store_.dir_);
}

TStagedFile TResumeUpload::HandOver(TEnv& env, const TClientPath& dir, const TClientPath& target) {
  // Made readable by its owner alone while it waited here; stored, it is as readable as a form upload's.
  part_->MakePlaceable();
  part_.reset();
  return env.AdoptStagedFile(store_.PathOf(id_, kPart), dir, target, store_.durable_);
}

}  // namespace sitedrop
