#include "Server.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <functional>

#include "HttpText.h"
#include "Notify.h"
#include "OpenFiles.h"
#include "ServerResponse.h"
#include "Session.h"

namespace sitedropserver {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// At most this many 503 answers are in flight at once; beyond it a connection is closed unanswered.
constexpr size_t kMaxRefusals = 64;
// How long accepting pauses after an accept that failed for want of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections go to as many I/O threads as hold this many each, so that a thread finds work waiting more
// often than it sleeps: a thread with one or two keep-alive connections sleeps and is woken again for
// nearly every request, which cost more than a small request itself (measured with 32 keep-alive clients
// on 15 threads: 0.56 sleeps per request spread evenly, 0.21 at 3 per thread, 0.02 at 4, for 1 KiB GETs
// at 1.5 x the rate). Beyond that every thread takes its share.
constexpr size_t kConnectionsPerThread = 4;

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
    NotifyReloading();
    if (!log.Reopen())
      std::fprintf(stderr, "sitedrop-server: cannot reopen the access log; writing on to the old file\n");
    NotifyReady();
    AwaitReopen(signals, log);
  });
}

// The body files' calls, each file's descriptor counted against the budget.
TBodyFileCalls CountedBodyFiles(TDescriptorBudget& budget) {
  TBodyFileCalls calls = TBodyFileCalls::System();
  calls.OpenTemporary = [&budget, open = calls.OpenTemporary](const std::string& dir) {
    if (!budget.TakeFile()) {
      errno = EMFILE;
      return -1;
    }
    const int fd = open(dir);
    if (fd < 0) budget.Give();
    return fd;
  };
  return calls;
}

// Extension calls that may run at once while none of them has run for kSlowCall: a quarter of the cores,
// at least 2. Measured on 15 cores with 1 KiB uploads from 32 clients (wrk, 4 s, new names in one
// directory, three rounds), `Durable=no`: 4 at once stored 31,537 to 33,133 uploads/s at 134 to 139 us of
// CPU each; 2 stored 19,711 to 21,502, 6 30,856 to 32,869 at 158 to 172 us, 8 28,151 to 30,725 at 197 to
// 215 us, and all 32 at once 24,742 to 28,465 at 201 to 236 us: more calls contend for the directory's
// lock and the processors without storing more. A durable site's calls wait for the disk for milliseconds,
// each one past kSlowCall lets the next one go, and the 32 workers still fill: 6,677 to 7,013 uploads/s
// with 4, 6,366 to 7,485 with all 32 at once. But under the benchmark's load a durable site starts
// calls faster than 4 places free up every kSlowCall, and it stored a third fewer (8,805 and 9,385 against
// 12,587 and 14,228/s), so the pool drops the limit for calls that mostly take longer (TWorkerPool).
size_t QuickCallsAtOnce() { return std::max(2u, (std::thread::hardware_concurrency() + 3) / 4); }
// Twice what a quick call takes with 4 at once; with 500 us the durable site above stored a tenth less.
constexpr auto kSlowCall = std::chrono::microseconds(300);

}  // namespace

TServer::TServer(const TServerOptions& options) : acceptor_(io_), acceptPause_(io_) {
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
  pool_ = std::make_unique<TWorkerPool>(options.Workers, options.Queue, QuickCallsAtOnce(), kSlowCall);
  context_.Pool = pool_.get();
  context_.Descriptors = &descriptors_;
  context_.BodyFiles = CountedBodyFiles(descriptors_);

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

  // The I/O threads' contexts exist before the descriptors are counted: each holds a few of its own.
  const size_t threads = options.IoThreads > 0 ? options.IoThreads : std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
    // The context's reactor (its epoll and event descriptors) is made now, not at its first connection,
    // which may come when no descriptor is left.
    tcp::socket warm(*contexts_.back());
    asio::steady_timer timer(*contexts_.back());
  }
  threadConnections_.assign(contexts_.size(), 0);
  const std::string warning = descriptors_.Start(options.MaxConnections, options.Workers);
  if (!warning.empty()) std::fprintf(stderr, "sitedrop-server: %s\n", warning.c_str());
}

TServer::~TServer() {
  // Sessions hold pointers into the context and the extensions: none may be left.
  Finish();
}

void TServer::Finish() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return sessions_.empty(); });
  lock.unlock();
  // The files the I/O threads keep open, and their sweeps, would keep the loops running.
  for (auto& context : contexts_) asio::post(*context, [] { CloseThreadOpenFiles(); });
  guards_.clear();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  pool_->Stop();
}

