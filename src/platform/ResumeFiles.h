// The files of unfinished uploads: a file held open to be appended to, flushed, cut back, read and locked,
// and the few directory operations around it. Paths are the system's own (Env.h): backslashes become
// slashes on POSIX.
//
// The lock is a byte-range lock far beyond any data (POSIX: an open-file-description lock, fcntl
// F_OFD_SETLK, where the system has it, else flock; Windows: LockFileEx), exclusive and never waited for.
// It belongs to the open file, not to the process: two threads of one process that open the same file
// exclude each other as two processes do, and it ends when the file is closed, also when the process dies.
// On a network file system it reaches the other machines where the file system forwards byte-range locks
// (NFSv4, NFSv3 with its lock manager, SMB).
#ifndef SITEDROP_PLATFORM_RESUMEFILES_H
#define SITEDROP_PLATFORM_RESUMEFILES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sitedrop {

// One open file. Not copyable; belongs to one thread at a time.
class TResumeFile {
 public:
  enum class TOpen {
    CreateNew,  // a new file; fails when anything stands at the path
    Existing,   // an existing regular file
  };

  // Opens path for reading and appending, sharing it with every other opener (on Windows deleting
  // included). Returns null when the file does not exist (Existing), when something stands at the path
  // (CreateNew), or when it cannot be opened otherwise.
  static std::unique_ptr<TResumeFile> Open(const std::string& path, TOpen mode);

  virtual ~TResumeFile() = default;

  // The file's size in bytes now; -1 when it cannot be told.
  virtual int64_t Size() = 0;
  // Appends count bytes at the end. Throws EWriteError "Erreur d'écriture dans le flux" when fewer were
  // written.
  virtual void Append(const void* data, size_t count) = 0;
  // With on, the bytes appended are handed to the system's writeback as they come (every 8 MiB, waiting for
  // the range before), so that Sync finds little left and the dirty pages of one file stay bounded; a hint
  // only (POSIX), never a failure. Off when opened.
  virtual void SetFlushAhead(bool on) = 0;
  // Makes the file's bytes and size durable (fdatasync, FlushFileBuffers). Throws EWriteError.
  virtual void Sync() = 0;
  // Cuts the file to size bytes. Throws EWriteError.
  virtual void Truncate(int64_t size) = 0;
  // The whole content, from the start, into bytes. False, leaving bytes as they were, when it cannot be
  // read.
  virtual bool ReadAll(std::string& bytes) = 0;
  // Takes the exclusive lock (above) without waiting. False when another open file holds it, or when the
  // system refuses it.
  virtual bool TryLock() = 0;
  // The last modification, in seconds since 1970-01-01 00:00 UTC; 0 when it cannot be told.
  virtual int64_t ModifiedTime() = 0;
  // Whether path still names this very file (not removed, not replaced by another).
  virtual bool SameFileAs(const std::string& path) = 0;
  // Gives the file the permissions of a file that a form upload stores (POSIX: 0666 less the process's
  // umask; a file is made readable by its owner alone); Windows: nothing (a file keeps the ACL it was
  // made with). False when the system refuses.
  virtual bool MakePlaceable() = 0;
};

// Removes the file at path. Returns whether the system removed it.
bool RemoveFile(const std::string& path);

// Moves the file at from to to, replacing what stands there, in one step. Returns whether it did.
bool MoveReplacing(const std::string& from, const std::string& to);

// Makes the entries of the directory at dir durable (POSIX: fsync of the directory; Windows has no such
// flush and answers true). Returns whether it could.
bool SyncDirectory(const std::string& dir);

// The names of the entries in the directory at dir (without "." and ".."); empty when it cannot be read.
std::vector<std::string> DirectoryNames(const std::string& dir);

// Fills data with count bytes from the system's random source: the kernel's (getrandom) on Linux,
// BCryptGenRandom on Windows. Throws Exception when the system gives none. Thread-safe.
void SystemRandomBytes(void* data, size_t count);

// count bytes from SystemRandomBytes, as lower-case hex digits. Thread-safe.
std::string RandomHex(size_t count);

// Seconds since 1970-01-01 00:00 UTC.
int64_t UnixTime();

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_RESUMEFILES_H
