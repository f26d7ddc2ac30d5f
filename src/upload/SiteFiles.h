// The files that every request reads: the settings file and the page templates, kept as read.
#ifndef SITEDROP_UPLOAD_SITEFILES_H
#define SITEDROP_UPLOAD_SITEFILES_H

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Env.h"

namespace sitedrop {

// The values of one section's keys as the settings step reads them, each key's default applied.
struct TSectionValues {
  std::string Extensions;
  std::string DirRoot;
  std::string HttpRoot;
  std::string AllowReplace;
  std::string PageOk;
  std::string PageError;
  std::string Maxsize;      // "1024" when missing
  std::string Durable;      // "yes" when missing
  std::string ResumeDir;    // empty when missing: no resumable uploads
  std::string ResumeHours;  // "24" when missing
};

// A section's values as read(key, def) gives them, def being the key's default; read returns a
// std::string. Throws what read throws.
template <class TRead>
TSectionValues ReadSectionValues(TRead read) {
  TSectionValues values;
  values.Extensions = read("Extensions", "");
  values.DirRoot = read("DirRoot", "");
  values.HttpRoot = read("HttpRoot", "");
  values.AllowReplace = read("AllowReplace", "");
  values.PageOk = read("PageOk", "");
  values.PageError = read("PageError", "");
  values.Maxsize = read("Maxsize", "1024");
  values.Durable = read("Durable", "yes");
  values.ResumeDir = read("ResumeDir", "");
  values.ResumeHours = read("ResumeHours", "24");
  return values;
}

// One version of the settings file's text, with the sections asked for so far kept parsed (at most a few
// dozen hosts; the memo starts again beyond that, so that arbitrary Host values cannot make it grow).
// Immutable but for that memo; thread-safe.
class TSettingsText {
 public:
  explicit TSettingsText(std::string text) : text_(std::move(text)) {}
  TSettingsText(const TSettingsText&) = delete;
  TSettingsText& operator=(const TSettingsText&) = delete;

  // The keys of the section named host, read as TIniFile reads them (IniFile.h).
  TSectionValues Section(const std::string& host) const;

  // The names of the file's sections, as TIniFile::ReadSections gives them.
  std::vector<std::string> Sections() const;

 private:
  const std::string text_;
  mutable std::mutex lock_;
  mutable std::unordered_map<std::string, TSectionValues> sections_;
};

// Keeps each file as last read and reads it again only when the file at its path has changed: another
// file there (replaced by a rename), another size or another modification time. So an edit takes effect
// at the next request, while an unchanged file costs one look at its attributes. A file whose
// modification time lies less than two seconds back (or ahead) is read anew every time, since a second
// edit within the clock's resolution would leave the time as it was. Files that cannot be read are never
// kept. Keeps a bounded number of paths.
//
// Thread-safe: one instance serves every request; the lock is held only to look up or record an entry,
// never while a file is read. env must outlive it. Not copyable.
class TSiteFiles {
 public:
  explicit TSiteFiles(TEnv& env) : env_(env) {}
  TSiteFiles(const TSiteFiles&) = delete;
  TSiteFiles& operator=(const TSiteFiles&) = delete;

  TEnv& Env() const { return env_; }

  // The settings file at path. Null when no file is there (a directory counts as none: env.FileExists);
  // the empty text when one is there that cannot be read, so that every key takes its default. When
  // changing is given it tells whether the file's modification time lies less than two seconds back (or
  // ahead): a file that may be in the middle of an edit.
  std::shared_ptr<const TSettingsText> Settings(const std::string& path, bool* changing = nullptr);

  // The values of host's section in the last version of the settings file at path that gave a sound
  // section for it (KeepSoundSection), if any. Keeps a bounded number of paths and hosts.
  std::optional<TSectionValues> LastSoundSection(const std::string& path, const std::string& host);
  // Records values, read from version, as host's last sound section; a second call for the same
  // version changes nothing.
  void KeepSoundSection(const std::string& path, const std::string& host,
                        const std::shared_ptr<const TSettingsText>& version, const TSectionValues& values);

  // The page text of the template at path (PageTextOf). Throws EFOpenError
  // "Impossible d'ouvrir le fichier <path>" (the path in the system's form) when it cannot be read.
  std::shared_ptr<const std::string> PageText(const std::string& path);

 private:
  template <class T>
  struct TEntry {
    TFileInfo Info;
    bool Recent = false;
    std::shared_ptr<const T> Value;
  };
  template <class T>
  using TEntries = std::unordered_map<std::string, TEntry<T>>;

  // The value made from the file at path, kept or made anew (make(bytes)); null when it cannot be read.
  // info, when given, receives the file's attributes when there is one.
  template <class T, class TMake>
  std::shared_ptr<const T> Cached(TEntries<T>& entries, const std::string& path, TMake make, TFileInfo* info = nullptr);

  TEnv& env_;
  std::mutex lock_;
  TEntries<TSettingsText> settings_;
  TEntries<std::string> pages_;
  struct TSound {
    std::shared_ptr<const TSettingsText> Version;
    TSectionValues Values;
  };
  std::unordered_map<std::string, TSound> sound_;  // by path, a zero byte, host
};

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_SITEFILES_H
