// What the POSIX env and its staged files share; not a contract of the platform layer (Env.h is). Used
// only by EnvPosix.cpp and StagedFilePosix.cpp.
#ifndef SITEDROP_PLATFORM_ENVPOSIX_H
#define SITEDROP_PLATFORM_ENVPOSIX_H

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Env.h"
#include "platform/EnvCallFilter.h"

namespace sitedrop::posix {

// Closes a descriptor on every path out of a scope.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The most bytes that one write call gives a file. The page cache takes a block of pages as large as the
// call (up to its alignment) and clears it before the bytes are copied in; a new block of a megabyte or
// more costs far more per byte than the smaller ones that the cache hands out again and again: 1 MiB form
// uploads held whole by the server (--read-ahead above them) and written in one call took 4.7 to 5.1 ms of
// the server's CPU each, in calls of at most 256 KiB 1.9 to 2.0 ms. 256 KiB is what a file gets from
// each ReadClient anyway.
constexpr size_t kLargestWrite = 256 * 1024;

// Keeps the dirty pages of a file being written bounded, so that its final flush is short: every `hand`
// bytes written are handed to writeback, and the bytes more than kWritebackRange behind the last ones
// handed are waited for, so that at most that much is still on its way to the disk, and at most `hand`
// more dirty, when the file is flushed at the end. Only a hint: a failure here shows when the bytes are
// flushed. Belongs to one file.
class TWriteback {
 public:
  static constexpr uint64_t kWritebackRange = 8u << 20;

  explicit TWriteback(uint64_t hand = kWritebackRange) : hand_(hand) {}

  // Starts counting at offset (the file's size when writing begins).
  void Restart(uint64_t offset) { from_ = wait_ = offset; }
  // Tells that the file fd now holds written bytes; hands a range to writeback when one is full.
  void Written(int fd, uint64_t written);

 private:
  uint64_t hand_;
  uint64_t from_ = 0;  // start of the range not yet handed to writeback
  uint64_t wait_ = 0;  // start of the range handed to writeback and not yet waited for
};

// Flushes of one directory's entries shared by the callers that wait at once (group commit): a caller
// needs a flush that starts after its call, since the entry it made must be in it. While one flush of a
// directory runs, the callers that arrive wait and then share the next one; a caller that finds none
// running flushes at once. Each gets the result of the flush it shared. Thread-safe; not copyable.
class TDirFlushes {
 public:
  TDirFlushes() = default;
  TDirFlushes(const TDirFlushes&) = delete;
  TDirFlushes& operator=(const TDirFlushes&) = delete;
  // Flushes dir through flush (true when it made the entries durable), or shares a flush of dir that
  // another caller starts after this call began.
  bool Flush(const std::string& dir, const std::function<bool()>& flush);

 private:
  struct TFlush {
    bool Done = false;
    bool Ok = false;
  };
  struct TDir {
    std::shared_ptr<TFlush> Running;  // the flush in progress
    std::shared_ptr<TFlush> Next;     // the flush that the callers arriving now share; starts after Running
    std::condition_variable Ended;
    size_t Callers = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, TDir> dirs_;
};

// What a staged file asks of the env that made it: the filter's verdict on a call, and the directory calls
// (the env's own, filtered as its other calls are). The env outlives its staged files.
class TStagingEnv {
 public:
  // True when the filter fails this call; errno then holds its error.
  virtual bool Fails(TEnvCall call) = 0;
  // As TEnv::CreateDir and TEnv::DirectoryExists.
  virtual bool CreateDir(const std::string& path, bool durable) = 0;
  virtual bool DirectoryExists(const std::string& path) = 0;
  // Makes the entries of the directory at dir (in the system's form) durable. False when it cannot.
  virtual bool FlushDir(const std::string& dir) = 0;

 protected:
  ~TStagingEnv() = default;
};

// The empty file to be placed at target in dir (StagedFilePosix.cpp); see TEnv::NewStagedFile.
std::unique_ptr<TStagedFile::TImpl> NewPosixStagedFile(TStagingEnv& env, const std::string& dir,
                                                       const std::string& target, bool durable);
// The complete file at existing (system form), placed by its name; see TEnv::AdoptStagedFile.
std::unique_ptr<TStagedFile::TImpl> AdoptPosixStagedFile(TStagingEnv& env, const std::string& existing,
                                                         const std::string& dir, const std::string& target,
                                                         bool durable);

}  // namespace sitedrop::posix

#endif  // SITEDROP_PLATFORM_ENVPOSIX_H
