#include "platform/Env.h"

#include <atomic>
#include <random>

#include "platform/Exceptions.h"
#include "platform/StaleFiles.h"

namespace sitedrop {

// Random, with a per-process counter mixed in so that two threads never draw the same name.
std::string TStagedFile::TemporaryName() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const uint64_t value = random() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  return TemporaryNameOf(ThisHostName(), ThisProcessId(), value);
}

std::string TEnv::ReadFileBytes(const std::string& path, TFileInfo* info) {
  std::string bytes;
  if (!TryReadFile(path, bytes, info)) throw EFOpenError(messages::CannotOpenFile(SystemPath(path)));
  return bytes;
}

}  // namespace sitedrop
