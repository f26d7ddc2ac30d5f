#include "StaticFiles.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "HttpText.h"

namespace sitedropserver {
namespace {

using TKind = TStaticTarget::TKind;

bool Below(const std::string& realRoot, const std::string& path) {
  return path == realRoot || (path.size() > realRoot.size() && path.compare(0, realRoot.size(), realRoot) == 0 &&
                              path[realRoot.size()] == '/');
}

bool HasHiddenSegment(const std::string& path) {
  for (size_t i = 0; i + 1 < path.size(); ++i)
    if (path[i] == '/' && path[i + 1] == '.') return true;
  return false;
}

// The real path of an existing entry below the root; empty when it does not exist or lies outside.
std::string RealBelow(const std::string& realRoot, const std::string& path, TKind& failure) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) {
    failure = TKind::NotFound;
    return {};
  }
  std::string real = resolved;
  if (!Below(realRoot, real)) {
    failure = TKind::Forbidden;
    return {};
  }
  return real;
}

}  // namespace

TStaticTarget ResolveStatic(const std::string& realRoot, const std::string& decodedPath) {
  TStaticTarget target;
  if (decodedPath.empty() || decodedPath.front() != '/' || HasDotDotSegment(decodedPath)) {
    target.Kind = TKind::Forbidden;
    return target;
  }
  if (HasHiddenSegment(decodedPath)) return target;  // NotFound
  TKind failure = TKind::NotFound;
  std::string real = RealBelow(realRoot, realRoot + decodedPath, failure);
  if (real.empty()) {
    target.Kind = failure;
    return target;
  }
  struct stat info {};
  if (stat(real.c_str(), &info) != 0) return target;
  if (S_ISDIR(info.st_mode)) {
    if (decodedPath.back() != '/') {
      target.Kind = TKind::Redirect;
      return target;
    }
    real = RealBelow(realRoot, real + "/index.html", failure);
    if (real.empty()) {
      // A directory without its index is not listed.
      target.Kind = TKind::Forbidden;
      return target;
    }
    if (stat(real.c_str(), &info) != 0) return target;
  }
  if (!S_ISREG(info.st_mode)) {
    target.Kind = TKind::Forbidden;
    return target;
  }
  target.Kind = TKind::File;
  target.Path = real;
  return target;
}

}  // namespace sitedropserver
