#include "upload/Storage.h"

#include "platform/Exceptions.h"
#include "platform/Text.h"
#include "upload/Messages.h"
#include "upload/UploadNames.h"

namespace sitedrop {
namespace {

bool ReplaceAllowed(const TSiteSettings& settings) { return LowerCaseAscii(settings.AllowReplace) == "yes"; }

}  // namespace

std::string ExtensionOf(const std::string& fileName) {
  const long long n = static_cast<long long>(fileName.size());
  std::string extension = "???";
  if (n == 0) return extension;
  for (long long k = 5; k >= 2; --k) {
    const long long position = n - k;  // counts from 1
    if (position < 1) {
      if (fileName[0] == '.') extension = fileName;
    } else if (fileName[static_cast<size_t>(position - 1)] == '.') {
      extension = fileName.substr(static_cast<size_t>(position));
    }
  }
  return extension;
}

bool ExtensionAllowed(const std::string& list, const std::string& extension) {
  return UpperCaseAscii("," + list + ",").find(UpperCaseAscii("," + extension + ",")) != std::string::npos;
}

bool DurableWrites(const TSiteSettings& settings) { return LowerCaseAscii(settings.Durable) != "no"; }

TPendingUpload& TPendingUpload::operator=(TPendingUpload&& other) noexcept {
  if (this != &other) {
    Discard();
    env_ = other.env_;
    dir_ = std::move(other.dir_);
    madeDir_ = other.madeDir_;
    replace_ = other.replace_;
    file_ = std::move(other.file_);
    other.file_.reset();
    other.madeDir_ = false;
  }
  return *this;
}

void TPendingUpload::Discard() noexcept {
  file_.reset();  // the staged file removes itself unless placed
  if (madeDir_) {
    madeDir_ = false;
    try {
      env_->RemoveDir(dir_);  // only when empty: another upload may have placed its file there meanwhile
    } catch (...) {
    }
  }
}

void TPendingUpload::Place(TUploadState& state) {
  const TStagedFile::TPlaceResult result = file_->Place(replace_);
  file_.reset();
  if (result == TStagedFile::TPlaceResult::Placed) {
    madeDir_ = false;  // the directory holds the file now
    return;
  }
  state.Fail(messages::kFileExists, TErrorKind::Exists);
  Discard();
}

TUploadStore::TUploadStore(TEnv& env, const TSiteSettings& settings, TUploadState& state)
    : env_(env),
      settings_(settings),
      state_(state),
      limitBytes_((static_cast<int64_t>(settings.MaxSizeKb) + 1) * 1024) {}

void TUploadStore::FileHeader(const std::string& /*header*/) {
  // The names' stored forms: a name sent in UTF-8 and the same name sent in windows-1252 are one file.
  const TClientPath dir = TargetDirPath(settings_, state_);
  const TClientPath target = TargetFilePath(settings_, state_);
  const bool hostile = HasControlByte(state_.TargetDir) || HasControlByte(state_.FileName);
  const bool replace = ReplaceAllowed(settings_);
  // No file system keeps a name with a control byte, so none stands at such a target.
  if (!replace && !hostile && env_.FileExists(target)) {
    rule_ = messages::kFileExists;
    ruleKind_ = TErrorKind::Exists;
  }
  if (settings_.Extensions != "*") {
    const std::string extension = ExtensionOf(state_.FileName);
    if (!ExtensionAllowed(settings_.Extensions, extension)) {
      rule_ = messages::TypeNotAllowed(extension, &ruleQuote_);
      ruleKind_ = TErrorKind::Extension;
    }
  }
  if (!rule_.empty()) return;
  if (hostile) {
    failure_ = std::make_exception_ptr(EFCreateError(CannotCreateTarget(target)));
    return;
  }
  if (limitBytes_ <= 0) return;  // a negative limit refuses every size: nothing to make

  // One level; when it cannot be made, creating the file fails and tells. A directory made here has its
  // entry flushed as the file's will be, or a power cut could take the stored file along with it.
  const bool durable = DurableWrites(settings_);
  try {
    const bool made = !env_.DirectoryExists(dir) && env_.CreateDir(dir, durable);
    upload_ = TPendingUpload(env_, dir, made, replace);
    upload_.file_.emplace(env_.NewStagedFile(dir, target, durable));
  } catch (const Exception&) {
    failure_ = std::current_exception();
  }
}

void TUploadStore::Content(const uint8_t* data, size_t count) {
  count_ += static_cast<int64_t>(count);
  if (!upload_.file_) return;
  if (count_ >= limitBytes_) {
    upload_.file_.reset();  // refused for its size in the end; only the count goes on
    return;
  }
  try {
    upload_.file_->Write(data, count);
  } catch (const Exception&) {
    failure_ = std::current_exception();
    upload_.file_.reset();
  }
}

TPendingUpload TUploadStore::Finish(bool complete) {
  if (!complete) {
    state_.Fail(messages::kMalformedForm, TErrorKind::MalformedForm);
    return {};
  }
  if (!rule_.empty()) {
    state_.Fail(rule_, ruleKind_, ruleQuote_);
    return {};
  }
  const int64_t kilobytes = count_ / 1024;
  if (kilobytes > settings_.MaxSizeKb) {
    state_.Fail(messages::SizeTooLarge(kilobytes, settings_.Maxsize), TErrorKind::Size);
    return {};
  }
  if (failure_) std::rethrow_exception(failure_);
  return std::move(upload_);
}

}  // namespace sitedrop
