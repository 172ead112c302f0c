// The quick-tunnel manager: its state cell, the program's output lines read
// for the host and for errors, and the task that starts and retries the program.
#include "tunnel_internal.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>

#include "brimlock/log.hpp"
#include "brimlock/utf8.hpp"

namespace brimlock::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// State

TunnelState TunnelState::downloading(std::uint64_t done, std::uint64_t total) {
  // Only done and total are set; a total of 0 means the size is unknown, as download_cloudflared
  // passes it.
  TunnelState s;
  s.kind = Kind::downloading;
  s.done = done;
  s.total = total;
  return s;
}

TunnelState TunnelState::starting() {
  TunnelState s;
  s.kind = Kind::starting;
  return s;
}

TunnelState TunnelState::connecting(std::string host) {
  TunnelState s;
  s.kind = Kind::connecting;
  s.host = std::move(host);
  return s;
}

TunnelState TunnelState::ready(std::string host) {
  TunnelState s;
  s.kind = Kind::ready;
  s.host = std::move(host);
  return s;
}

TunnelState TunnelState::failed(std::string message) {
  TunnelState s;
  s.kind = Kind::failed;
  s.message = std::move(message);
  return s;
}

// Writes the kind and its payload, e.g. Downloading{1024, 0}; the return after the switch is
// reached only for a value outside the enum.
std::ostream& operator<<(std::ostream& os, const TunnelState& s) {
  switch (s.kind) {
    case TunnelState::Kind::off: return os << "Off";
    case TunnelState::Kind::downloading: return os << "Downloading{" << s.done << ", " << s.total << "}";
    case TunnelState::Kind::starting: return os << "Starting";
    case TunnelState::Kind::connecting: return os << "Connecting{" << s.host << "}";
    case TunnelState::Kind::ready: return os << "Ready{" << s.host << "}";
    case TunnelState::Kind::failed: return os << "Failed{" << s.message << "}";
  }
  return os;
}

// The shared lock lets many pollers read at once; a copy is returned, so no caller holds the lock
// or sees a half-written state.
TunnelState TunnelStateCell::get() const {
  std::shared_lock lock(mu_);
  return state_;
}

void TunnelStateCell::set(TunnelState s) {
  std::unique_lock lock(mu_);
  state_ = std::move(s);
}

void set_tunnel_state(TunnelStateCell& cell, TunnelState s) { cell.set(std::move(s)); }

// ---------------------------------------------------------------------------
// Output lines

