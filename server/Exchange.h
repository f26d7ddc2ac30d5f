// The exchange of one request and its answer, apart from the socket: where a parsed request goes (a
// refusal, a static file, an extension), the static answer, the set-up of an extension's call, and the
// one rule that says whether a connection serves another request. Pure functions of their arguments but
// for AnswerStatic, which looks at the file system; no socket I/O. Thread-safe.
#ifndef SITEDROP_SERVER_EXCHANGE_H
#define SITEDROP_SERVER_EXCHANGE_H

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AccessLog.h"
#include "BodyStore.h"
#include "Extension.h"
#include "IsapiBridge.h"
#include "KeepAlive.h"
#include "Options.h"
#include "RequestCheck.h"
#include "ServerResponse.h"
#include "StaticFiles.h"

namespace sitedropserver {

class TWorkerPool;
class TDescriptorBudget;

// What every connection of a server shares. Read-only while connections run, but for Stopping and what
// the pool and the budget guard themselves.
struct TServerContext {
  TServerOptions Options;
  std::string RealRoot;  // the root's real path without a final slash; empty for no static files
  // Mount prefixes and their loaded extensions, the longest prefix first.
  std::vector<std::pair<std::string, const TExtension*>> Mounts;
  TAccessLog* Log = nullptr;
  TErrorPages Pages;
  TWorkerPool* Pool = nullptr;
  TDescriptorBudget* Descriptors = nullptr;
  TBodyFileCalls BodyFiles = TBodyFileCalls::System();  // the body files' calls, counted in Descriptors
  std::atomic<bool> Stopping{false};
};

// The two ends of a connection, taken once when it is accepted. Address is what the access log shows and
// REMOTE_ADDR gives; Client is what the per-client limit counts (an IPv4 client of an IPv6 socket is its
// IPv4 address; "-" when it cannot be told).
struct TPeer {
  std::string Address, Client, LocalAddress;
  uint16_t Port = 0, LocalPort = 0;
};
TPeer PeerOf(const boost::asio::ip::tcp::socket& socket);

// Where a request whose header passed CheckRequest goes.
struct TRoute {
  enum class TKind { Refuse, Static, Extension };
  TKind Kind = TKind::Refuse;
  unsigned Status = 0;     // for Refuse
  bool Malformed = false;  // for Refuse: the header failed its checks, and the connection closes
  std::string Prefix;      // for Extension: the mount prefix the path matched
  const TExtension* Extension = nullptr;
};

// Checks the header (CheckRequest, filling facts) and routes it: a refusal (the check's status, 403 for a
// ".." segment), the longest mount prefix that takes the path, else the static files.
TRoute RouteRequest(const TServerContext& server, const TRequestParser& parser, TRequestFacts& facts);

// Whether the request comes with a body (chunked, or a Content-Length above 0).
inline bool HasBody(const TRequestFacts& facts) { return facts.Chunked || facts.ContentLength > 0; }

// The static answer to a request: a status the server answers with its page (404, 403, 405, 301), with
// extra header lines, or 200 with the open file and the header lines that describe it.
struct TStaticAnswer {
  unsigned Status = 200;
  std::string ExtraHeaders;         // complete lines, for a status other than 200
  std::optional<TStaticFile> File;  // for 200
  std::string FileHeaders;          // for 200: Content-Type, Content-Length, Last-Modified, each with CR LF
};
TStaticAnswer AnswerStatic(const TServerContext& server, const TRequestFacts& facts, boost::beast::http::verb method);

// The context of an extension's call for a routed request; it points into facts and fields, which must
// outlive the call.
TCallContext CallContextFor(const TServerContext& server, const TRoute& route, const TRequestFacts& facts,
                            const boost::beast::http::request_header<>& fields, const TPeer& peer);

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_EXCHANGE_H
