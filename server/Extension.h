// A loaded ISAPI extension library.
#ifndef SITEDROP_SERVER_EXTENSION_H
#define SITEDROP_SERVER_EXTENSION_H

#include <stdexcept>
#include <string>

#include "isapi.h"

namespace sitedropserver {

// A library that cannot be loaded or refuses to start; what() says why.
class EExtensionLoad : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads the library with dlopen, finds its exports and calls GetExtensionVersion once. The destructor
// calls TerminateExtension(HSE_TERM_MUST_UNLOAD) and unloads the library: destroy it only once no request
// runs in it. HttpExtensionProc may be called from any number of threads at once. Not copyable.
class TExtension {
 public:
  // Throws EExtensionLoad when the file cannot be loaded, lacks GetExtensionVersion or HttpExtensionProc,
  // or GetExtensionVersion answers FALSE.
  explicit TExtension(const std::string& path);
  ~TExtension();
  TExtension(const TExtension&) = delete;
  TExtension& operator=(const TExtension&) = delete;

  const std::string& Path() const { return path_; }
  const HSE_VERSION_INFO& Version() const { return version_; }

  // Hands one request to the extension; returns its HSE_STATUS_ value.
  DWORD Call(EXTENSION_CONTROL_BLOCK& ecb) const { return httpExtensionProc_(&ecb); }

 private:
  std::string path_;
  void* handle_ = nullptr;
  PFN_HTTPEXTENSIONPROC httpExtensionProc_ = nullptr;
  PFN_TERMINATEEXTENSION terminateExtension_ = nullptr;
  HSE_VERSION_INFO version_{};
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_EXTENSION_H
