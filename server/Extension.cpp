#include "Extension.h"

#include <dlfcn.h>

#include <filesystem>

namespace sitedropserver {

TExtension::TExtension(const std::string& path) {
  // An absolute path: dlopen would search the library path for a bare name. Symbolic links stay as given,
  // since an extension looks for its own files (its settings) beside the path it was loaded from.
  std::error_code ec;
  path_ = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec || !std::filesystem::exists(path_, ec)) throw EExtensionLoad("cannot find the extension " + path);
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    throw EExtensionLoad("cannot load " + path_ + ": " + (why ? why : "unknown error"));
  }
  auto getVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle_, "GetExtensionVersion"));
  httpExtensionProc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle_, "HttpExtensionProc"));
  terminateExtension_ = reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(handle_, "TerminateExtension"));
  if (!getVersion || !httpExtensionProc_) {
    dlclose(handle_);
    throw EExtensionLoad(path_ + " exports no GetExtensionVersion and HttpExtensionProc");
  }
  if (!getVersion(&version_)) {
    dlclose(handle_);
    throw EExtensionLoad(path_ + ": GetExtensionVersion failed");
  }
  version_.lpszExtensionDesc[sizeof version_.lpszExtensionDesc - 1] = '\0';
}

TExtension::~TExtension() {
  if (terminateExtension_) terminateExtension_(HSE_TERM_MUST_UNLOAD);
  dlclose(handle_);
}

}  // namespace sitedropserver
