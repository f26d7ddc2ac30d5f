// What the Windows env and its staged files share; not a contract of the platform layer (Env.h is). Used
// only by EnvWindows.cpp and StagedFileWindows.cpp.
#ifndef SITEDROP_PLATFORM_ENVWINDOWS_H
#define SITEDROP_PLATFORM_ENVWINDOWS_H

#include <windows.h>

#include <memory>
#include <string>

#include "platform/Env.h"
#include "platform/EnvCallFilter.h"

namespace sitedrop::windows {

// What a staged file asks of the env that made it. The env outlives its staged files.
class TStagingEnv {
 public:
  // True when the filter fails this call; GetLastError then answers its error.
  virtual bool Fails(TEnvCall call) = 0;
  // A file was placed in dir (wide): asks for the sweep of its stale temporary files. Only then, not when
  // the file is staged: a sweep holds the directory open while it runs, and an upload refused meanwhile
  // could not remove the directory it made.
  virtual void Placed(const std::wstring& dir) = 0;

 protected:
  ~TStagingEnv() = default;
};

// Whether the wide path names an existing directory.
bool IsDirectory(const std::wstring& path);

// The empty file to be placed at target in dir (both wide); shownTarget is the target as failure messages
// name it; keeps tells whether the system would keep the target's name. See TEnv::NewStagedFile.
std::unique_ptr<TStagedFile::TImpl> NewWindowsStagedFile(TStagingEnv& env, std::wstring dir, std::wstring target,
                                                         std::string shownTarget, bool keeps, bool durable);
// The complete file at existing (wide form), placed by its name; see TEnv::AdoptStagedFile.
std::unique_ptr<TStagedFile::TImpl> AdoptWindowsStagedFile(TStagingEnv& env, std::wstring existing, std::wstring target,
                                                           std::string shownTarget, bool keeps, bool durable);

}  // namespace sitedrop::windows

#endif  // SITEDROP_PLATFORM_ENVWINDOWS_H
