// The staged file on Windows: a named temporary file in the target's directory, moved to its name once
// complete (MoveFileExW, replacing only when asked to).
#include <windows.h>

#include "platform/CodePages.h"
#include "platform/EnvWindows.h"
#include "platform/Exceptions.h"

namespace sitedrop::windows {
namespace {

class TWindowsStagedFile : public TStagedFile::TImpl {
 public:
  // dir and target in their wide forms; shownTarget is the target as failure messages name it; keeps
  // whether the system would keep the target's name.
  TWindowsStagedFile(TStagingEnv& env, std::wstring dir, std::wstring target, std::string shownTarget, bool keeps,
                     bool durable);
  // The complete file at existing (wide form), placed by its name.
  TWindowsStagedFile(TStagingEnv& env, std::wstring existing, std::wstring target, std::string shownTarget, bool keeps,
                     bool durable, bool /*adopt*/);
  ~TWindowsStagedFile() override { Discard(); }
  TWindowsStagedFile(const TWindowsStagedFile&) = delete;
  TWindowsStagedFile& operator=(const TWindowsStagedFile&) = delete;

  void Write(const void* data, size_t count) override;
  TStagedFile::TPlaceResult Place(bool replace) override;

 private:
  [[noreturn]] void FailWrite();
  void Discard() noexcept;

  TStagingEnv& env_;
  std::wstring dir_;  // the directory a staged file is placed in, swept once it is; empty for an adopted one
  std::wstring target_;
  std::string shownTarget_;
  bool durable_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::wstring tempPath_;
  bool done_ = false;  // placed, or failed and discarded
};

TWindowsStagedFile::TWindowsStagedFile(TStagingEnv& env, std::wstring dir, std::wstring target, std::string shownTarget,
                                       bool keeps, bool durable)
    : env_(env), target_(std::move(target)), shownTarget_(std::move(shownTarget)), durable_(durable) {
  // Nothing is written under a name the system would store elsewhere: a.php. would become a.php, and
  // nul.txt would send the bytes to a device while the upload was reported stored.
  if (!keeps) throw EFCreateError(messages::CannotCreateFile(shownTarget_));
  dir_ = dir.empty() ? L"." : dir;
  std::wstring base = std::move(dir);
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring candidate = base + WideFromAnsi(TStagedFile::TemporaryName());
    if (!env_.Fails(TEnvCall::Create)) {
      // CREATE_NEW never opens an existing file; no other handle may share the file while it is written.
      file_ = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file_ != INVALID_HANDLE_VALUE) {
        tempPath_ = candidate;
        return;
      }
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  throw EFCreateError(messages::CannotCreateFile(shownTarget_));
}

TWindowsStagedFile::TWindowsStagedFile(TStagingEnv& env, std::wstring existing, std::wstring target,
                                       std::string shownTarget, bool keeps, bool durable, bool /*adopt*/)
    : env_(env), target_(std::move(target)), shownTarget_(std::move(shownTarget)), durable_(durable) {
  if (!keeps) {
    done_ = true;
    throw EFCreateError(messages::CannotCreateFile(shownTarget_));
  }
  // Shared with everyone, so that the move is not refused for a handle another request still holds.
  if (!env_.Fails(TEnvCall::Open)) {
    file_ = ::CreateFileW(existing.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file_ == INVALID_HANDLE_VALUE) {
    done_ = true;
    throw EFCreateError(messages::CannotCreateFile(shownTarget_));
  }
  tempPath_ = std::move(existing);
}

void TWindowsStagedFile::Discard() noexcept {
  done_ = true;
  if (file_ != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  if (!tempPath_.empty()) {
    ::DeleteFileW(tempPath_.c_str());
    tempPath_.clear();
  }
}

void TWindowsStagedFile::FailWrite() {
  Discard();
  throw EWriteError(messages::kWriteError);
}

void TWindowsStagedFile::Write(const void* data, size_t count) {
  if (done_) throw EWriteError(messages::kWriteError);
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    DWORD written = 0;
    if (env_.Fails(TEnvCall::Write) || !::WriteFile(file_, p, want, &written, nullptr) || written == 0) FailWrite();
    p += written;
    count -= written;
  }
}

TStagedFile::TPlaceResult TWindowsStagedFile::Place(bool replace) {
  if (done_) throw EWriteError(messages::kWriteError);
  // The bytes reach the disk before the name does, so a crash never leaves a short file under the name.
  const bool flushed = !durable_ || (!env_.Fails(TEnvCall::Flush) && ::FlushFileBuffers(file_) != 0);
  const bool closed = ::CloseHandle(file_) != 0;
  file_ = INVALID_HANDLE_VALUE;
  if (!flushed || !closed) FailWrite();
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything stands at the target, so a file that
  // appeared after the overwrite test is never replaced. MOVEFILE_WRITE_THROUGH returns only once the move
  // is on disk: the directory's flush.
  const DWORD flags = (durable_ ? MOVEFILE_WRITE_THROUGH : 0) | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!env_.Fails(TEnvCall::Rename) && ::MoveFileExW(tempPath_.c_str(), target_.c_str(), flags)) {
    tempPath_.clear();
    done_ = true;
    if (!dir_.empty()) env_.Placed(dir_);
    return TStagedFile::TPlaceResult::Placed;
  }
  const DWORD error = ::GetLastError();
  Discard();
  if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) && !IsDirectory(target_)) {
    return TStagedFile::TPlaceResult::TargetExists;
  }
  throw EFCreateError(messages::CannotCreateFile(shownTarget_));
}

}  // namespace

std::unique_ptr<TStagedFile::TImpl> NewWindowsStagedFile(TStagingEnv& env, std::wstring dir, std::wstring target,
                                                         std::string shownTarget, bool keeps, bool durable) {
  return std::make_unique<TWindowsStagedFile>(env, std::move(dir), std::move(target), std::move(shownTarget), keeps,
                                              durable);
}

std::unique_ptr<TStagedFile::TImpl> AdoptWindowsStagedFile(TStagingEnv& env, std::wstring existing, std::wstring target,
                                                           std::string shownTarget, bool keeps, bool durable) {
  return std::make_unique<TWindowsStagedFile>(env, std::move(existing), std::move(target), std::move(shownTarget),
                                              keeps, durable, true);
}

}  // namespace sitedrop::windows
