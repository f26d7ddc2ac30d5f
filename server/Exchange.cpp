#include "Exchange.h"

#include "HttpText.h"

namespace sitedropserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TPeer PeerOf(const tcp::socket& socket) {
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
  if (HasDotDotSegment(facts.Path)) {
    route.Status = 403;
    return route;
  }
  for (const auto& [prefix, extension] : server.Mounts) {
    const std::string& path = facts.Path;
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

bool KeepAlive(const TRequestFacts& facts, bool stopping, const TKeepAliveFacts& answer) {
  return facts.KeepAlive && !stopping && !answer.Refusal && !answer.BodyFailed &&
         answer.UnreadBody <= answer.DrainLimit && answer.Framed && !answer.ClosesItself && answer.Complete &&
         !answer.Broken;
}

TStaticAnswer AnswerStatic(const TServerContext& server, const TRequestFacts& facts, http::verb method) {
  TStaticAnswer answer;
  if (server.RealRoot.empty()) {
    answer.Status = 404;
    return answer;
  }
  if (method != http::verb::get && method != http::verb::head) {
    answer.Status = 405;
    answer.ExtraHeaders = "Allow: GET, HEAD\r\n";
    return answer;
  }
  TStaticTarget target = ResolveStatic(server.RealRoot, facts.Path);
  switch (target.Kind) {
    case TStaticTarget::TKind::NotFound: answer.Status = 404; return answer;
    case TStaticTarget::TKind::Forbidden: answer.Status = 403; return answer;
    case TStaticTarget::TKind::Redirect: {
      // A path beginning "//" would be read by the client as another host's address.
      std::string_view path = facts.RawPath;
      while (path.size() > 1 && path[1] == '/') path.remove_prefix(1);
      answer.Status = 301;
      answer.ExtraHeaders =
          "Location: " + std::string(path) + "/" + (facts.Query.empty() ? "" : "?" + facts.Query) + "\r\n";
      return answer;
    }
    case TStaticTarget::TKind::File: break;
  }
  answer.File = TStaticFile::Open(target.Path);
  if (!answer.File) {
    answer.Status = 403;
    return answer;
  }
  answer.FileHeaders = "Content-Type: " + std::string(ContentTypeFor(target.Path)) +
                       "\r\nContent-Length: " + std::to_string(answer.File->Size()) +
                       "\r\nLast-Modified: " + HttpDate(answer.File->Modified()) + "\r\n";
  return answer;
}

TCallContext CallContextFor(const TServerContext& server, const TRoute& route, const TRequestFacts& facts,
                            const http::request_header<>& fields, const TPeer& peer) {
  TCallContext context;
  context.Facts = &facts;
  context.Fields = &fields;
  context.Prefix = route.Prefix;
  context.RealRoot = server.RealRoot;
  context.RemoteAddress = peer.Address;
  context.RemotePort = peer.Port;
  context.LocalAddress = peer.LocalAddress;
  context.LocalPort = peer.LocalPort;
  context.Stopping = &server.Stopping;
  return context;
}

}  // namespace sitedropserver
