/*
 * Answers with a process-wide override while one is set, otherwise with the system's path. A mutex
 * guards the override; setting an empty path removes it.
 */
#include "platform/ModulePath.h"

#include <mutex>

namespace sitedrop {

namespace {
std::mutex overrideLock;
std::string& OverridePath() {
  static std::string path;
  return path;
}
}  // namespace

std::string ModuleFileName() {
  {
    std::lock_guard<std::mutex> guard(overrideLock);
    if (!OverridePath().empty()) return OverridePath();
  }
  return SystemModuleFileName();
}

void SetModuleFileNameOverride(const std::string& path) {
  std::lock_guard<std::mutex> guard(overrideLock);
  OverridePath() = path;
}

}  // namespace sitedrop
