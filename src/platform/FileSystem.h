// The operating system's file system, as the upload needs it.
//
// Paths are the system's own: Windows paths, whose separator is the backslash. On POSIX every backslash
// becomes a slash when a path is handed to the system, and in the paths that failure messages name, so a
// settings value of /srv/uploads/ works as written. Relative paths are taken against the process's
// current directory.
//
// All functions are thread-safe; a TStagedFile belongs to one thread.
#ifndef SITEDROP_PLATFORM_FILESYSTEM_H
#define SITEDROP_PLATFORM_FILESYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace sitedrop {

// The path as the system takes it (POSIX: backslashes turned into slashes; Windows: unchanged).
std::string SystemPath(const std::string& path);

// True when path names an existing entry that is not a directory. On Windows false as well when the path's
// last name is one the system would not keep (WindowsNames.h): no file of that name can exist.
bool FileExists(const std::string& path);

// True when path names an existing directory.
bool DirectoryExists(const std::string& path);

// Makes the last level of path only. Returns whether the system made it.
bool CreateDir(const std::string& path);

// Reads the whole regular file at path, letting other readers in at the same time. Throws EFOpenError
// "Impossible d'ouvrir le fichier <path>" (the path in the system's form) when the file cannot be opened
// or read, or is no regular file.
std::string ReadFileBytes(const std::string& path);

// As ReadFileBytes, but answers false instead of throwing.
bool TryReadFile(const std::string& path, std::string& bytes);

// A file written under a temporary name in a directory and moved to its target name only once it is
// complete, so that a failure leaves neither a partial file nor a changed old file.
//
// The temporary file is made with an exclusive create next to the target (same directory, so the move is
// a rename within one file system). Until Place succeeds, the destructor removes it. Failure messages name
// the target path, never the temporary one. Not copyable.
class TStagedFile {
 public:
  enum class TPlaceResult { Placed, TargetExists };

  // Creates the empty temporary file in directory dir for the final path target (both in the system's own
  // form). Throws EFCreateError "Impossible de créer le fichier <target>" when it cannot be created, and on
  // Windows, before anything is made, when the target's name is one the system would not keep
  // (WindowsNames.h).
  TStagedFile(const std::string& dir, const std::string& target);
  ~TStagedFile();
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;

  // Appends count bytes. Throws EWriteError "Erreur d'écriture dans le flux" when fewer are written.
  void Write(const void* data, size_t count);

  // Flushes and closes the file (EWriteError when that fails), then moves it to the target name.
  // With replace, an existing file at the target is replaced in one step. Without it, an existing entry
  // is never replaced: the result is TargetExists when a file stands there (it may have appeared after
  // any earlier test). Throws EFCreateError naming the target when the move fails otherwise, a directory
  // at the target included. After any outcome but Placed, the temporary file is gone.
  TPlaceResult Place(bool replace);

  // A fresh temporary name: ".sitedrop-", 16 hex digits, ".tmp", so that no concurrent upload to the same
  // directory draws it. Thread-safe.
  static std::string TemporaryName();

 private:
  void Discard() noexcept;

  std::string target_;
  std::string tempPath_;
  // The platform's open file (a POSIX descriptor or a Windows HANDLE); -1 once closed.
  intptr_t handle_ = -1;
};

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_FILESYSTEM_H
