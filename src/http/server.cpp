// The server facade: the session registry, listen-and-serve and graceful shutdown.

#include "http/server.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/io_loops.hpp"
#include "http/listener.hpp"
#include "http/session.hpp"

namespace vantrel::http {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kAbandonGrace{2};

}  // namespace

struct Server::Impl final : SessionHost {
  Impl(ServerSettings s, const Router& r)
      : settings_(s),
        router_(r),
        loops_(s.loops),
        listener_(loops_, [this](Loop& loop, boost::asio::ip::tcp::socket socket) {
          return admit(loop, std::move(socket));
        }) {}

  const ServerSettings& settings() const override { return settings_; }
  const Router& router() const override { return router_; }
  IoLoops& loops() override { return loops_; }
  bool shuttingDown() const override { return stopping.load(std::memory_order_acquire); }
  void sessionEnded(const Session* s) override {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (settings_.observer) settings_.observer->connectionClosed();
    if (sessions.empty()) changed.notify_all();
  }

  // Registers and starts a session for an accepted connection; false once shutting down.
  bool admit(Loop& loop, boost::asio::ip::tcp::socket socket) {
    auto session = makeSession(*this, loop, std::move(socket));
    {
      std::lock_guard lock(mu);
      if (stopping.load()) return false;  // the session's socket closes with it
      sessions.emplace(session.get(), session);
      if (settings_.observer) settings_.observer->connectionOpened();
    }
    session->start();  // on its own loop, where all its work runs from here on
    return true;
  }

  const ServerSettings settings_;
  const Router& router_;

  std::mutex mu;
  std::condition_variable changed;
  bool started = false;
  bool listening = false;
  bool servingDone = false;
  bool shutdownCalled = false;
  std::atomic<bool> stopping{false};
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;
  std::atomic<int> localPort{0};

  // Declared after everything the sessions use, so they are destroyed (with the sessions their
  // pending operations own) first.
  IoLoops loops_;
  Listener listener_;
};

namespace {

// Servers whose handlers were still running when they were destroyed. Their state stays
// alive (and reachable) until the process ends, so those handlers never touch freed memory.
std::mutex abandonedMu;
std::vector<std::unique_ptr<Server::Impl>>* abandoned = nullptr;

}  // namespace

Server::Server(ServerSettings settings, const Router& router)
    : impl_(std::make_unique<Impl>(settings, router)) {}

Server::~Server() {
  {
    std::unique_lock lock(impl_->mu);
    const bool serving = impl_->started && !impl_->servingDone;
    lock.unlock();
    if (serving) {
      shutdown(std::chrono::milliseconds(0));
      lock.lock();
      impl_->changed.wait(lock, [&] { return impl_->servingDone; });
    }
  }
  if (!impl_->loops_.stopThreads(kAbandonGrace)) {
    std::lock_guard lock(abandonedMu);
    if (!abandoned) abandoned = new std::vector<std::unique_ptr<Impl>>();
    abandoned->push_back(std::move(impl_));
  }
}

int Server::localPort() const {
  return impl_->localPort.load();
}

Result<void> Server::listenAndServe(const std::string& host, const std::string& port) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return fail("http: Server already started");
    if (s.stopping.load()) return {};
    s.started = true;
  }
  auto finish = [&] {
    std::lock_guard lock(s.mu);
    s.servingDone = true;
    s.changed.notify_all();
  };

  auto bound = s.listener_.bind(host, port);
  if (!bound) {
    finish();
    return fail(bound.error());
  }
  s.localPort.store(*bound);
  {
    std::lock_guard lock(s.mu);
    if (s.stopping.load()) {
      s.listener_.closeNow();
      s.servingDone = true;
      s.changed.notify_all();
      return {};
    }
    s.listening = true;
  }
  s.listener_.start();

  s.loops_.start();
  s.loops_.waitIdle();
  s.loops_.stopMonitor();
  finish();
  return {};
}

bool Server::shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  const auto until = Clock::now() + deadline;
  std::vector<std::weak_ptr<Session>> snapshot;
  bool closeListener;
  {
    std::lock_guard lock(s.mu);
    s.stopping.store(true, std::memory_order_release);
    closeListener = s.listening && !s.shutdownCalled;
    s.shutdownCalled = true;
    snapshot.reserve(s.sessions.size());
    for (auto& [ptr, weak] : s.sessions) snapshot.push_back(weak);
  }
  if (closeListener) s.listener_.close(until);
  for (auto& weak : snapshot) {
    if (auto session = weak.lock()) session->onShutdown();
  }
  bool drained;
  {
    std::unique_lock lock(s.mu);
    drained = s.changed.wait_until(lock, until, [&] { return s.sessions.empty(); });
  }
  s.loops_.stop();
  return drained;
}

}  // namespace vantrel::http
