#include "web/WebApplication.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "platform/Exceptions.h"
#include "platform/Text.h"
#include "web/ISAPIRequest.h"

namespace sitedrop {

const char* const kTooManyConnections =
    "Nombre maximum de connexions simultan\xE9"
    "es d\xE9pass\xE9. Veuillez r\xE9"
    "essayer plus tard";

namespace {

constexpr BOOL kTrueAllBits = static_cast<BOOL>(~0u);
// Version 2.0 on every system: the Windows SDK's HSE_VERSION_MAJOR names a later version than this
// extension reports.
constexpr DWORD kVersion20 = static_cast<DWORD>(2) << 16;

}  // namespace

class TISAPIApplication::TModuleLease {
 public:
  TModuleLease(TISAPIApplication& application, TWebModule& module) : application_(application), module_(module) {}
  ~TModuleLease() { application_.PutBack(module_); }
  TModuleLease(const TModuleLease&) = delete;
  TModuleLease& operator=(const TModuleLease&) = delete;

  TWebModule& Module() const { return module_; }

 private:
  TISAPIApplication& application_;
  TWebModule& module_;
};

TISAPIApplication::TISAPIApplication() {
  // Room for every instance there can be, so that putting one back never allocates and so never fails.
  modules_.reserve(kMaxActiveModules);
  idle_.reserve(kMaxActiveModules);
}

TISAPIApplication::~TISAPIApplication() = default;

bool TISAPIApplication::RecordModuleClass(TWebModuleFactory factory) {
  std::lock_guard<std::mutex> guard(lock_);
  if (factory_ || !factory) return false;
  factory_ = std::move(factory);
  return true;
}

int TISAPIApplication::ActiveCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

int TISAPIApplication::IdleCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(idle_.size());
}

TWebModule& TISAPIApplication::TakeModule() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (active_ >= kMaxActiveModules) throw Exception(kTooManyConnections);
    if (!factory_) throw Exception("No web module class is recorded");
    ++active_;
    if (!idle_.empty()) {
      TWebModule* module = idle_.back();
      idle_.pop_back();
      return *module;
    }
  }
  // A new instance is made outside the lock; its place among the active ones is already held. The factory
  // is never replaced once recorded, so reading it here is safe.
  std::unique_ptr<TWebModule> module;
  try {
    module = factory_();
    if (!module) throw Exception("No web module instance was made");
  } catch (...) {
    std::lock_guard<std::mutex> guard(lock_);
    --active_;
    throw;
  }
  std::lock_guard<std::mutex> guard(lock_);
  modules_.push_back(std::move(module));  // within the reserved room: active_ never exceeds it
  return *modules_.back();
}

void TISAPIApplication::PutBack(TWebModule& module) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  idle_.push_back(&module);
  --active_;
}

void TISAPIApplication::HandleRequest(EXTENSION_CONTROL_BLOCK& ecb) {
  TISAPIRequest request(ecb);
  TISAPIResponse response(request);
  TModuleLease lease(*this, TakeModule());
  if (lease.Module().DispatchAction(request, response) && !response.Sent()) response.SendResponse();
}

DWORD TISAPIApplication::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) noexcept {
  if (!ecb) return HSE_STATUS_ERROR;
  // The instance is back in the pool before the error response goes out: a failed request holds no place.
  try {
    try {
      HandleRequest(*ecb);
      return HSE_STATUS_SUCCESS;
    } catch (const Exception& e) {
      SendErrorResponse(*ecb, e.ClassName(), e.Message());
    } catch (const std::bad_alloc&) {
      const EOutOfMemory failure;
      SendErrorResponse(*ecb, failure.ClassName(), failure.Message());
    } catch (const std::exception& e) {
      SendErrorResponse(*ecb, "Exception", e.what());
    } catch (...) {
      SendErrorResponse(*ecb, "Exception", "");
    }
  } catch (...) {
    // Even the error response failed (memory): the return code is all that is left to tell.
  }
  return HSE_STATUS_ERROR;
}

BOOL TISAPIApplication::GetExtensionVersion(HSE_VERSION_INFO* version) noexcept {
  if (!version) return FALSE;
  version->dwExtensionVersion = kVersion20;
  const size_t n = std::min(title_.size(), sizeof(version->lpszExtensionDesc) - 1);
  std::memcpy(version->lpszExtensionDesc, title_.data(), n);
  version->lpszExtensionDesc[n] = '\0';
  return kTrueAllBits;
}

BOOL TISAPIApplication::TerminateExtension(DWORD /*flags*/) noexcept { return kTrueAllBits; }

TISAPIApplication& Application() {
  static TISAPIApplication application;
  return application;
}

std::string ErrorStatusText(const std::string& message) {
  std::string status = "500 " + message;
  for (size_t i = 4; i < status.size(); ++i) {
    const auto b = static_cast<unsigned char>(status[i]);
    if (b < 32 || b == 127) status[i] = ' ';
  }
  return status;
}

std::string ErrorResponseBody(const std::string& className, const std::string& message) {
  return "<html><title>Internal Server Error 500</title>\r\n"
         "<h1>Erreur serveur interne 500</h1><hr>\r\n"
         "Exception : " +
         HtmlEscape(className) + "<br>\r\nMessage : " + HtmlEscape(message) + "<br></html>\r\n";
}

void SendErrorResponse(EXTENSION_CONTROL_BLOCK& ecb, const std::string& className, const std::string& message) {
  const std::string body = ErrorResponseBody(className, message);
  const std::string headers =
      "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent:\r\n\r\n";
  ecb.dwHttpStatusCode = 500;
  SendResponseHeader(ecb, ErrorStatusText(message), headers);
  WriteClientBytes(ecb, body);
}

}  // namespace sitedrop
