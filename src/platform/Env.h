// The file operations of the upload, behind one interface: the system's implementation (POSIX or Windows,
// chosen by the build: EnvPosix.cpp, EnvWindows.cpp, their staged files in StagedFilePosix.cpp and
// StagedFileWindows.cpp) in production, and in tests the same implementation with failures injected at
// chosen calls (EnvCallFilter.h; the tests' TFaultEnv).
//
// Paths are the system's own: Windows paths, whose separator is the backslash. On POSIX every backslash
// becomes a slash when a path is handed to the system, and in the paths that failure messages name, so a
// settings value of /srv/uploads/ works as written. Relative paths are taken against the process's
// current directory.
//
// Ownership: DefaultEnv() is owned by the library and lives until it is unloaded; an env made with
// NewSystemEnv belongs to its caller and must outlive every TStagedFile it made. A TStagedFile owns its
// open file and its temporary name (if any) until it is placed or destroyed.
//
// Thread-safety: every TEnv member may be called from several threads at once. A TStagedFile belongs to
// one thread at a time.
#ifndef SITEDROP_PLATFORM_ENV_H
#define SITEDROP_PLATFORM_ENV_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sitedrop {

// The path as the system takes it (POSIX: backslashes turned into slashes; Windows: unchanged).
std::string SystemPath(const std::string& path);

// What tells one version of a file from another: the same path holding another file (replaced by a
// rename), another size or another modification time. Two readings compare equal when none of these
// changed; a file rewritten in place within the clock's resolution with the same size is not told apart.
struct TFileInfo {
  uint64_t Volume = 0;        // POSIX st_dev; Windows the volume serial number
  uint64_t Index = 0;         // POSIX st_ino; Windows the file index
  int64_t Size = 0;           // bytes
  int64_t ModifiedNanos = 0;  // last modification, nanoseconds from the system's epoch
  bool operator==(const TFileInfo&) const = default;
};

// A file written in a directory and given its target name only once it is complete, so that a failure
// leaves neither a partial file nor a changed old file, and nothing else behind. Until Place succeeds the
// destructor removes whatever the file left. Failure messages name the target path (in the system's form),
// never a temporary one. Movable (a moved-from one may only be destroyed or assigned to), not copyable;
// belongs to one thread at a time.
class TStagedFile {
 public:
  enum class TPlaceResult { Placed, TargetExists };

  // What an env implementation provides for one staged file; see the members of TStagedFile below for
  // the contract. The destructor discards the file unless it was placed.
  class TImpl {
   public:
    virtual ~TImpl() = default;
    virtual void Write(const void* data, size_t count) = 0;
    virtual TPlaceResult Place(bool replace) = 0;
  };

  explicit TStagedFile(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}

  TStagedFile(TStagedFile&&) noexcept = default;
  TStagedFile& operator=(TStagedFile&&) noexcept = default;
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;
  ~TStagedFile() = default;

  // Appends count bytes. Throws EWriteError "Erreur d'écriture dans le flux" when fewer are written (a full
  // disk); the file is then discarded, and further calls throw the same failure. On POSIX the bytes past
  // the last 64 KiB boundary that a write crosses may wait for the next write or for Place, which then
  // tells such a failure.
  void Write(const void* data, size_t count) { impl_->Write(data, count); }

  // Makes the bytes durable (unless the file was made with durable false), then gives the file its target
  // name. With replace, an existing file at the target is replaced in one step. Without it, an existing
  // entry is never replaced: the result is TargetExists when a file stands there (it may have appeared after
  // any earlier test). Once named, the directory's entry is made durable too. On POSIX a directory removed
  // while the file was staged in it (an unnamed staged file leaves it looking empty) is made again, as
  // CreateDir(dir, durable) makes it, and the file placed there.
  // Throws EWriteError when the bytes held back by Write cannot be written, or when the bytes (or the entry
  // of a directory made again) cannot be made durable, EFCreateError naming the target when the name cannot
  // be given otherwise (a directory at the target included). After any outcome but Placed nothing of this file is left in the directory, with one
  // exception: when only the directory's entry cannot be made durable (EWriteError), a file that had
  // replaced another stays, the old one being gone either way (one that took a new name is removed again).
  // On POSIX a link or rename that the file system answers with ENOTCONN, ESTALE or EAGAIN (GlusterFS does
  // so while other clients rename onto the same name) is tried again, up to kPlaceAttempts times in all,
  // waiting 5, 10, 20 then 40 ms between, before it counts as failed.
  // Call at most once.
  TPlaceResult Place(bool replace) { return impl_->Place(replace); }

  // A fresh temporary name that says whose it is: ".sitedrop-HOST-PID-RANDOM.tmp" (StaleFiles.h), RANDOM
  // 16 hex digits so that no concurrent upload to the same directory draws it. Thread-safe.
  static std::string TemporaryName();

 private:
  std::unique_ptr<TImpl> impl_;
};

// How often a placement's link or rename is tried in all when the file system answers with a transient
// error (TStagedFile::Place).
inline constexpr int kPlaceAttempts = 5;