namespace {

constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
constexpr std::string_view kQuickTunnelApiHost = "api.trycloudflare.com";
// Ties the constants to parse_quick_tunnel_host, which relies on the domain's length plus one byte
// for the dot before it.
static_assert(kQuickTunnelDomain.size() == 17 && kQuickTunnelApiHost.size() == 21);

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> parse_quick_tunnel_host(std::string_view line) {
  auto pos = line.find("https://");
  if (pos == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(pos + 8);
  std::size_t n = 0;
  while (n < rest.size() && is_host_char(rest[n])) ++n;
  auto run = rest.substr(0, n);
  // The bare domain (17 characters) is rejected here, since at least a dot must precede it; the
  // API host passes the suffix test and is excluded just below.
  if (run.size() < kQuickTunnelDomain.size() + 1) return std::nullopt;
  auto dot = run.size() - kQuickTunnelDomain.size() - 1;
  if (run[dot] != '.' || run.substr(dot + 1) != kQuickTunnelDomain) return std::nullopt;
  if (run == kQuickTunnelApiHost) return std::nullopt;
  return std::string(run);
}

// A line shaped as timestamp (contains 'T', ends in 'Z'), three uppercase letters, message is
// treated as a log record: ERR, FTL and PNC give the trimmed message, other levels give nothing;
// any other non-blank line is returned whole as error text.
std::optional<std::string> cloudflared_error_text(std::string_view line) {
  auto t = utf8::trim_white_space(line);
  if (t.empty()) return std::nullopt;
  // timestamp, level, message: split at the first two single spaces.
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (parts.size() < 2) {
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
  }
  // The remainder is always pushed, so "A B C" gives three parts and "A B" gives two, which then
  // yields an empty message for an error level.
  parts.push_back(rest);
  if (parts.size() >= 2) {
    auto ts = parts[0];
    auto level = parts[1];
    bool upper3 = level.size() == 3 &&
                  std::all_of(level.begin(), level.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (ts.find('T') != std::string_view::npos && !ts.empty() && ts.back() == 'Z' && upper3) {
      if (level == "ERR" || level == "FTL" || level == "PNC")
        return parts.size() == 3 ? std::string(utf8::trim_white_space(parts[2])) : std::string();
      return std::nullopt;
    }
  }
  return std::string(t);
}

Error cloudflared_spawn_error(const Error& cause, const fs::path& program) {
  return cause.context(format("启动 cloudflared 失败: {}", program.string()));
}

// ---------------------------------------------------------------------------
// Runner

TunnelRunner::TunnelRunner(StateCell cell, rt::TaskHandle<void> task, std::shared_ptr<rt::Clock> clock)
    : cell_(std::move(cell)), task_(std::move(task)), clock_(std::move(clock)) {}

// Aborts this runner's own task before taking over the other's; the source's task becomes empty,
// so its destructor aborts nothing.
TunnelRunner& TunnelRunner::operator=(TunnelRunner&& o) noexcept {
  if (this != &o) {
    drop_tunnel_runner(*this);
    cell_ = std::move(o.cell_);
    task_ = std::exchange(o.task_, std::nullopt);
    clock_ = std::move(o.clock_);
  }
  return *this;
}

TunnelRunner::~TunnelRunner() { drop_tunnel_runner(*this); }

// Exchanging first makes a second call, or the destructor after a move, abort nothing.
void drop_tunnel_runner(TunnelRunner& runner) {
  auto task = std::exchange(runner.task_, std::nullopt);
  if (task) task->abort();
}

// The cell starts in starting before the task is spawned, so a reader never sees off before the
// task runs; the clock is kept so wait_tunnel_host can use the same time source.
TunnelRunner start_tunnel(rt::Executor ex, std::uint16_t port, TunnelOptions opts) {
  auto cell = std::make_shared<TunnelStateCell>(TunnelState::starting());
  auto clock = opts.clock;
  auto task = rt::spawn(ex, run_tunnel(cell, port, std::move(opts)));
  return TunnelRunner(std::move(cell), std::move(task), std::move(clock));
}

TunnelState tunnel_state(const TunnelRunner& runner) { return runner.cell()->get(); }

rt::Task<std::optional<std::string>> wait_tunnel_host(const TunnelRunner& runner, rt::Duration limit) {
  return wait_tunnel_host(runner.cell(), runner.clock(), limit);
}

// Polls every 100 ms and returns the host as soon as the state is connecting, without waiting for
// ready; off or failed ends with nothing, as does reaching the deadline. The state is read before
// the deadline check, so a zero limit still reads it once.
rt::Task<std::optional<std::string>> wait_tunnel_host(StateCell cell, std::shared_ptr<rt::Clock> clock,
                                                      rt::Duration limit) {
  auto deadline = clock->now() + limit;
  for (;;) {
    auto s = cell->get();
    switch (s.kind) {
      case TunnelState::Kind::connecting:
      case TunnelState::Kind::ready:
        co_return std::move(s.host);
      case TunnelState::Kind::off:
      case TunnelState::Kind::failed:
        co_return std::nullopt;
      default:
        break;
    }
    if (clock->now() >= deadline) co_return std::nullopt;
    const rt::Duration poll = std::chrono::milliseconds(100);
    co_await clock->sleep_for(poll);
  }
}

// ---------------------------------------------------------------------------
// Manager task

namespace {

constexpr std::string_view kProgramTarget = "brimlock::cloudflared";
constexpr auto kReadLimit = std::chrono::seconds(40);
constexpr int kAttempts = 3;
// No line of the program comes near this; a runaway one ends the attempt.
constexpr std::size_t kMaxLine = 1 << 20;

// One run of the child: registered while it lives; on every way out (error,
// abort) the id leaves the registry first, then the handle kills and reaps.
struct ChildRun {
  // The destructor body runs before the member child is destroyed, which gives the order in the
  // comment above: the id leaves the registry, then the handle kills and reaps.
  explicit ChildRun(ChildProcess c) : child(std::move(c)) { register_child_pid(child.id()); }
  ~ChildRun() { unregister_child_pid(child.id()); }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ChildProcess child;
};

std::string error_suffix(const std::string& last_error) {
  return last_error.empty() ? std::string() : ": " + last_error;
}

bool host_known(const TunnelState& s) {
  return s.kind == TunnelState::Kind::connecting || s.kind == TunnelState::Kind::ready;
}

// Every line is logged and checked for error text first, so last_error holds the latest error line
// from any state; the host is taken only while starting, and ready only follows connecting.
void handle_line(TunnelStateCell& cell, std::string_view line, std::string& last_error) {
  log::debug(kProgramTarget, line);
  if (auto e = cloudflared_error_text(line)) last_error = std::move(*e);
  auto s = cell.get();
  if (s.kind == TunnelState::Kind::starting) {
    if (auto host = parse_quick_tunnel_host(line)) {
      log::info(kTarget, "隧道地址已分配", {{"host", *host}});
      cell.set(TunnelState::connecting(std::move(*host)));
    }
  } else if (s.kind == TunnelState::Kind::connecting) {
    if (line.find("Registered tunnel connection") != std::string_view::npos) {
      log::info(kTarget, "隧道已就绪", {{"host", s.host}});
      cell.set(TunnelState::ready(s.host));
    }
  }
}

// Runs one attempt to its end; the result is the error that ended it.
rt::Task<Error> run_attempt(StateCell cell, fs::path program, std::uint16_t port,
                            std::shared_ptr<rt::Clock> clock) {
  SpawnOptions so;
  so.program = program;
  // The program is pointed at the local port; only its stderr is piped back, as spawn_child sends
  // stdin and stdout to /dev/null.
  so.args = {"tunnel", "--no-autoupdate", "--url", format("http://127.0.0.1:{}", port)};
  so.env = {{"TUNNEL_NO_PRECHECKS", "1"}};
  so.capture_stderr = true;
  so.kill_on_drop = true;
  auto spawned = spawn_child(so);
  if (!spawned.ok()) co_return cloudflared_spawn_error(spawned.error(), program);
  ChildRun run(std::move(spawned).value());
  // Only logs a warning when the death signal could not be set on the child; the attempt goes on.
  assign_to_job(run.child);

  int fd = run.child.take_stderr();
  if (fd < 0) co_return Error("拿不到 cloudflared 的输出");
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, fd);
  std::string buf;
  buf.reserve(8192);
  auto deadline = clock->now() + kReadLimit;
  std::string last_error;

  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    // The read deadline applies only until a host is known; after that, reads wait without a
    // limit, so a working tunnel is not cut off after 40 seconds.
    if (host_known(cell->get())) {
      // A line longer than kMaxLine ends the read with an error, which ends the attempt.
      auto dyn = asio::dynamic_buffer(buf, kMaxLine);
      auto read = asio::async_read_until(pipe, dyn, '\n', asio::redirect_error(asio::use_awaitable, ec));
      n = co_await std::move(read);
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto dyn = asio::dynamic_buffer(buf, kMaxLine);
      auto read = asio::async_read_until(pipe, dyn, '\n', asio::as_tuple(asio::use_awaitable));
      auto sleep = clock->sleep_until(deadline);
      auto race = std::move(read) || std::move(sleep);
      auto r = co_await std::move(race);
      // Index 1 means the sleep finished first; the || operator cancels the pending read, and
      // returning lets the ChildRun destructor kill and reap the child.
      if (r.index() == 1) co_return make_error("等 cloudflared 超时{}", error_suffix(last_error));
      std::tie(ec, n) = std::get<0>(r);
    }
    // Cancellation is rethrown so that an aborted task unwinds instead of being reported as a
    // failed attempt.
    rt::rethrow_if_cancelled(ec);
    if (ec == asio::error::eof) {
      // A last line without its line end still counts.
      if (!buf.empty()) {
        std::string tail = std::exchange(buf, std::string());
        if (!tail.empty() && tail.back() == '\r') tail.pop_back();
        handle_line(*cell, tail, last_error);
      }
      // wait gives a code only for a normal exit, so a child ended by a signal is reported as
      // None.
      auto code = co_await run.child.wait();
      auto code_text = code ? format("Some({})", *code) : std::string("None");
      co_return make_error("cloudflared 已退出 (退出码 {}){}", code_text, error_suffix(last_error));
    }
    if (ec) co_return Error(ec.message());
    // n counts up to and including the '\n', so n - 1 drops it; bytes read past it stay in buf for
    // the next call.
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    handle_line(*cell, line, last_error);
  }
}

void fail(TunnelStateCell& cell, const Error& err) {
  auto line = err.message();
  log::warn(kTarget, "隧道不可用", {{"error", line}});
  cell.set(TunnelState::failed(std::move(line)));
}

}  // namespace

// Locates or downloads the program once, then runs attempts; any failure to locate it is final,
// with no retry.
rt::Task<void> run_tunnel(StateCell cell, std::uint16_t port, TunnelOptions opts) {
  auto clock = opts.clock;
  auto source = opts.source;
  auto located = co_await locate_cloudflared(cell, std::move(source));
  if (!located.ok()) {
    fail(*cell, located.error());
    co_return;
  }
  fs::path program = located.value();
  for (int attempt = 1;; ++attempt) {
    auto started = clock->now();
    cell->set(TunnelState::starting());
    auto err = co_await run_attempt(cell, program, port, clock);
    // Retries only if no host was ever published, fewer than 3 attempts have run, and this attempt
    // ended within 40 seconds of its start; an attempt that waited out the read limit is not
    // retried. Pauses are 2 s after the first attempt and 4 s after the second.
    bool retry = !host_known(cell->get()) && attempt < kAttempts && clock->now() - started < kReadLimit;
    if (!retry) {
      fail(*cell, err);
      co_return;
    }
    int delay = 2 * attempt;
    log::warn(kTarget, format("cloudflared 没起来, {} 秒后重试", delay),
              {{"attempt", std::to_string(attempt)}, {"error", err.message()}});
    cell->set(TunnelState::starting());
    const rt::Duration pause = std::chrono::seconds(delay);
    co_await clock->sleep_for(pause);
  }
}

}  // namespace brimlock::tunnel
