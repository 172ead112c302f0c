// brimlock-e2e: one share or one receive on the transfer core alone, for
// end-to-end tests and benchmarks (not a user feature).
//
//   brimlock-e2e share [--lan IP]... PATH...
//       Indexes and hashes PATH..., starts a share, takes a short code at
//       BRIMLOCK_PAIR_URL publishing IP:port for every --lan (default: the
//       private addresses of this host), prints "PORT <lan port>" and
//       "CODE <8 digits>", then one line per share notice, until SIGINT/SIGTERM.
//   brimlock-e2e recv [--force] CODE DIR
//       Receives CODE into DIR (created if missing). Prints one line per
//       event ("RETRYING …", "NOTICE …"), then "FILE …" and "FAILED …" lines
//       and "OK", or "ERROR <message>" (exit status 1).
// Event texts may hold line breaks; they are printed with "\n" escaped.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "brimlock/event.hpp"
#include "brimlock/manifest.hpp"
#include "brimlock/pair.hpp"
#include "brimlock/random.hpp"
#include "brimlock/recv.hpp"
#include "brimlock/runtime.hpp"
#include "brimlock/send.hpp"
#include "brimlock/serve.hpp"
#include "brimlock/upload.hpp"

using namespace brimlock;
namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage: brimlock-e2e share [--lan IP]... PATH...\n"
    "       brimlock-e2e recv [--force] CODE DIR\n";

std::string one_line(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// block_on for values that are not default-constructible.
template <class T>
T run_to_end(rt::Executor ex, rt::Task<T> task) {
  std::optional<T> out;
  auto wrapper = [](rt::Task<T> t, std::optional<T>* slot) -> rt::Task<void> {
    auto v = co_await std::move(t);
    slot->emplace(std::move(v));
  };
  rt::block_on(ex, wrapper(std::move(task), &out));
  return std::move(*out);
}

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: tests read the lines as they come
}

// Runtime threads: BRIMLOCK_E2E_THREADS for experiments, else the default.
std::size_t runtime_threads() {
  const char* v = std::getenv("BRIMLOCK_E2E_THREADS");
  return v ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : 0;
}

// The names and paths move out of the entries into the manifest and the sources.
Result<manifest::Manifest> build_manifest(std::vector<send::IndexedEntry>& entries,
                                          std::vector<serve::ShareSource>& sources) {
  manifest::Manifest m;
  m.files.reserve(entries.size());
  sources.reserve(entries.size());
  send::IndexProgress progress;
  for (auto& e : entries) {
    BRIMLOCK_TRY(auto hash, send::hash_source_digest(e.path, e.size, e.mtime, progress));
    m.files.push_back(manifest::FileEntry{std::move(e.name), e.size, e.mtime, hash});
    sources.emplace_back(std::move(e.path));
    m.total += e.size;
  }
  return m;
}

rt::Task<void> print_notices(serve::ShareHandle* share) {
  for (;;) {
    auto n = co_await share->notices().recv();
    if (!n) co_return;
    if (auto* w = std::get_if<serve::WrongCode>(&*n)) {
      say("NOTICE wrong-code " + std::to_string(w->remaining));
    } else if (std::holds_alternative<serve::Burned>(*n)) {
      say("NOTICE burned");
    } else if (auto* b = std::get_if<serve::Busy>(&*n)) {
      say("NOTICE busy " + b->hostname + " " + b->ip.to_string());
    } else {
      say("NOTICE released");
    }
  }
}