void TServer::Run() {
  // Signals are caught before anyone learns the address, so a stop right after the start is orderly.
  asio::signal_set signals(io_, SIGINT, SIGTERM);
  asio::signal_set reopen(io_, SIGHUP, SIGUSR1);
  AwaitReopen(reopen, *log_);
  for (auto& context : contexts_)
    threads_.emplace_back([&context] {
      for (;;) {
        try {
          context->run();
          return;
        } catch (...) {
          // A handler that failed (no memory): its connection is gone, the others go on.
        }
      }
    });
  // The host as given (a name stays a name), with the port the system gave.
  tcp::endpoint local = acceptor_.local_endpoint();
  std::string host = context_.Options.ListenHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::printf("listening on http://%s:%u\n", host.c_str(), static_cast<unsigned>(local.port()));
  std::fflush(stdout);
  NotifyReady();

  signals.async_wait([this, &signals, &reopen](const error_code& ec, int) {
    if (ec) return;
    NotifyStopping();
    Stop();
    // Back to the default actions: a second signal ends the process at once.
    error_code ignored;
    signals.clear(ignored);
    // Still caught, no longer waited for, so that the I/O loop can end.
    reopen.cancel(ignored);
  });
  Accept();
  // Returns once the acceptor is closed.
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      // A handler that failed (no memory for a connection): the server goes on.
      std::fprintf(stderr, "sitedrop-server: %s\n", e.what());
    }
  }
  // The requests in progress end; then the I/O threads and the workers.
  Finish();
}

size_t TServer::NextThread() {
  std::lock_guard lock(mutex_);
  // The threads in use: as many as kConnectionsPerThread each fill, and one more for the next connection.
  const size_t open = sessions_.size() / kConnectionsPerThread + 1;
  const size_t threads = std::min(open, contexts_.size());
  return static_cast<size_t>(
      std::min_element(threadConnections_.begin(), threadConnections_.begin() + threads) - threadConnections_.begin());
}

void TServer::Accept() {
  const size_t thread = NextThread();
  acceptor_.async_accept(*contexts_[thread], [this, thread](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      PauseAccepting(ec);
      return;
    }
    if (!ec) {
      acceptFailing_ = false;
      try {
        Admit(std::move(socket), thread);
      } catch (const std::exception&) {
        // No memory for this connection: it closes; the server goes on with the others.
      }
    }
    Accept();
  });
}

void TServer::PauseAccepting(const error_code& ec) {
  if (!acceptFailing_)
    std::fprintf(stderr, "sitedrop-server: cannot accept connections: %s; accepting pauses until it can\n",
                 ec.message().c_str());
  acceptFailing_ = true;
  acceptPause_.expires_after(kAcceptPause);
  acceptPause_.async_wait([this](const error_code& e) {
    if (!e && acceptor_.is_open()) Accept();
  });
}

void TServer::Admit(tcp::socket socket, size_t thread) {
  TPeer peer = PeerOf(socket, context_.Options.TrustedProxies);
  {
    std::lock_guard lock(mutex_);
    // A trusted proxy's connections carry many clients: they are not counted per client (their requests
    // are, by the forwarded client), and "" keys no count.
    const uint32_t perClient = peer.Client.empty() ? 0 : context_.Options.MaxConnectionsPerClient;
    const auto found = perClient == 0 ? clients_.end() : clients_.find(peer.Client);
    const uint32_t open = found != clients_.end() ? found->second : 0;
    const bool admitted = sessions_.size() < context_.Options.MaxConnections && (perClient == 0 || open < perClient);
    if (!admitted || !descriptors_.TakeConnection()) {
      Refuse(std::move(socket), peer.Address);
      return;
    }
    if (!peer.Client.empty()) ++clients_[peer.Client];
    ++threadConnections_[thread];
  }
  const std::string client = peer.Client;
  std::shared_ptr<TSession> session;
  try {
    session = std::make_shared<TSession>(context_, std::move(socket), std::move(peer),
                                         [this, client, thread](TSession* ended) { Ended(ended, client, thread); });
  } catch (...) {
    std::lock_guard lock(mutex_);
    --threadConnections_[thread];
    auto found = clients_.find(client);
    if (found != clients_.end() && --found->second == 0) clients_.erase(found);
    descriptors_.Give();
    throw;
  }
  // From here the session's end gives its place back.
  {
    std::lock_guard lock(mutex_);
    sessions_.emplace(session.get(), session);
  }
  session->Start();
}

void TServer::Refuse(tcp::socket socket, const std::string& address) {
  if (refusals_.fetch_add(1) >= kMaxRefusals) {
    --refusals_;
    return;  // closed by the socket's destructor
  }
  auto done = [this] { --refusals_; };
  try {
    const std::string page = context_.Pages.PageFor(503);
    log_->Write(address.empty() ? std::string("-") : address, std::time(nullptr), "", 503, page.size());
    std::make_shared<TRefusal>(std::move(socket), page, done)->Start();
  } catch (const std::bad_alloc&) {
    done();
  }
}

void TServer::Ended(TSession* session, const std::string& client, size_t thread) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
  --threadConnections_[thread];
  auto found = clients_.find(client);
  if (found != clients_.end() && --found->second == 0) clients_.erase(found);
  descriptors_.Give();
  ended_.notify_all();
}

void TServer::Stop() {
  error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  context_.Stopping = true;
  std::vector<std::shared_ptr<TSession>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, weak] : sessions_)
      if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  for (auto& session : open) session->NotifyStop();
}

}  // namespace sitedropserver
