#include "OpenFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "DescriptorBudget.h"

namespace sitedropserver {
namespace {

// How often the kept files are looked over for unused ones, while any are kept.
constexpr auto kSweepEvery = TOpenFiles::kIdle / 2;

thread_local std::unique_ptr<TOpenFiles> threadFiles;

}  // namespace

TOpenFiles::TOpenFiles(TDescriptorBudget* budget, std::optional<boost::asio::any_io_executor> executor)
    : budget_(budget) {
  if (executor) sweeper_.emplace(*executor);
  kept_.reserve(kCapacity);
}

TOpenFiles::~TOpenFiles() { Clear(); }

const TOpenFiles::TKept* TOpenFiles::Find(std::string_view key, const std::string& statPath) {
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].Key != key) continue;
    struct stat info {};
    if (::stat(statPath.c_str(), &info) != 0 || !kept_[i].File.SameAs(info)) {
      Drop(i);
      return nullptr;
    }
    kept_[i].Used = TClock::now();
    return &kept_[i];
  }
  return nullptr;
}

void TOpenFiles::Keep(std::string_view key, const std::string& realPath, const TStaticFile& file) {
  for (size_t i = 0; i < kept_.size(); ++i)
    if (kept_[i].Key == key) {
      Drop(i);
      break;
    }
  if (!file.OnLocalFileSystem()) return;
  if (kept_.size() >= kCapacity) {
    auto oldest =
        std::min_element(kept_.begin(), kept_.end(), [](const TKept& a, const TKept& b) { return a.Used < b.Used; });
    Drop(static_cast<size_t>(oldest - kept_.begin()));
  }
  if (budget_ && !budget_->TakeSpare()) return;
  try {
    kept_.push_back(TKept{std::string(key), realPath, file, TClock::now()});
  } catch (...) {
    if (budget_) budget_->Give();
    throw;
  }
  if (sweeper_ && !sweeping_) ArmSweep();
}

bool TOpenFiles::Sweep(TClock::time_point now) {
  for (size_t i = kept_.size(); i-- > 0;)
    if (now - kept_[i].Used >= kIdle) Drop(i);
  return !kept_.empty();
}

void TOpenFiles::Clear() {
  while (!kept_.empty()) Drop(kept_.size() - 1);
  if (sweeper_) sweeper_->cancel();
}

void TOpenFiles::Drop(size_t index) {
  // The descriptor closes with the last answer that still sends from it.
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(index));
  if (budget_) budget_->Give();
}

void TOpenFiles::ArmSweep() {
  sweeping_ = true;
  sweeper_->expires_after(kSweepEvery);
  // The timer is this object's, and its wait ends (cancelled at the latest by Clear or its destruction)
  // before this object is gone.
  sweeper_->async_wait([this](const boost::system::error_code& ec) {
    sweeping_ = false;
    if (!ec && Sweep(TClock::now())) ArmSweep();
  });
}

TOpenFiles& ThreadOpenFiles(const boost::asio::any_io_executor& executor, TDescriptorBudget* budget) {
  if (!threadFiles) threadFiles = std::make_unique<TOpenFiles>(budget, executor);
  return *threadFiles;
}

void CloseThreadOpenFiles() {
  if (threadFiles) threadFiles->Clear();
}

}  // namespace sitedropserver
