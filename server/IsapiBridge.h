// The bridge between one request and an extension: the control block, the server variables, and the
// callbacks through which the extension reads the body and writes its answer. It knows nothing of
// sockets: the body comes from a TBodySource, the answer goes to a TResponseSink.
#ifndef SITEDROP_SERVER_ISAPIBRIDGE_H
#define SITEDROP_SERVER_ISAPIBRIDGE_H

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Extension.h"
#include "KeepAlive.h"
#include "RequestCheck.h"

namespace sitedropserver {

// Where ReadClient takes the request body from, after the held bytes. Used on one thread.
class TBodySource {
 public:
  virtual ~TBodySource() = default;
  // Copies at most size further body bytes to data and sets count; count 0 means the body's end. Returns
  // false when the body cannot be read (the client is too slow or gone, the framing is malformed, the body
  // outgrows the limit); once false, Failed() is true.
  virtual bool Read(char* data, size_t size, size_t& count) = 0;
  // The body bytes not read yet; UINT64_MAX while that is not known (a chunked body before its end).
  virtual uint64_t Unread() const = 0;
  // True once a read has failed.
  virtual bool Failed() const = 0;
};

// Where the answer goes. Used on one thread.
class TResponseSink {
 public:
  virtual ~TResponseSink() = default;
  // Writes every byte of the buffers, in order. Returns false once the client cannot be written to; then
  // every later call answers false. With no buffers, answers whether the client can still be written to.
  virtual bool Write(const std::vector<boost::asio::const_buffer>& buffers) = 0;
};

// What the extension's answer came to, for the caller to finish the response and log it.
struct TExtensionResponse {
  unsigned Status = 0;        // the code of the status text the extension sent; 0 without a header
  uint64_t BodySent = 0;      // body bytes written or, for HEAD, counted
  bool HeaderGiven = false;   // the extension handed over its header
  bool RawWritten = false;    // the extension wrote without a header
  std::string PendingHeader;  // status line and header lines not yet on the wire
  std::optional<uint64_t> Announced;
  bool KeepAlive = false;  // the response is framed so that the connection can serve another request
  std::string LogNote;     // what the extension appended to the request's log entry (HSE_APPEND_LOG_PARAMETER)
};

// The request and the connection as the extension sees them.
struct TCallContext {
  const TRequestFacts* Facts = nullptr;                          // not owned; outlives the call
  const boost::beast::http::request_header<>* Fields = nullptr;  // the request's header; not owned
  std::string Prefix;                                            // the mount prefix the path matched
  std::string RealRoot;                                          // the served root, or empty
  std::string RemoteAddress, LocalAddress;
  uint16_t RemotePort = 0, LocalPort = 0;
  const std::atomic<bool>* Stopping = nullptr;  // the server is stopping: no keep-alive; not owned
  uint64_t DrainLimit = kDrainLimit;  // the connection stays open only when at most this much body is left unread
};

// One call of an extension for one request, on the calling thread. The extension's callbacks (which come
// on the same thread, during Run) are answered from the context, the body source and the sink; none
// throws across the ABI. Not copyable.
class TExtensionCall {
 public:
  // Keeps references to context, body and sink: they must outlive the call.
  TExtensionCall(const TCallContext& context, TBodySource& body, TResponseSink& sink);
  TExtensionCall(const TExtensionCall&) = delete;
  TExtensionCall& operator=(const TExtensionCall&) = delete;

  // Builds the control block with the held bytes (not copied: they must stay put during the call) and
  // totalBytes as the body's length, calls HttpExtensionProc, and returns its HSE_STATUS_ value. Once.
  DWORD Run(const TExtension& extension, std::string& held, uint64_t totalBytes);

  // Sends what the response still owes once the extension has returned: a header it handed over without
  // writing a byte after it. Every byte of an extension's answer leaves through the sink.
  void Finish();

  // What the extension answered; complete once Run has returned.
  const TExtensionResponse& Response() const { return response_; }
  // The status for the log: the code the extension sent, else the control block's dwHttpStatusCode.
  unsigned LoggedStatus() const;

  // The callbacks' work, public for the ABI's plain functions. Each answers false (nothing) outside Run.
  bool ReadClient(void* buffer, uint32_t& size);
  bool WriteClient(const void* data, uint32_t size);
  bool SendResponseHeader(const char* statusText, const char* headerBlock);
  // HSE_APPEND_LOG_PARAMETER: text joins the response's LogNote (TAccessLog::AppendNote).
  bool AppendLog(std::string_view text);
  // The value of a server variable, or nothing when the name is unknown.
  std::optional<std::string> ServerVariable(const std::string& name) const;

 private:
  const TCallContext& context_;
  TBodySource& body_;
  TResponseSink& sink_;
  TExtensionResponse response_;
  EXTENSION_CONTROL_BLOCK ecb_{};
  bool running_ = false;  // the callbacks answer only while the extension runs
};

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_ISAPIBRIDGE_H
