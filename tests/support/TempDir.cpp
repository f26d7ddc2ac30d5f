/*
 * Gives each test a directory of its own and the small file helpers the tests share. TTempDir
 * creates the directory and removes it on destruction; the other functions take plain paths,
 * usually built with its operator/. Removal is retried, here and in RemoveAll, but only RemoveAll
 * reports that it gave up.
 */
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace sitedrop::testing {

TTempDir::TTempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    const auto candidate = base / ("sitedrop-test-" + std::to_string(random()) + std::to_string(random()));
    std::error_code error;
    // This is true only when the directory was newly made, so one that already exists is never
    // adopted and another name is drawn.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.generic_string() + "/";
      return;
    }
  }
}

TTempDir::~TTempDir() {
  std::error_code error;
  // Restore permissions a test may have taken away, so that removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // This runs before the iterator advances into the entry, so a directory the test had locked
    // can be entered.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
  }
  // A destructor must not throw, so after 100 tries 20 ms apart the directory is left behind
  // silently.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::remove_all(path_, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void RemoveAll(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) return;
    if (attempt == 100) throw std::filesystem::filesystem_error("cannot remove", path, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Win(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // ASSERT_TRUE returns from this function alone: the write is skipped, but the calling test goes
  // on.
  ASSERT_TRUE(out) << "cannot write " << path;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ListDir(const std::string& path) {
  std::vector<std::string> names;
  // With an error code, a directory that cannot be opened gives no entries, so a missing one lists
  // as "" just like an empty one.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : " ") + name;
  return list;
}

void WriteSiteFiles(const TTempDir& dir) {
  WriteFile(dir / "ok.html", "OK[%TARGET%]");
  WriteFile(dir / "error.html", "ERR[%ERROR%]");
  std::filesystem::create_directory(dir / "store");
}

}  // namespace sitedrop::testing
