#include "Server.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "HttpText.h"
#include "ServerResponse.h"

namespace sitedropserver {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// At most this many 503 answers are in flight at once; beyond it a connection is closed unanswered.
constexpr size_t kMaxRefusals = 64;

std::string RealDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  struct stat info {};
  if (!realpath(path.c_str(), resolved) || stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode))
    throw std::runtime_error("--root: no such directory: " + path);
  std::string real = resolved;
  if (real == "/") throw std::runtime_error("--root: refusing to serve the whole file system");
  return real;
}

// A 503 answer to a connection beyond the limit: written, then the client's request read and dropped
// briefly so the answer is not lost to a reset.
struct TRefusal : std::enable_shared_from_this<TRefusal> {
  tcp::socket Socket;
  asio::steady_timer Timer;
  std::string Text;
  char Scratch[4096];
  std::function<void()> Done;

  TRefusal(tcp::socket socket, const std::string& page, std::function<void()> done)
      : Socket(std::move(socket)), Timer(Socket.get_executor()), Done(std::move(done)) {
    Text = StatusResponse(503, false, 11, false, page, "Retry-After: 1\r\n");
  }
  ~TRefusal() { Done(); }

  void Start() {
    auto self = shared_from_this();
    Timer.expires_after(std::chrono::seconds(2));
    Timer.async_wait([self](const error_code& ec) {
      if (!ec) {
        error_code ignored;
        self->Socket.close(ignored);
      }
    });
    asio::async_write(Socket, asio::buffer(Text), [self](const error_code& ec, size_t) {
      if (ec) return;
      error_code ignored;
      self->Socket.shutdown(tcp::socket::shutdown_send, ignored);
      self->Drop();
    });
  }
  void Drop() {
    auto self = shared_from_this();
    Socket.async_read_some(asio::buffer(Scratch), [self](const error_code& ec, size_t) {
      if (ec) {
        self->Timer.cancel();
        error_code ignored;
        self->Socket.close(ignored);
        return;
      }
      self->Drop();
    });
  }
};

// SIGHUP and SIGUSR1 reopen the access log under its name, as log rotation expects; the wait is armed
// again after each signal until the set is cancelled.
void AwaitReopen(asio::signal_set& signals, TAccessLog& log) {
  signals.async_wait([&signals, &log](const error_code& ec, int) {
    if (ec) return;
    if (!log.Reopen())
      std::fprintf(stderr, "sitedrop-server: cannot reopen the access log; writing on to the old file\n");
    AwaitReopen(signals, log);
  });
}

}  // namespace

TServer::TServer(const TServerOptions& options) : acceptor_(io_) {
  context_.Options = options;
  log_ = std::make_unique<TAccessLog>(options.AccessLog);
  context_.Log = log_.get();
  context_.Pages.Load(options.ErrorPages);
  if (!options.Root.empty()) context_.RealRoot = RealDirectory(options.Root);
  context_.Static.RealRoot = context_.RealRoot;
  context_.Static.UntrustedPrefixes = options.UntrustedPrefixes;
  context_.Static.Charset = options.Charset;
  for (const TMount& mount : options.Mounts) {
    extensions_.push_back(std::make_unique<TExtension>(mount.Library));
    context_.Mounts.emplace_back(mount.Prefix, extensions_.back().get());
  }
  std::stable_sort(context_.Mounts.begin(), context_.Mounts.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  error_code ec;
  tcp::resolver resolver(io_);
  auto endpoints = resolver.resolve(options.ListenHost, std::to_string(options.ListenPort),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) throw std::runtime_error("--listen: cannot resolve " + options.ListenHost);
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + options.ListenHost + ":" + std::to_string(options.ListenPort) +
                             ": " + ec.message());
}

TServer::~TServer() {
  // Connections hold pointers into the context and the extensions: none may be left.
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return connections_.empty(); });
}

