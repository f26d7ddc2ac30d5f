// A temporary directory per test, removed with everything in it when the test ends.
#ifndef SITEDROP_TESTS_SUPPORT_TEMPDIR_H
#define SITEDROP_TESTS_SUPPORT_TEMPDIR_H

#include <filesystem>
#include <string>

namespace sitedrop::testing {

// Removes path and everything below it. A directory the system refuses to remove is tried again for up to
// 2 s: on Windows the library's sweep of stale temporary files holds a directory open while it reads it.
// Throws std::filesystem::filesystem_error when it still cannot.
void RemoveAll(const std::filesystem::path& path);

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // The directory's path, ending with a slash.
  const std::string& Path() const { return path_; }
  // Path() + relative.
  std::string operator/(const std::string& relative) const { return path_ + relative; }

 private:
  std::string path_;
};

// The path in the system's own form, as the settings deliver paths: every slash a backslash.
std::string Win(std::string path);
// Writes bytes to path (creating or truncating it).
void WriteFile(const std::string& path, const std::string& bytes);
// The bytes of path; fails the test when it cannot be read.
std::string ReadFile(const std::string& path);
// The names in directory path, sorted.
std::string ListDir(const std::string& path);
// The site files the upload tests share: in dir the templates ok.html ("OK[%TARGET%]") and error.html
// ("ERR[%ERROR%]"), and the empty directory store/ for the uploads.
void WriteSiteFiles(const TTempDir& dir);

}  // namespace sitedrop::testing

#endif  // SITEDROP_TESTS_SUPPORT_TEMPDIR_H