int run_share(std::vector<std::string> args) {
  std::vector<std::string> lan;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--lan" && i + 1 < args.size()) {
      lan.push_back(args[++i]);
    } else {
      paths.emplace_back(args[i]);
    }
  }
  if (paths.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  auto entries = send::index_entries(paths);
  if (!entries.ok()) {
    say("ERROR " + one_line(entries.error().message()));
    return 1;
  }
  std::vector<serve::ShareSource> sources;
  auto m = build_manifest(*entries, sources);
  if (!m.ok()) {
    say("ERROR " + one_line(m.error().message()));
    return 1;
  }
  entries->clear();
  entries->shrink_to_fit();
  const std::string files_line = "FILES " + std::to_string(m->files.size()) + " " + std::to_string(m->total);

  rt::Runtime runtime(runtime_threads());
  serve::ShareRuntime run;
  run.ex = runtime.executor();
  run.pool = &runtime.blocking();
  auto upload = std::make_shared<upload::UploadProgress>();
  auto share = serve::start_share(run, nullptr, std::move(*m), std::move(sources), upload,
                                  std::chrono::seconds(serve::idle_secs()));
  if (!share.ok()) {
    say("ERROR " + one_line(share.error().message()));
    return 1;
  }
  const std::uint16_t port = share->lan_port();
  std::vector<net::SocketAddrV4> addrs;
  for (const auto& ip : lan) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(ip, ec);
    if (ec) {
      say("ERROR bad --lan " + ip);
      return 2;
    }
    addrs.push_back({a, port});
  }
  if (lan.empty()) addrs = net::lan_ipv4_endpoints(port);
  auto pair_id = random_array<16>();
  auto lease = run_to_end(runtime.executor(), pair::create_channel(pair_id, port, addrs, {}, std::nullopt));
  if (!lease.ok()) {
    say("ERROR " + one_line(lease.error().message()));
    return 1;
  }
  serve::arm_short_code(*share, pair_id, lease->secret);
  // Caught before the code is out: whoever reads it may stop us at once.
  std::promise<void> stop;
  boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });
  say("PORT " + std::to_string(port));
  say("CODE " + lease->channel + lease->secret);
  say(files_line);

  rt::ScopedTask<void> notices(rt::spawn(runtime.executor(), print_notices(&*share)));
  stop.get_future().wait();
  notices.abort();
  auto channel = lease->channel;
  auto token = lease->manage_token;
  rt::block_on(runtime.executor(), pair::release_channel(channel, token));
  return 0;
}

rt::Task<void> print_events(recv::EventReceiver rx) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) co_return;
    if (auto* r = std::get_if<recv::recv_event::Retrying>(&*ev)) {
      say("RETRYING " + one_line(r->text));
    } else if (auto* n = std::get_if<recv::recv_event::Notice>(&*ev)) {
      say("NOTICE " + one_line(n->text));
    } else if (auto* f = std::get_if<recv::recv_event::FileList>(&*ev)) {
      say("FILELIST " + std::to_string(f->file_count) + " " + std::to_string(f->total_bytes));
    } else if (std::holds_alternative<recv::recv_event::Finished>(*ev)) {
      say("FINISHED");
    }
  }
}

int run_recv(std::vector<std::string> args) {
  bool force = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    if (a == "--force")
      force = true;
    else
      rest.push_back(a);
  }
  if (rest.size() != 2) {
    std::cerr << kUsage;
    return 2;
  }
  auto code = pair::parse_short_code(rest[0]);
  if (!code.ok()) {
    say("ERROR " + one_line(code.error().message()));
    return 1;
  }
  const fs::path dir = rest[1];
  std::error_code ec;
  fs::create_directories(dir, ec);

  rt::Runtime runtime(runtime_threads());
  auto progress = event::ProgressState::create();
  auto [tx, rx] = recv::event_channel(runtime.executor());
  rt::ScopedTask<void> printer(rt::spawn(runtime.executor(), print_events(std::move(rx))));
  recv::ReceiveEnv env;
  env.pool = &runtime.blocking();
  auto task = recv::receive(*code, dir, progress, std::move(tx), 1, force, env);
  auto out = run_to_end(runtime.executor(), std::move(task));
  // The session's event sender is gone: the printer drains and ends.
  rt::block_on(runtime.executor(), printer.join());
  if (!out.ok()) {
    say("ERROR " + one_line(out.error().message()));
    return 1;
  }
  for (const auto& f : out->files) {
    say(std::string("FILE ") + (f.skipped ? "skipped " : "received ") + (f.overwritten ? "overwritten " : "new ") +
        std::to_string(f.size) + " " + f.name);
  }
  for (const auto& t : out->failed) say("FAILED " + one_line(t));
  say("OK " + std::to_string(out->files.size()) + " " + std::to_string(out->failed.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A file past the file-size limit fails alone (EFBIG), as in the app.
  ::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  std::string mode = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (mode == "share") return run_share(std::move(args));
  if (mode == "recv") return run_recv(std::move(args));
  std::cerr << kUsage;
  return 2;
}
