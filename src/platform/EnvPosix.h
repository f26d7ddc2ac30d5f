// What the POSIX env and its staged files share; not a contract of the platform layer (Env.h is). Used
// only by EnvPosix.cpp and StagedFilePosix.cpp.
#ifndef SITEDROP_PLATFORM_ENVPOSIX_H
#define SITEDROP_PLATFORM_ENVPOSIX_H

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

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

// Keeps the dirty pages of a file being written bounded, so that its final flush is short: every
// kWritebackRange bytes the new range is handed to writeback and the range before it is waited for, so
// that at most two such ranges are dirty when the file is flushed at the end. Only a hint: a failure here
// shows when the bytes are flushed. Belongs to one file.
class TWriteback {
 public:
  static constexpr uint64_t kWritebackRange = 8u << 20;

  // Starts counting at offset (the file's size when writing begins).
  void Restart(uint64_t offset) { from_ = wait_ = offset; }
  // Tells that the file fd now holds written bytes; hands a range to writeback when one is full.
  void Written(int fd, uint64_t written);

 private:
  uint64_t from_ = 0;  // start of the range not yet handed to writeback
  uint64_t wait_ = 0;  // start of the range handed to writeback and not yet waited for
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