void TServer::Run() {
  // Signals are caught before anyone learns the address, so a stop right after the start is orderly.
  asio::signal_set signals(io_, SIGINT, SIGTERM);
  asio::signal_set reopen(io_, SIGHUP, SIGUSR1);
  AwaitReopen(reopen, *log_);
  // The host as given (a name stays a name), with the port the system gave.
  tcp::endpoint local = acceptor_.local_endpoint();
  std::string host = context_.Options.ListenHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::printf("listening on http://%s:%u\n", host.c_str(), static_cast<unsigned>(local.port()));
  std::fflush(stdout);

  signals.async_wait([this, &signals, &reopen](const error_code& ec, int) {
    if (ec) return;
    Stop();
    // Back to the default actions: a second signal ends the process at once.
    error_code ignored;
    signals.clear(ignored);
    // Still caught, no longer waited for, so that the I/O loop can end.
    reopen.cancel(ignored);
  });
  Accept();
  // Returns once the acceptor is closed and the refusals are done.
  io_.run();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return connections_.empty(); });
}

void TServer::Accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      try {
        // A trusted proxy's connections carry many clients: they are not counted per client (their
        // requests are, by the forwarded client), and "" keys no count.
        std::string client = ClientOf(socket);
        if (IsTrusted(client, context_.Options.TrustedProxies)) client.clear();
        bool admitted = false;
        {
          std::lock_guard lock(mutex_);
          const uint32_t perClient = client.empty() ? 0 : context_.Options.MaxConnectionsPerClient;
          const auto found = clients_.find(client);
          const uint32_t open = found != clients_.end() ? found->second : 0;
          admitted = connections_.size() < context_.Options.MaxConnections && (perClient == 0 || open < perClient);
          if (admitted && !client.empty()) ++clients_[client];
        }
        if (admitted)
          StartConnection(std::move(socket), client);
        else
          Refuse(std::move(socket));
      } catch (const std::exception&) {
        // No memory or no I/O object for this connection: it closes; the server goes on with the others.
      }
    }
    Accept();
  });
}

void TServer::Refuse(tcp::socket socket) {
  if (refusals_ >= kMaxRefusals) return;  // closed by the socket's destructor
  ++refusals_;
  auto done = [this] { --refusals_; };
  try {
    const std::string page = context_.Pages.PageFor(503);
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    log_->Write(ec ? std::string("-") : remote.address().to_string(), std::time(nullptr), "", 503, page.size());
    std::make_shared<TRefusal>(std::move(socket), page, done)->Start();
  } catch (const std::bad_alloc&) {
    done();
  }
}

std::string TServer::ClientOf(const tcp::socket& socket) {
  error_code ec;
  asio::ip::address address = socket.remote_endpoint(ec).address();
  if (ec) return "-";
  // An IPv4 client of an IPv6 socket is the same client as over IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

void TServer::Forget(const std::string& client) {
  auto found = clients_.find(client);
  if (found != clients_.end() && --found->second == 0) clients_.erase(found);
}

void TServer::StartConnection(tcp::socket socket, const std::string& client) {
  error_code ignored;
  const bool ipv6 = socket.local_endpoint(ignored).address().is_v6();
  std::shared_ptr<TConnection> connection;
  try {
    connection = std::make_shared<TConnection>(context_, socket);
    std::lock_guard lock(mutex_);
    connections_.insert(connection.get());
  } catch (const std::exception&) {
    // No memory for the connection: the client is answered 503 from here, if that can be had.
    {
      std::lock_guard lock(mutex_);
      Forget(client);
    }
    if (socket.is_open()) Refuse(std::move(socket));
    return;
  }
  try {
    std::thread([this, connection, client]() mutable {
      connection->Serve();
      std::lock_guard lock(mutex_);
      connections_.erase(connection.get());
      Forget(client);
      connection.reset();
      ended_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (the address space or the process's threads are used up): the client is
    // answered 503 from here, and the server goes on with the others.
    {
      std::lock_guard lock(mutex_);
      connections_.erase(connection.get());
      Forget(client);
    }
    tcp::socket refused(io_);
    if (const int descriptor = connection->ReleaseSocket(); descriptor >= 0) {
      refused.assign(ipv6 ? tcp::v6() : tcp::v4(), descriptor, ignored);
      if (refused.is_open()) Refuse(std::move(refused));
    }
  }
}

void TServer::Stop() {
  error_code ignored;
  acceptor_.close(ignored);
  context_.Stopping = true;
  std::lock_guard lock(mutex_);
  for (TConnection* connection : connections_) connection->NotifyStop();
}

}  // namespace sitedropserver
