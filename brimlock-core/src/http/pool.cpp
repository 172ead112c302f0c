// The connection pool: idle connections kept per host and runtime, checked
// before reuse, and closed when they stay idle too long or their runtime ends.
#include "http_internal.hpp"

#include <algorithm>

namespace brimlock::http::detail {

// An execution-context service that tells every client with pooled
// connections on that context to close them when the context shuts down
// (a socket must not outlive its reactor).
class PoolGuard : public asio::execution_context::service {
 public:
  // Key that asio uses to find this service on a context; use_service creates one per context.
  static asio::execution_context::id id;
  explicit PoolGuard(asio::execution_context& ctx) : asio::execution_context::service(ctx), ctx_(&ctx) {}
  // Expired clients are pruned on each registration, so the list only grows with live clients.
  void watch(std::weak_ptr<ClientImpl> client) {
    std::lock_guard lock(mu_);
    std::erase_if(clients_, [](const std::weak_ptr<ClientImpl>& w) { return w.expired(); });
    clients_.push_back(std::move(client));
  }

 private:
  // Called by asio when the owning execution context shuts down.
  void shutdown() override;
  asio::execution_context* ctx_;
  std::mutex mu_;
  std::vector<std::weak_ptr<ClientImpl>> clients_;
};

asio::execution_context::id PoolGuard::id;

// The caller must hold mu. Without pool_idle_timeout nothing expires. Emptied lists are removed,
// so idle never keeps an empty vector.
void ClientImpl::purge_locked(TimePoint now) {
  for (auto it = idle.begin(); it != idle.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](std::unique_ptr<Conn>& c) {
      bool old = opts.pool_idle_timeout && now - c->idle_since >= *opts.pool_idle_timeout;
      if (old) c->close();
      return old;
    });
    it = list.empty() ? idle.erase(it) : std::next(it);
  }
}

// Takes the newest connection first. Each one that no longer looks alive is closed and the next is
// tried. The key is looked up again because erasing it invalidates the iterator.
std::unique_ptr<Conn> ClientImpl::take(const std::string& key) {
  std::lock_guard lock(mu);
  purge_locked(Clock::now());
  auto it = idle.find(key);
  while (it != idle.end() && !it->second.empty()) {
    auto c = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle.erase(it);
    if (c->alive()) {
      c->reused = true;
      return c;
    }
    c->close();
    it = idle.find(key);
  }
  return nullptr;
}

// Connections with unread buffered bytes, a closed socket or no context are not pooled. Neither is
// anything when the per-host limit is 0 or the idle timeout is zero or negative.
void ClientImpl::put(std::unique_ptr<Conn> c) {
  if (!c || c->buf.size() != 0 || !c->socket().is_open() || !c->ctx) return;
  if (opts.pool_max_idle_per_host == 0) return;
  if (opts.pool_idle_timeout && *opts.pool_idle_timeout <= Duration::zero()) return;
  bool watch = false;
  {
    std::lock_guard lock(mu);
    // Only the first connection seen on a context registers this client with that context's guard,
    // and the guard call happens after mu is released.
    watch = guarded.insert(c->ctx).second;
  }
  if (watch) asio::use_service<PoolGuard>(*c->ctx).watch(weak_from_this());
  std::lock_guard lock(mu);
  auto ex = c->socket().get_executor();
  auto* ctx = c->ctx;
  put_locked(std::move(c));
  // At most one reaper timer runs per context.
  if (opts.pool_idle_timeout && !reaping.count(ctx)) arm_reaper_locked(ex, ctx);
}

void ClientImpl::drop_context(asio::execution_context* ctx) {
  std::lock_guard lock(mu);
  for (auto it = idle.begin(); it != idle.end();) {
    std::erase_if(it->second, [&](std::unique_ptr<Conn>& c) {
      if (c->ctx != ctx) return false;
      c->close();
      return true;
    });
    it = it->second.empty() ? idle.erase(it) : std::next(it);
  }
  guarded.erase(ctx);
  reaping.erase(ctx);
}

void ClientImpl::arm_reaper_locked(const asio::any_io_executor& ex, asio::execution_context* ctx) {
  reaping.insert(ctx);
  // The extra 20 ms makes connections that began idling when the timer was armed already expired
  // when it fires. For example, a 90 s timeout fires at 90.02 s.
  auto timer = std::make_shared<asio::steady_timer>(ex, *opts.pool_idle_timeout + std::chrono::milliseconds(20));
  timer->async_wait([timer, ctx, weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu);
    // The mark is cleared even on error, so a cancelled timer does not block later arming. The
    // timer re-arms only while connections remain on this context.
    self->reaping.erase(ctx);
    if (ec) return;
    self->purge_locked(Clock::now());
    for (auto& [key, list] : self->idle)
      for (auto& conn : list)
        if (conn->ctx == ctx) {
          self->arm_reaper_locked(timer->get_executor(), ctx);
          return;
        }
  });
}

// When the key's list is full, the incoming connection is not kept and is destroyed on return.
void ClientImpl::put_locked(std::unique_ptr<Conn> c) {
  purge_locked(Clock::now());
  auto& list = idle[c->key];
  if (list.size() >= opts.pool_max_idle_per_host) return;
  c->idle_since = Clock::now();
  list.push_back(std::move(c));
}

std::size_t ClientImpl::idle_count() const {
  std::lock_guard lock(mu);
  std::size_t n = 0;
  for (auto& [k, v] : idle) n += v.size();
  return n;
}

ClientImpl::~ClientImpl() {
  for (auto& [k, v] : idle)
    for (auto& c : v) c->close();
}

// The list is swapped out under mu_, so drop_context, which takes the client's own mu, runs
// without mu_ held.
void PoolGuard::shutdown() {
  std::vector<std::weak_ptr<ClientImpl>> clients;
  {
    std::lock_guard lock(mu_);
    clients.swap(clients_);
  }
  for (auto& w : clients)
    if (auto c = w.lock()) c->drop_context(ctx_);
}

}  // namespace brimlock::http::detail
