/*
 * Forwards env operations to the system's implementation, which is given this object as its call
 * filter. That implementation announces its calls to Before, which counts them by kind and answers
 * the planned error, or 0 to let the call go ahead. FailCall plans against the same counts, so
 * plan and counts share one lock.
 */
#include "support/FaultEnv.h"

#include <algorithm>

namespace sitedrop {

// system_ is declared last, so the lock, counts and plan exist before the implementation receives
// the filter, and they outlive it on destruction.
TFaultEnv::TFaultEnv(std::string modulePath) : modulePath_(std::move(modulePath)), system_(NewSystemEnv(*this)) {}

TFaultEnv::~TFaultEnv() = default;

void TFaultEnv::FailCall(TEnvCall call, int nth, int error) {
  std::lock_guard<std::mutex> guard(lock_);
  // nth becomes an absolute count: after 3 calls of a kind, nth 1 is stored as 4. An nth of 0 or
  // less never fires, as the count is already there or past it.
  planned_.push_back({call, counts_[static_cast<size_t>(call)] + nth, error});
}

void TFaultEnv::ClearFailures() {
  std::lock_guard<std::mutex> guard(lock_);
  planned_.clear();
}

int TFaultEnv::Calls(TEnvCall call) const {
  std::lock_guard<std::mutex> guard(lock_);
  return counts_[static_cast<size_t>(call)];
}

void TFaultEnv::SetModuleFileName(std::string path) {
  std::lock_guard<std::mutex> guard(lock_);
  modulePath_ = std::move(path);
}

int TFaultEnv::Before(TEnvCall call) {
  std::lock_guard<std::mutex> guard(lock_);
  const int count = ++counts_[static_cast<size_t>(call)];
  const auto hit = std::find_if(planned_.begin(), planned_.end(),
                                [&](const TPlanned& p) { return p.Call == call && p.AtCount == count; });
  if (hit == planned_.end()) return 0;
  const int error = hit->Error;
  // Erasing makes the entry fire once. Of two plans for the same count, the one added first fires
  // and the other is left behind as the count moves on.
  planned_.erase(hit);
  return error;
}

bool TFaultEnv::FileExists(const std::string& path) { return system_->FileExists(path); }
bool TFaultEnv::DirectoryExists(const std::string& path) { return system_->DirectoryExists(path); }
bool TFaultEnv::CreateDir(const std::string& path, bool durable) { return system_->CreateDir(path, durable); }
bool TFaultEnv::RemoveDir(const std::string& path) { return system_->RemoveDir(path); }
bool TFaultEnv::TryReadFile(const std::string& path, std::string& bytes, TFileInfo* info) {
  return system_->TryReadFile(path, bytes, info);
}
bool TFaultEnv::FileInfo(const std::string& path, TFileInfo& info) { return system_->FileInfo(path, info); }
TStagedFile TFaultEnv::NewStagedFile(const std::string& dir, const std::string& target, bool durable) {
  return system_->NewStagedFile(dir, target, durable);
}

bool TFaultEnv::FileExists(const TClientPath& path) { return system_->FileExists(path); }
bool TFaultEnv::DirectoryExists(const TClientPath& path) { return system_->DirectoryExists(path); }
bool TFaultEnv::CreateDir(const TClientPath& path, bool durable) { return system_->CreateDir(path, durable); }
bool TFaultEnv::RemoveDir(const TClientPath& path) { return system_->RemoveDir(path); }
TStagedFile TFaultEnv::NewStagedFile(const TClientPath& dir, const TClientPath& target, bool durable) {
  return system_->NewStagedFile(dir, target, durable);
}

TStagedFile TFaultEnv::AdoptStagedFile(const std::string& existing, const TClientPath& dir, const TClientPath& target,
                                       bool durable) {
  return system_->AdoptStagedFile(existing, dir, target, durable);
}

bool TFaultEnv::WaitIdle(std::chrono::milliseconds timeout) { return system_->WaitIdle(timeout); }

std::string TFaultEnv::ModuleFileName() {
  {
    // The lock ends with this block, so the system's implementation runs without it and may enter
    // Before, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(lock_);
    if (!modulePath_.empty()) return modulePath_;
  }
  return system_->ModuleFileName();
}

}  // namespace sitedrop
