// The library's entry: its main block, run once when the library is loaded, and the three exports through
// which a server drives it.
#include <chrono>

#include "host/WebModule1Form.h"
#include "isapi/isapi.h"
#include "platform/Env.h"
#include "web/WebApplication.h"

#if defined(_WIN32)
// Windows exports through the module definition file.
#define SITEDROP_EXPORT
#else
#define SITEDROP_EXPORT __attribute__((visibility("default")))
#endif

namespace sitedrop {
namespace {

// The main block: the application's initialisation step, the module class, the start. It runs while the
// library is loaded, before the server can call an export. A failure here must not take the server down
// with it: it is swallowed, and requests are then refused through the error response.
struct TLibraryMain {
  TLibraryMain() noexcept {
    try {
      TISAPIApplication& application = Application();
      application.Initialize();
      application.RecordModuleClass(&CreateWebModule1);
      application.Run();
    } catch (...) {
    }
  }
};

const TLibraryMain libraryMain;

}  // namespace
}  // namespace sitedrop

// Every export catches everything: no C++ exception may reach the server.
extern "C" {

SITEDROP_EXPORT BOOL SITEDROP_ISAPI_CALL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  try {
    return sitedrop::Application().GetExtensionVersion(pVer);
  } catch (...) {
    return FALSE;
  }
}

SITEDROP_EXPORT DWORD SITEDROP_ISAPI_CALL HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  try {
    return sitedrop::Application().HttpExtensionProc(pECB);
  } catch (...) {
    return HSE_STATUS_ERROR;
  }
}

SITEDROP_EXPORT BOOL SITEDROP_ISAPI_CALL TerminateExtension(DWORD dwFlags) {
  try {
    // A sweep of stale temporary files still under way ends first: no thread of the library outlives it.
    sitedrop::DefaultEnv().WaitIdle(std::chrono::seconds(2));
    return sitedrop::Application().TerminateExtension(dwFlags);
  } catch (...) {
    return static_cast<BOOL>(~0u);
  }
}

}  // extern "C"
