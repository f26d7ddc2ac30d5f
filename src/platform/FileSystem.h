// The file operations of DefaultEnv() as free functions, for callers not yet given an env (Env.h holds
// their contract). Thread-safe.
#ifndef SITEDROP_PLATFORM_FILESYSTEM_H
#define SITEDROP_PLATFORM_FILESYSTEM_H

#include <string>

#include "platform/Env.h"

namespace sitedrop {

// DefaultEnv().FileExists(path) and so on.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
bool CreateDir(const std::string& path);
std::string ReadFileBytes(const std::string& path);
bool TryReadFile(const std::string& path, std::string& bytes);

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_FILESYSTEM_H
