// The web application of an ISAPI extension: its module instances, the handling of one request around
// the module's dispatch, and the framework's error response.
#ifndef SITEDROP_WEB_WEBAPPLICATION_H
#define SITEDROP_WEB_WEBAPPLICATION_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "isapi/isapi.h"
#include "platform/Object.h"
#include "web/WebModule.h"

namespace sitedrop {

// The most module instances active at once.
inline constexpr int kMaxActiveModules = 32;

// The failure message of a request beyond the limit (Latin-1): "Nombre maximum de connexions simultanées
// dépassé. Veuillez réessayer plus tard".
extern const char* const kTooManyConnections;

// Makes a new module instance from its class's stored form. Throws what creating it throws.
using TWebModuleFactory = std::function<std::unique_ptr<TWebModule>()>;

// The application object of a loaded extension: one module class, a pool of its instances kept for reuse
// and handed out to at most kMaxActiveModules requests at once.
//
// Thread-safety: RecordModuleClass and the other set-up calls belong to the library's start-up, before any
// request. HttpExtensionProc may then run on any number of threads at once; the pool is guarded by one
// lock that is held only while an instance is taken or put back. Destroying the application destroys every
// instance it made, idle or active; no request may still run then. Not copyable.
class TISAPIApplication : public TObject {
 public:
  TISAPIApplication();
  ~TISAPIApplication() override;

  // The deferred initialisation hook of the class library, run when one is installed. None is, so this
  // has no effect.
  void Initialize() {}
  // Records the module class through the factory that makes its instances; creates no instance. The
  // application accepts one module class: returns false, recording nothing, when one is recorded already.
  bool RecordModuleClass(TWebModuleFactory factory);
  // Starts the application. Application-wide failure events are ignored, so requests see no effect.
  void Run() {}

  // The application's title; empty.
  const std::string& Title() const { return title_; }

  // Version 2.0 and the title (cut to fit) into version. Returns TRUE with all bits set, or FALSE when
  // the record cannot be filled. Never throws.
  BOOL GetExtensionVersion(HSE_VERSION_INFO* version) noexcept;

  // Serves one request on the server's control block: a request and a response object, a module instance
  // (refused with the limit's failure while kMaxActiveModules are active), the module's dispatch, and the
  // response sent unless the action sent it. The instance is put back also when a failure ends the request.
  // Returns HSE_STATUS_SUCCESS, or HSE_STATUS_ERROR after a failure, which is answered by the error response
  // (SendErrorResponse) with the failure's class name and message. A std::bad_alloc counts as EOutOfMemory;
  // another std::exception as the class "Exception" with its what() text; anything else as the class
  // "Exception" with an empty message. Never throws.
  DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) noexcept;

  // Nothing is done and the flags are not looked at. Returns TRUE with all bits set. Never throws.
  BOOL TerminateExtension(DWORD flags) noexcept;

  // The instances that serve a request now, and those kept idle. Thread-safe.
  int ActiveCount() const;
  int IdleCount() const;

 private:
  // Puts a taken instance back among the idle ones when it goes out of scope.
  class TModuleLease;

  // Takes an idle instance or makes a new one. Throws Exception(kTooManyConnections) while the limit is
  // reached, and what the factory throws.
  TWebModule& TakeModule();
  // Never throws: the idle list has room for every instance there can be.
  void PutBack(TWebModule& module) noexcept;
  void HandleRequest(EXTENSION_CONTROL_BLOCK& ecb);

  const std::string title_;
  TWebModuleFactory factory_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TWebModule>> modules_;  // every instance made, idle or active
  std::vector<TWebModule*> idle_;
  int active_ = 0;
};

// The one application object of the loaded library, made on first use (the library's start-up) and
// destroyed, with every module instance, when the library is unloaded. Thread-safe.
TISAPIApplication& Application();

// The status text of the error response: "500 " and the message with every control byte (0 to 31, 127)
// as a space, so that the message cannot break the response header.
std::string ErrorStatusText(const std::string& message);

// The body of the error response, the class name and the message HTML-escaped (& < > " '):
// "<html><title>Internal Server Error 500</title>" CR LF "<h1>Erreur serveur interne 500</h1><hr>" CR LF
// "Exception : <class><br>" CR LF "Message : <message><br></html>" CR LF.
std::string ErrorResponseBody(const std::string& className, const std::string& message);

// The error response: dwHttpStatusCode 500, then one HSE_REQ_SEND_RESPONSE_HEADER with ErrorStatusText and
// "Content-Type: text/html" CR LF "Content-Length: <body bytes>" CR LF "Content:" CR LF CR LF, then the body
// in one synchronous WriteClient. Throws only allocation failures.
void SendErrorResponse(EXTENSION_CONTROL_BLOCK& ecb, const std::string& className, const std::string& message);

}  // namespace sitedrop

#endif  // SITEDROP_WEB_WEBAPPLICATION_H
