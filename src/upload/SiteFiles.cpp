/*
 * Keeps settings texts and page texts in memory by path, and reads a file again when its
 * information changes or its last reading came too soon after a write. Values are shared as
 * pointers to const, so a request goes on using its version after the entry is replaced or
 * dropped. Files are read outside the lock; two threads may therefore build the same value, and
 * the later one stays. The last sound values of a section are held apart, by file and host.
 */
#include "upload/SiteFiles.h"

#include <chrono>

#include "platform/Exceptions.h"
#include "platform/IniFile.h"
#include "upload/ResultPages.h"

namespace sitedrop {
namespace {

// A full map is emptied whole instead of losing its oldest entry; what was dropped is built again
// when next asked for.
constexpr size_t kMaxSections = 64;
constexpr size_t kMaxPaths = 64;
constexpr int64_t kRecentNanos = 2'000'000'000;

// Now, on the clock of TFileInfo::ModifiedNanos: from the Unix epoch on POSIX, from 1601 on Windows, where
// the count passes the range of 64 bits and wraps. Both are taken modulo 2^64, so that their difference is
// right either way.
uint64_t FileClockNow() {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
#ifdef _WIN32
  return static_cast<uint64_t>(now) + 11644473600ull * 1'000'000'000ull;
#else
  return static_cast<uint64_t>(now);
#endif
}

bool Recent(const TFileInfo& info) {
  // Signed, so that a file time slightly ahead of the clock counts as recent too: half a second
  // ahead gives -500,000,000.
  const auto age = static_cast<int64_t>(FileClockNow() - static_cast<uint64_t>(info.ModifiedNanos));
  return age < kRecentNanos && age > -kRecentNanos;
}

}  // namespace

TSectionValues TSettingsText::Section(const std::string& host) const {
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = sections_.find(host);
    if (it != sections_.end()) return it->second;
  }
  const TSectionValues values =
      ReadSectionValues([&](const char* key, const char* def) { return FindIniValue(text_, host, key, def); });
  std::lock_guard<std::mutex> guard(lock_);
  if (sections_.size() >= kMaxSections) sections_.clear();
  // If another thread stored this host meanwhile, emplace leaves its entry alone; both were read
  // from the same text.
  sections_.emplace(host, values);
  return values;
}

std::vector<std::string> TSettingsText::Sections() const { return FindIniSections(text_); }

template <class T, class TMake>
std::shared_ptr<const T> TSiteFiles::Cached(TEntries<T>& entries, const std::string& path, TMake make,
                                            TFileInfo* infoOut) {
  TFileInfo info;
  if (!env_.FileInfo(path, info)) return nullptr;
  if (infoOut) *infoOut = info;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = entries.find(path);
    // An entry read within two seconds of the file's change is never reused, as a second write
    // could leave the same time and size. Saved at 0 s and read at 1 s, the file is read again at
    // 3 s, and that entry then serves.
    if (it != entries.end() && !it->second.Recent && it->second.Info == info) return it->second.Value;
  }
  std::string bytes;
  TFileInfo read;
  if (!env_.TryReadFile(path, bytes, &read)) return nullptr;
  std::shared_ptr<const T> value = make(std::move(bytes));
  std::lock_guard<std::mutex> guard(lock_);
  if (entries.size() >= kMaxPaths && entries.find(path) == entries.end()) entries.clear();
  // Stored with the information from the reading itself, not from the look before it, between
  // which the file may have been replaced.
  entries[path] = TEntry<T>{read, Recent(read), value};
  return value;
}

std::shared_ptr<const TSettingsText> TSiteFiles::Settings(const std::string& path, bool* changing) {
  TFileInfo info;
  info.ModifiedNanos = static_cast<int64_t>(FileClockNow() - static_cast<uint64_t>(kRecentNanos));  // none: settled
  std::shared_ptr<const TSettingsText> text = Cached(
      settings_, path, [](std::string bytes) { return std::make_shared<const TSettingsText>(std::move(bytes)); },
      &info);
  if (changing) *changing = Recent(info);
  if (text) return text;
  // No regular file there, or none that could be read: which of the two decides the answer.
  if (!env_.FileExists(path)) return nullptr;
  return std::make_shared<const TSettingsText>(std::string());
}

std::optional<TSectionValues> TSiteFiles::LastSoundSection(const std::string& path, const std::string& host) {
  // The zero byte keeps path and host apart, so that "a" with "bc" and "ab" with "c" get different
  // keys.
  const std::string key = path + '\0' + host;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = sound_.find(key);
  if (it == sound_.end()) return std::nullopt;
  return it->second.Values;
}

void TSiteFiles::KeepSoundSection(const std::string& path, const std::string& host,
                                  const std::shared_ptr<const TSettingsText>& version, const TSectionValues& values) {
  std::string key = path + '\0' + host;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = sound_.find(key);
  // Comparing pointers is enough: the entry holds its version alive, so no newer text can have the
  // same address.
  if (it != sound_.end() && it->second.Version == version) return;
  if (it == sound_.end() && sound_.size() >= kMaxSections) sound_.clear();
  sound_[std::move(key)] = TSound{version, values};
}

std::shared_ptr<const std::string> TSiteFiles::PageText(const std::string& path) {
  std::shared_ptr<const std::string> page =
      Cached(pages_, path, [](std::string bytes) { return std::make_shared<const std::string>(PageTextOf(bytes)); });
  if (!page) throw EFOpenError(messages::CannotOpenFile(SystemPath(path)));
  return page;
}

}  // namespace sitedrop