// A path below a root from the settings whose tail a client chose (the directory value, then perhaps the
// file name). Root is text as the settings give it: bytes on POSIX, the ANSI code page on Windows. Tail is
// the client's names in their stored form, UTF-8, so that they keep characters the ANSI code page lacks.
struct TClientPath {
  std::string Root;
  std::string Tail;
  // Root + Tail: the path as one text, as the POSIX system takes it and as failure messages name it.
  std::string Joined() const { return Root + Tail; }
};

class TEnv {
 public:
  virtual ~TEnv() = default;

  // True when path names an existing entry that is not a directory. On Windows false as well when the path's
  // last name is one the system would not keep (WindowsNames.h): no file of that name can exist.
  virtual bool FileExists(const std::string& path) = 0;

  // True when path names an existing directory.
  virtual bool DirectoryExists(const std::string& path) = 0;

  // Makes the last level of path only. Returns whether the system made it. With durable, the new entry in
  // the parent directory is made durable too (an fsync of the parent), so that a file placed in the
  // directory afterwards survives a power cut with it; Windows offers no such flush, and there durable
  // changes nothing. Throws EWriteError "Erreur d'écriture dans le flux" when that flush fails; the directory is then
  // removed again.
  virtual bool CreateDir(const std::string& path, bool durable) = 0;

  // Removes the directory at path if it is empty. Returns whether the system removed it.
  virtual bool RemoveDir(const std::string& path) = 0;

  // Reads the whole regular file at path into bytes, letting other readers in at the same time (on Windows
  // not writers: a file held open for writing cannot be read). When info is given it receives the
  // identity, size and modification time of the file as opened. Returns false, leaving bytes and info as
  // they were, when the file cannot be opened or read, or is no regular file.
  virtual bool TryReadFile(const std::string& path, std::string& bytes, TFileInfo* info = nullptr) = 0;

  // As TryReadFile, but throws EFOpenError "Impossible d'ouvrir le fichier <path>" (the path in the system's
  // form) instead of answering false.
  std::string ReadFileBytes(const std::string& path, TFileInfo* info = nullptr);

  // The identity, size and modification time of the regular file at path, without opening it. Returns
  // false, leaving info as it was, when there is no regular file there.
  virtual bool FileInfo(const std::string& path, TFileInfo& info) = 0;

  // Creates the empty file to be placed at target in directory dir (both in the system's own form, given
  // apart: target's directory part is dir), and asks for a sweep of dir's stale temporary files, which
  // runs apart, at most once a minute per directory (StaleFiles.h; on Windows only once the file is placed,
  // since a sweep holds the directory open and a refused upload must be able to remove the one it made). With durable
  // false, Place skips making the bytes and the name durable (faster; a power cut may then lose or shorten a file
  // reported stored). Throws EFCreateError "Impossible de créer le fichier <target>" when it cannot be created, and on
  // Windows, before anything is made, when the target's name is one the system would not keep (WindowsNames.h).
  virtual TStagedFile NewStagedFile(const std::string& dir, const std::string& target, bool durable) = 0;

  // The same for a path with a client-chosen tail. On POSIX (these defaults) the joined path; on Windows
  // the wide path, Root read in the ANSI code page and Tail in UTF-8 and joined in UTF-16, so that the
  // system sees the names' true characters; there the name rules of WindowsNames.h are applied to the tail's
  // last name as UTF-8. Failure messages name path.Joined() as the string forms name their paths.
  virtual bool FileExists(const TClientPath& path) { return FileExists(path.Joined()); }
  virtual bool DirectoryExists(const TClientPath& path) { return DirectoryExists(path.Joined()); }
  virtual bool CreateDir(const TClientPath& path, bool durable) { return CreateDir(path.Joined(), durable); }
  virtual bool RemoveDir(const TClientPath& path) { return RemoveDir(path.Joined()); }
  virtual TStagedFile NewStagedFile(const TClientPath& dir, const TClientPath& target, bool durable) {
    return NewStagedFile(dir.Joined(), target.Joined(), durable);
  }

  // A staged file made of the complete file at existing (in the system's own form, on the file system of
  // target): Place moves it to target as NewStagedFile's files are placed (made durable, then linked or
  // renamed; never copied), and until then destroying it removes the file at existing. It is not written
  // to. Throws EFCreateError "Impossible de créer le fichier <target>" when existing cannot be opened, and
  // on Windows when the target's name is one the system would not keep.
  virtual TStagedFile AdoptStagedFile(const std::string& existing, const TClientPath& dir, const TClientPath& target,
                                      bool durable) = 0;

  // The full path of the file that holds this code (the extension library, not the server that loaded it),
  // in the system's own form: on POSIX its slashes are reported as backslashes, so that the directory ends
  // at the last backslash as on Windows. Empty when the system cannot tell.
  virtual std::string ModuleFileName() = 0;

  // Waits, for at most timeout, until no work of this env runs apart from its callers (a sweep of stale
  // temporary files). Returns whether none does. The library's unload calls it, so that none of its
  // threads outlives it (on Windows such a thread holds the library loaded until it ends).
  virtual bool WaitIdle(std::chrono::milliseconds /*timeout*/) { return true; }
};

// The system's implementation (POSIX or Windows by build). Destroyed when the library is unloaded, after
// every request.
TEnv& DefaultEnv();

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_ENV_H
