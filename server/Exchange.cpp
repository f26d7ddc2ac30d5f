/*
 * Decides what happens to a parsed request without touching the socket's data. PeerOf runs once
 * per connection, and its result tells ClientOf whether to believe the forwarding header.
 * RouteRequest fills the facts that StaticRequestOf or CallContextFor then turns into the input of
 * the chosen answer. KeepAlive judges the finished exchange.
 */
#include "Exchange.h"

#include "HttpText.h"

namespace sitedropserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TPeer PeerOf(const tcp::socket& socket, const std::vector<TAddressRange>& trusted) {
  TPeer peer;
  peer.Client = "-";
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (!ec) {
    peer.Address = remote.address().to_string();
    peer.Port = remote.port();
    asio::ip::address address = remote.address();
    // An IPv4 client of an IPv6 socket is the same client as over IPv4.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    peer.Client = address.to_string();
    // Trust is judged on the unmapped address, so an IPv4 range also matches a proxy that arrives
    // over an IPv6 socket. Address itself keeps the socket's own spelling.
    peer.ViaProxy = IsTrusted(peer.Client, trusted);
    if (peer.ViaProxy) peer.Client.clear();
  }
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec) {
    peer.LocalAddress = local.address().to_string();
    peer.LocalPort = local.port();
  }
  return peer;
}

TRoute RouteRequest(const TServerContext& server, const TRequestParser& parser, TRequestFacts& facts) {
  TRoute route;
  if (unsigned refusal = CheckRequest(parser, facts)) {
    route.Status = refusal;
    route.Malformed = true;
    return route;
  }
  // This comes before the mounts, so extensions do not get such paths either.
  if (HasDotDotSegment(facts.Path)) {
    route.Status = 403;
    return route;
  }
  for (const auto& [prefix, extension] : server.Mounts) {
    const std::string& path = facts.Path;
    // The slash check keeps the match on whole segments: the prefix /app takes /app and /app/x,
    // but not /apple. An empty prefix takes every path. The first match wins, which is the most
    // specific one because the longest prefixes come first.
    if (prefix.empty() || path == prefix ||
        (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/')) {
      route.Kind = TRoute::TKind::Extension;
      route.Prefix = prefix;
      route.Extension = extension;
      return route;
    }
  }
  route.Kind = TRoute::TKind::Static;
  return route;
}

// One failed condition closes the connection. An unread body within DrainLimit can still be read
// away; a longer one would leave its bytes where the next request's header is expected.
bool KeepAlive(const TRequestFacts& facts, bool stopping, const TKeepAliveFacts& answer) {
  return facts.KeepAlive && !stopping && !answer.Refusal && !answer.BodyFailed &&
         answer.UnreadBody <= answer.DrainLimit && answer.Framed && !answer.ClosesItself && answer.Complete &&
         !answer.Broken;
}

std::optional<std::string> FieldValues(const http::fields& fields, std::string_view name) {
  std::optional<std::string> joined;
  for (auto [field, end] = fields.equal_range(name); field != end; ++field) {
    // The text is created at the first field, so a field present with an empty value gives an
    // empty text, while an absent field gives nothing.
    if (joined)
      *joined += ", ";
    else
      joined.emplace();
    *joined += std::string(field->value());
  }
  return joined;
}

std::string ClientOf(const TPeer& peer, const http::fields& fields, const std::vector<TAddressRange>& trusted) {
  if (!peer.ViaProxy) return peer.Address;
  return ForwardedClient(peer.Address, FieldValues(fields, "X-Forwarded-For").value_or(""), trusted);
}

TStaticRequest StaticRequestOf(const TRequestFacts& facts, const http::fields& fields) {
  TStaticRequest request;
  request.Method = facts.Method;
  request.Path = facts.Path;
  request.RawPath = facts.RawPath;
  request.Query = facts.Query;
  request.Range = FieldValues(fields, "Range");
  request.IfRange = FieldValues(fields, "If-Range");
  request.IfNoneMatch = FieldValues(fields, "If-None-Match");
  request.IfModifiedSince = FieldValues(fields, "If-Modified-Since");
  return request;
}

TCallContext CallContextFor(const TServerContext& server, const TRoute& route, const TRequestFacts& facts,
                            const http::request_header<>& fields, const TPeer& peer, const std::string& client) {
  TCallContext context;
  context.Facts = &facts;
  context.Fields = &fields;
  context.Prefix = route.Prefix;
  context.RealRoot = server.RealRoot;
  context.RemoteAddress = client;
  // The port stays that of the socket's remote end, even when client names a forwarded address.
  context.RemotePort = peer.Port;
  context.LocalAddress = peer.LocalAddress;
  context.LocalPort = peer.LocalPort;
  context.Stopping = &server.Stopping;
  return context;
}

}  // namespace sitedropserver
