// The exchange of one request and its answer, apart from the socket: where a parsed request goes (a
// refusal, a static file, an extension), who the client is, what a static answer is asked for (the
// answer itself is StaticAnswer.h's), the set-up of an extension's call, and the one rule that says
// whether a connection serves another request. Pure functions of their arguments; no socket I/O and no
// file system. Thread-safe.
#ifndef SITEDROP_SERVER_EXCHANGE_H
#define SITEDROP_SERVER_EXCHANGE_H

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AccessLog.h"
#include "BodyStore.h"
#include "ClientAddress.h"
#include "Extension.h"
#include "IsapiBridge.h"
#include "KeepAlive.h"
#include "Options.h"
#include "RequestCheck.h"
#include "ServerResponse.h"
#include "StaticAnswer.h"

namespace sitedropserver {

class TWorkerPool;
class TDescriptorBudget;

// What every connection of a server shares. Read-only while connections run, but for Stopping and what
// the pool, the budget and ForwardedClients guard themselves.
struct TServerContext {
  TServerOptions Options;
  std::string RealRoot;  // the root's real path without a final slash; empty for no static files
  TStaticSite Static;    // RealRoot and the options of static files
  // Mount prefixes and their loaded extensions, the longest prefix first.
  std::vector<std::pair<std::string, const TExtension*>> Mounts;
  TAccessLog* Log = nullptr;
  TErrorPages Pages;
  TWorkerPool* Pool = nullptr;
  TDescriptorBudget* Descriptors = nullptr;
  TBodyFileCalls BodyFiles = TBodyFileCalls::System();  // the body files' calls, counted in Descriptors
  // The requests in progress of each client that a trusted proxy forwards, for the per-client limit;
  // touched from every I/O thread (it locks itself).
  TClientTally ForwardedClients;
  std::atomic<bool> Stopping{false};
};

// The two ends of a connection, taken once when it is accepted. Address is the socket's remote address;
// Client is what the per-client limit of connections counts (an IPv4 client of an IPv6 socket is its IPv4
// address; "-" when it cannot be told; empty for a trusted proxy, whose connections carry many clients and
// are not counted per client). ViaProxy: the remote address is one of trusted, so that each request names
// its own client (ClientOf).
struct TPeer {
  std::string Address, Client, LocalAddress;
  uint16_t Port = 0, LocalPort = 0;
  bool ViaProxy = false;
};
TPeer PeerOf(const boost::asio::ip::tcp::socket& socket, const std::vector<TAddressRange>& trusted);

// The values of the fields of one name joined with ", "; nothing when there is none.
std::optional<std::string> FieldValues(const boost::beast::http::fields& fields, std::string_view name);

// The client a request comes from, as the access log, REMOTE_ADDR and REMOTE_HOST name it and the
// per-client limit of a proxy's requests counts it: through a trusted proxy the one its X-Forwarded-For
// names (ForwardedClient), else the peer's address.
std::string ClientOf(const TPeer& peer, const boost::beast::http::fields& fields,
                     const std::vector<TAddressRange>& trusted);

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

// What AnswerStatic is asked for a routed request's header.
TStaticRequest StaticRequestOf(const TRequestFacts& facts, const boost::beast::http::fields& fields);

// The context of an extension's call for a routed request from client (ClientOf); it points into facts
// and fields, which must outlive the call.
TCallContext CallContextFor(const TServerContext& server, const TRoute& route, const TRequestFacts& facts,
                            const boost::beast::http::request_header<>& fields, const TPeer& peer,
                            const std::string& client);

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_EXCHANGE_H
