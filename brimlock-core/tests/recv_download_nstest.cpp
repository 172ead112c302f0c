// Download workers and the receive session against a scriptable sender
// stand-in whose file and bundle answers the test writes (sealed with the
// keys of the route the request came on), inside a fresh network namespace
// (re-selection runs LAN discovery).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "brimlock/crypto.hpp"
#include "test_bytes.hpp"
#include "brimlock/net/http.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/recv.hpp"
#include "temp_dir.hpp"
#include "brimlock/recv/download.hpp"
#include "brimlock/recv/manifest.hpp"
#include "brimlock/recv/route.hpp"
#include "loopback_server.hpp"
#include "sender_standin.hpp"

using namespace brimlock;
using namespace brimlock::recv;
using namespace std::chrono_literals;
using testsupport::HookReply;
using testsupport::StandinSender;
namespace fs = std::filesystem;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

using testkit::read_file;
using testkit::TempDir;

// Manifest entries carry this BLAKE3 digest of the raw bytes. The receiver checks finished content
// against it, so a file whose bytes differ from what was listed fails even when every chunk opens.
manifest::Digest digest_of(const std::string& data) { return crypto::blake3_digest(testkit::bytes_of(data)); }

// Builds n deterministic bytes, where byte i is (i*7+salt)%251. With salt 1 that gives 1, 8, 15
// and so on. 7*65536 is 175 mod 251, not 0, so the same offset in neighbouring 65536-byte chunks
// holds different bytes. A chunk written at the wrong place therefore shows up in a content
// compare.
std::string pattern(std::size_t n, unsigned salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + salt) % 251);
  return s;
}

// Every file the receive reports holds what was sent under its index.
void expect_as_sent(const RecvOutcome& out, const Files& files) {
  // Looks up the sent bytes by the reported index, so `files` must be in manifest order. Files
  // absent from `out.files` are not checked here, so callers compare counts separately.
  for (const auto& f : out.files) EXPECT_TRUE(read_file(f.path) == files[f.index].second) << f.name;
}

// The seed bytes are 40..55, and nothing else feeds the derivation. Every Sender built in these
// tests therefore shares the same share keys.
crypto::ShareKeys share_keys() {
  Secret<16> seed;
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(40 + i);
  return crypto::derive_share_keys(seed);
}

// Returns the unsigned value of `key` from the query string, or nullopt when there is no '?' or no
// such key. For "file/0?from=3&to=10" with key "to", it splits at '&' and returns 10. The prefix
// test matches only a whole "key=" at the start of a piece, so "xfrom=1" is not taken for "from".
// A non-numeric value makes std::stoull throw.
std::optional<std::uint64_t> query(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto amp = rest.find('&', start);
    std::string piece = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (piece.rfind(key + "=", 0) == 0) return std::stoull(piece.substr(key.size() + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

// A sender of given files: the stand-in answers handshakes, manifest, plan
// and done; the test's script decides every file and bundle answer.
struct Sender {
  // Describes one file or bundle request as the script sees it, filled in by answer() under the
  // mutex.
  struct Data {
    std::string route;   // "file/3" or "bundle"
    std::string target;  // with the query
    // Counts file and bundle requests across every route and session. The count is shared, so the
    // second data request is nth 2 even if it came on a re-selected route.
    int nth = 0;         // 1 for the first data request
    crypto::SessionKeys keys;
    // True when the request's session id is the first one ever handshaken. This lets a script fail
    // everything on the original route while a re-selected route works.
    bool first_route = false;  // asked on the route of the first handshake
  };
  using Script = std::function<std::optional<HookReply>(Sender&, const Data&)>;

  // Builds the manifest JSON twice from the same files and mtime. StandinSender is constructed
  // with one copy, and `man` holds the parsed other, which answer() serves and seals from.
  // `contents` keeps the raw bytes at the same indexes as the manifest entries.
  Sender(std::vector<std::pair<std::string, std::string>> files, std::uint64_t mtime = 1'600'000'000'000'000'000ull)
      : contents(), server(share_keys(), make_manifest(files, mtime)) {
    for (auto& f : files) contents.push_back(f.second);
    man = std::move(manifest::parse_manifest(make_manifest(files, mtime))).value();
    // The hook captures `this`, so every request the server sees is routed through this object's
    // answer(). The object must therefore outlive the server's use of it.
    server.set_hook([this](const std::string& route, int, const testsupport::HttpRequestSeen& req)
                        -> std::optional<HookReply> { return answer(route, req); });
  }

  // The stand-in's answers, but with session keys the test knows.
  std::optional<HookReply> answer(const std::string& route, const testsupport::HttpRequestSeen& req) {
    // Performs the server side of the handshake with the share keys and records the resulting
    // session keys under the hex session id. Later requests can then be sealed with the keys of
    // the route they came on. The order is kept so first_route can be computed.
    if (route == "session") {
      auto r = crypto::handshake_server(server.keys(), crypto::as_bytes(req.body));
      if (!r.ok()) return HookReply::status(403);
      std::lock_guard lock(mu);
      const auto id = hex::encode(r->keys.session_id);
      known.emplace(id, r->keys);
      sessions_in_order.push_back(id);
      return HookReply{HookReply::raw, testsupport::reply(200, std::string(r->body.begin(), r->body.end()), "", "OK")};
    }
    // Data routes identify their session through the authorization token. A missing token, or one
    // naming a session not recorded above, gets 404 before any script runs.
    auto auth = req.header("authorization");
    auto parsed = auth ? crypto::parse_request_token(*auth) : std::nullopt;
    Data d;
    d.route = route;
    d.target = req.target;
    {
      std::lock_guard lock(mu);
      if (!parsed || !known.count(hex::encode(parsed->session_id))) return HookReply::status(404);
      d.keys = known.at(hex::encode(parsed->session_id));
      // front() has an element here, because the id was just found in `known`, and every insert
      // there also appends to sessions_in_order.
      d.first_route = hex::encode(parsed->session_id) == sessions_in_order.front();
      // Only file and bundle requests are numbered and logged. The log entry is the route plus its
      // query, for example "file/0?from=3&to=10", which is the form the tests compare against.
      if (route.rfind("file/", 0) == 0 || route == "bundle") {
        d.nth = ++data_requests;
        targets.push_back(route + (req.target.find('?') != std::string::npos ? req.target.substr(req.target.find('?')) : ""));
      }
    }
    // Seals the manifest JSON with the manifest cipher in 65536-byte pieces and marks the last
    // piece as final. The plaintext length goes in the x-brimlock-len header. The manifest is
    // built from `man`, so a test that edits `man` after construction changes what the receiver is
    // told.
    if (route == "manifest") {
      const std::string json = manifest::manifest_to_json(man);
      std::string body;
      auto cipher = crypto::manifest_cipher(d.keys);
      const std::uint64_t n = wire::chunk_count(json.size());
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t len = wire::chunk_len(json.size(), i);
        std::vector<std::uint8_t> buf(json.begin() + static_cast<std::ptrdiff_t>(i * 65536),
                                      json.begin() + static_cast<std::ptrdiff_t>(i * 65536 + len));
        crypto::seal_chunk(cipher, i, i + 1 == n, buf);
        body.append(buf.begin(), buf.end());
      }
      return HookReply{HookReply::raw,
                       testsupport::reply(200, body, "x-brimlock-len: " + std::to_string(json.size()) + "\r\n", "OK")};
    }
    // Plan and done are acknowledged with an empty 204. The server still records them, which the
    // session tests count through server.count and server.requests.
    if (route == "plan" || route == "done") return HookReply::status(204);
    // Any other route falls back to StandinSender's own handling.
    if (route.rfind("file/", 0) != 0 && route != "bundle") return std::nullopt;
    // The script is copied under the lock so that set_script can replace it between requests. It
    // is called outside the lock so that a script can call back into sealed() while other requests
    // proceed.
    Script current;
    {
      std::lock_guard lock(mu);
      current = script;
    }
    if (current) {
      // A script that returns nullopt lets the request fall through to the normal, correctly
      // sealed answer.
      if (auto r = current(*this, d)) return r;
    }
    return HookReply{HookReply::raw, ok_reply(d)};
  }

  // Each entry gets name, byte size, the shared mtime and the BLAKE3 digest, and `total` is the
  // sum of the sizes. An empty file contributes 0.
  static std::string make_manifest(const std::vector<std::pair<std::string, std::string>>& files, std::uint64_t mtime) {
    manifest::Manifest m;
    for (auto& [name, data] : files) {
      m.files.push_back({name, data.size(), mtime, digest_of(data)});
      m.total += data.size();
    }
    return manifest::manifest_to_json(m);
  }

  // The sealed chunks a request asks for.
  std::string sealed(const Data& d) const {
    // Each tuple is (file index, first chunk, end chunk), with the end excluded.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> segs;
    if (d.route == "bundle") {
      // A bundle covers whole files `from` up to `to`, each from chunk 0. The query must carry
      // both values.
      for (std::uint64_t i = *query(d.target, "from"); i < *query(d.target, "to"); ++i)
        segs.emplace_back(i, 0, chunk_count(man.files[i].size));
    } else {
      const std::uint64_t idx = std::stoull(d.route.substr(5));
      const std::uint64_t n = chunk_count(man.files[idx].size);
      // A file request defaults `from` to 0 and `to` to the chunk count, and clamps `to` to that
      // count. For a 10-chunk file, "from=3&to=10" seals chunks 3 to 9.
      segs.emplace_back(idx, query(d.target, "from").value_or(0), std::min(query(d.target, "to").value_or(n), n));
    }
    std::string out;
    for (auto [idx, from, to] : segs) {
      const auto& e = man.files[idx];
      // The cipher is built from the route's session keys, the file index, the size and the mtime.
      // The final flag below compares against the file's own chunk count, not against `to`, so a
      // range that stops early is not marked final.
      auto cipher = crypto::file_cipher(d.keys, static_cast<std::uint32_t>(idx), e.size, e.mtime);
      const std::uint64_t n = chunk_count(e.size);
      for (std::uint64_t i = from; i < to; ++i) {
        const std::uint64_t len = chunk_len(e.size, i);
        // Plaintext comes from `contents`, not from the manifest. A test that alters `contents`
        // keeps equal lengths so that this slice still fits the listed size.
        std::vector<std::uint8_t> buf(contents[idx].begin() + static_cast<std::ptrdiff_t>(i * kChunkSize),
                                      contents[idx].begin() + static_cast<std::ptrdiff_t>(i * kChunkSize + len));
        crypto::seal_chunk(cipher, i, i + 1 == n, buf);
        out.append(buf.begin(), buf.end());
      }
    }
    return out;
  }
  std::string ok_reply(const Data& d) const { return testsupport::reply(200, sealed(d), "", "OK"); }
  // A body that ends cleanly after `keep` bytes (chunked, then the last chunk).
  static std::string short_reply(const std::string& body, std::size_t keep) {
    std::string part = body.substr(0, keep);
    char len[32];
    // Chunked transfer encoding gives chunk sizes in hexadecimal, so 197656 bytes becomes "30418".
    std::snprintf(len, sizeof len, "%zx", part.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(len) + "\r\n" + part + "\r\n0\r\n\r\n";
  }

  // Offers a single LAN route on the loopback address at the server's port, with the share keys.
  // Every selection and re-selection lands on this same server.
  LongCode long_code() const {
    LongCode lc;
    lc.lan.push_back({boost::asio::ip::make_address_v4("127.0.0.1"), server.port()});
    lc.keys = server.keys();
    return lc;
  }

  // Returns a copy, because server threads keep appending to `targets` while the test reads.
  std::vector<std::string> data_targets() {
    std::lock_guard lock(mu);
    return targets;
  }

  std::vector<std::string> contents;
  manifest::Manifest man;
  StandinSender server;
  std::mutex mu;
  std::map<std::string, crypto::SessionKeys> known;
  std::vector<std::string> sessions_in_order;
  std::vector<std::string> targets;
  int data_requests = 0;
  // Tests read this field without the lock when they set it before any request. Once requests may
  // be running, they use set_script instead.
  Script script;  // set before the sender is used, or through set_script
  void set_script(Script f) {
    std::lock_guard lock(mu);
    script = std::move(f);
  }
};

// Workers on their own: route, part files and shared state built by hand.
struct Download {
  // Selects the first route up front, which is one handshake, and wraps it in a RouteCell that
  // workers share and re-select through. It creates one part file per manifest entry in the temp
  // dir and wires events, progress, the finish channel and the blocking pool into the shared
  // state. Using the manual clock means backoff waits pass only when a test advances it.
  explicit Download(Sender& s) : sender(s) {
    auto clients = std::move(net::recv_http_clients()).value();
    crypto::Id16 rid{};
    rid[0] = 9;
    auto first = testsupport::run_task(rt, select_route(s.long_code(), clients, rid));
    EXPECT_TRUE(first.ok()) << first.error().message();
    cell = std::make_shared<RouteCell>(rt.executor(), s.long_code(), clients, rid,
                                       std::make_shared<const ActiveRoute>(std::move(first).value()));
    auto m = std::make_shared<const manifest::Manifest>(s.man);
    PartFiles parts;
    for (const auto& f : m->files) parts.push_back(PartFile::for_entry(dir.path(), f.name, f.size, f.hash));
    shared = std::make_shared<DownloadShared>(m, parts, std::vector<std::uint64_t>{});
    shared->route = cell;
    shared->progress = event::ProgressState::create();
    auto [etx, erx] = event_channel(rt.executor());
    shared->events = etx;
    events = std::move(erx);
    shared->recv_seq = 5;
    auto [ftx, frx] = rt::channel<FinishItem>(rt.executor(), 64);
    shared->finish_slot = ftx;
    finished = std::move(frx);
    shared->pool = &rt.blocking();
    shared->clock = clock;
  }
  // Plans from the current part files, so it must run after any chunks are written by hand. In the
  // gone-bundle test, files 0–4 already complete leave a single bundle(5, 10).
  void plan() { shared->jobs = plan_jobs(*shared->manifest, shared->parts); }

  // Drains the event channel without waiting and keeps only Retrying texts. A second call sees
  // only events sent since the first.
  std::vector<std::string> retrying_texts() {
    std::vector<std::string> out;
    while (auto ev = events.try_recv())
      if (auto* r = std::get_if<recv_event::Retrying>(&*ev)) out.push_back(r->text);
    return out;
  }
  // Returns "(no part file)" when the index has none, so a compare against real contents fails
  // with a readable value.
  std::string part_data(std::size_t i) {
    auto part = shared->parts.find(i);
    return part ? read_file(part->part_path()) : "(no part file)";
  }

  Sender& sender;
  TempDir dir;
  rt::Runtime rt{4};
  // Workers sleep on this clock. `sleepers()` tells the test how many are waiting, and `advance`
  // releases them.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<RouteCell> cell;
  std::shared_ptr<DownloadShared> shared;
  EventReceiver events;
  FinishReceiver finished;
};

// Polls every 2 ms until the condition holds or the limit, 10 s by default, passes. It returns
// quietly on timeout, so callers assert the condition again afterwards.
void wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
}

}  // namespace

// Every data request gets 503. The first failure waits 500 ms on the manual clock without a
// Retrying event. Failures 2 to 7 each report Retrying and re-select, giving seven handshakes and
// generation 6. The eighth failure ends the worker with an error. Only one clock advance is
// needed, so the later retries do not wait on the clock.
TEST(DownloadWorker, NetworkFailuresWaitThenReselectThenGiveUpAtTheEighth) {
  Sender s(Files{{"a.bin", pattern(200000, 1)}});
  s.script = [](Sender&, const Sender::Data&) -> std::optional<HookReply> { return HookReply::status(503); };
  Download d(s);
  d.plan();
  auto worker = rt::spawn(d.rt.executor(), download_worker(d.shared));
  // The first failure waits 500 ms on the clock, silently.
  wait_until([&] { return d.clock->sleepers() == 1; });
  ASSERT_EQ(d.clock->sleepers(), 1u);
  EXPECT_EQ(s.data_targets().size(), 1u);
  EXPECT_TRUE(d.retrying_texts().empty());
  d.clock->advance(499ms);
  // The real 20 ms pause gives the worker time to send a second request if 499 ms were enough. The
  // count staying at 1 shows it waits the full 500 ms.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.data_targets().size(), 1u);
  d.clock->advance(1ms);
  auto r = testsupport::run_task(d.rt, worker.join());
  ASSERT_TRUE(r.ok()) << r.panic();
  ASSERT_FALSE(r.value().ok());
  EXPECT_EQ(r.value().error().message(),
            "下载反复失败, 已放弃: 发送端返回 503 Service Unavailable\n已经收到的部分保留着, 用同一个接收码重来会接着传");
  EXPECT_EQ(s.data_targets().size(), 8u);
  const auto texts = d.retrying_texts();
  ASSERT_EQ(texts.size(), 6u);  // failures 2 to 7
  for (const auto& t : texts) EXPECT_EQ(t, "连接中断 (发送端返回 503 Service Unavailable), 正在重新连接...");
  EXPECT_EQ(s.server.count("session"), 7);  // the first selection and six re-selections
  EXPECT_EQ(d.cell->generation(), 6u);
}

// Two 70000-byte files give two jobs, one per worker. Both fail on the first route and sleep.
// After one advance, only one new handshake occurs, with generation 1, so the second worker reuses
// the route the first selected. Bytes count once each: 70000 + 70000 = 140000.
TEST(DownloadWorker, TwoWorkersOnABrokenRouteSelectOnce) {
  Sender s(Files{{"a.bin", pattern(70000, 2)}, {"b.bin", pattern(70000, 3)}});
  s.script = [&](Sender&, const Sender::Data& d) -> std::optional<HookReply> {
    // Everything asked on the first route fails; the new route works.
    if (d.first_route) return HookReply::status(502);
    return std::nullopt;
  };
  Download d(s);
  d.plan();
  ASSERT_EQ(d.shared->jobs.size(), 2u);
  auto w1 = rt::spawn(d.rt.executor(), download_worker(d.shared));
  auto w2 = rt::spawn(d.rt.executor(), download_worker(d.shared));
  wait_until([&] { return d.clock->sleepers() == 2; });
  ASSERT_EQ(d.clock->sleepers(), 2u);
  d.clock->advance(500ms);
  auto r1 = testsupport::run_task(d.rt, w1.join());
  auto r2 = testsupport::run_task(d.rt, w2.join());
  ASSERT_TRUE(r1.ok() && r1.value().ok());
  ASSERT_TRUE(r2.ok() && r2.value().ok());
  EXPECT_EQ(s.server.count("session"), 2);
  EXPECT_EQ(d.cell->generation(), 1u);
  EXPECT_EQ(d.part_data(0), s.contents[0]);
  EXPECT_EQ(d.part_data(1), s.contents[1]);
  EXPECT_EQ(d.shared->bytes_this_run.load(), 140000u);
  EXPECT_EQ(d.shared->progress->done_bytes.load(), 140000u);
}

// A small file checked in memory is finished by the worker that completed
// it while a finishing slot is free (the finisher's tasks and the workers'
// own finishes together run at most 4 at once); with every slot taken it
// goes to the finisher, once.
TEST(DownloadWorker, GoneBundleTurnsIntoFileJobsAndOnlyTheChangedFileFails) {
  // Runs once with finishing slots free and once with the counter already at
  // kMaxConcurrentFinishes. That decides whether the worker finishes completed files itself or
  // hands them to the finisher channel.
  for (bool slots_taken : {false, true}) {
    SCOPED_TRACE(slots_taken);
    std::vector<std::pair<std::string, std::string>> files;
    // Sizes are 100 to 109 bytes, so every file is one chunk and each fallback request reads
    // from=0&to=1.
    for (int i = 0; i < 10; ++i) files.push_back({"f" + std::to_string(i), pattern(100 + i, static_cast<unsigned>(i))});
    Sender s{Files(files)};
    s.script = [](Sender&, const Sender::Data& d) -> std::optional<HookReply> {
      if (d.route == "bundle" || d.route == "file/7") return HookReply::status(410);
      return std::nullopt;
    };
    Download d(s);
    // Files 0 to 4 are already complete: the bundle covers 5 to 9.
    for (int i = 0; i < 5; ++i) {
      auto part = d.shared->parts.find(i);
      ASSERT_NE(part, nullptr) << i;
      // Writing chunk 0 of a one-chunk file completes it, so the plan leaves files 0 to 4 out.
      ASSERT_TRUE(part->write_chunk(0, std::span(reinterpret_cast<const std::uint8_t*>(s.contents[i].data()),
                                                 s.contents[i].size())).ok());
    }
    d.plan();
    ASSERT_EQ(d.shared->jobs, (std::deque<DownloadJob>{DownloadJob::bundle(5, 10)}));
    // With every slot counted as taken, the worker must not finish files itself. It only verifies
    // them and sends them to `finished`.
    if (slots_taken) d.shared->finishing = kMaxConcurrentFinishes;
    auto r = testsupport::run_task(d.rt, download_worker(d.shared));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The 410 on the bundle turns it into one file job per remaining file, 5 to 9, asked in order.
    // Only file 7's own 410 becomes a failure.
    EXPECT_EQ(s.data_targets(),
              (std::vector<std::string>{"bundle?from=5&to=10", "file/5?from=0&to=1", "file/6?from=0&to=1",
                                        "file/7?from=0&to=1", "file/8?from=0&to=1", "file/9?from=0&to=1"}));
    EXPECT_EQ(d.shared->failures, (std::vector<std::string>{"f7: 发送端的源文件在传输途中被修改或删除"}));
    EXPECT_FALSE(d.shared->parts.complete(7));
    std::vector<std::uint64_t> handed;
    while (auto item = d.finished.try_recv()) handed.push_back(item->index);
    if (slots_taken) {
      EXPECT_EQ(handed, (std::vector<std::uint64_t>{5, 6, 8, 9}));
      for (int i : {5, 6, 8, 9}) {
        auto part = d.shared->parts.find(i);
        ASSERT_NE(part, nullptr) << i;
        EXPECT_TRUE(part->verified()) << i;
      }
    } else {
      EXPECT_TRUE(handed.empty());
      for (int i : {5, 6, 8, 9}) {
        EXPECT_TRUE(d.shared->parts.finished(i)) << i;
        EXPECT_EQ(read_file(d.dir.path() / ("f" + std::to_string(i))), s.contents[i]) << i;
      }
      ASSERT_EQ(d.shared->received.size(), 4u);
      // The worker's own finishes release their slots, so the counter returns to 0.
      EXPECT_EQ(d.shared->finishing.load(), 0u);
    }
  }
}

TEST(DownloadWorker, OneChunkFileWithAnotherDigestIsFailedAndNothingWritten) {
  Sender s(Files{{"a.txt", "expected"}, {"b.txt", "fine"}});
  // Same length, so the sealed chunk opens and only the digest check against the manifest fails.
  // The failed part file is removed, while b.txt is still finished by the worker.
  s.contents[0] = "tampered";  // same length, other digest; still sealed correctly
  Download d(s);
  d.plan();
  auto r = testsupport::run_task(d.rt, download_worker(d.shared));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(d.shared->failures, (std::vector<std::string>{"a.txt: 内容与清单哈希不一致"}));
  auto part = d.shared->parts.find(0);
  ASSERT_NE(part, nullptr);
  EXPECT_FALSE(fs::exists(part->part_path()));
  EXPECT_EQ(read_file(d.dir.path() / "b.txt"), "fine");  // finished by the worker
}

TEST(DownloadWorker, BodyEndingMidChunkAsksOnlyForWhatIsMissing) {
  Sender s(Files{{"big.bin", pattern(10 * 65536, 4)}});
  s.script = [](Sender& self, const Sender::Data& d) -> std::optional<HookReply> {
    // The first answer stops 1000 bytes into the fourth sealed chunk, so three whole chunks are
    // kept. The worker then waits 500 ms on the clock without a Retrying event. Its second request
    // starts at chunk 3. bytes_this_run equals the file size, so the partial chunk's bytes are not
    // counted twice.
    if (d.nth == 1) return HookReply{HookReply::raw, Sender::short_reply(self.sealed(d), 3 * 65552 + 1000)};
    return std::nullopt;
  };
  Download d(s);
  d.plan();
  auto worker = rt::spawn(d.rt.executor(), download_worker(d.shared));
  wait_until([&] { return d.clock->sleepers() == 1; });
  ASSERT_EQ(d.clock->sleepers(), 1u);
  auto part = d.shared->parts.find(0);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->done_chunks(), 3u);
  d.clock->advance(500ms);
  auto r = testsupport::run_task(d.rt, worker.join());
  ASSERT_TRUE(r.ok() && r.value().ok());
  EXPECT_EQ(s.data_targets(), (std::vector<std::string>{"file/0?from=0&to=10", "file/0?from=3&to=10"}));
  EXPECT_EQ(d.part_data(0), s.contents[0]);
  EXPECT_EQ(d.shared->bytes_this_run.load(), 10u * 65536);
  EXPECT_TRUE(d.retrying_texts().empty());
}

TEST(DownloadWorker, ThirdOpeningFailureEndsTheWorker) {
  Sender s(Files{{"big.bin", pattern(3 * 65536, 5)}});
  // Every answer alters chunk 1. Chunk 0 is saved on the first request, and each retry starts at
  // chunk 1. The worker retries at once without a clock wait or a new handshake, and after the
  // third failed opening it ends with an error instead of a result.
  s.script = [](Sender& self, const Sender::Data& d) -> std::optional<HookReply> {
    std::string body = self.sealed(d);
    // Chunk 1 is altered, whether the answer starts at chunk 0 or at chunk 1.
    body[query(d.target, "from") == 0u ? 65552 + 10 : 10] ^= 1;
    return HookReply{HookReply::raw, testsupport::reply(200, body, "", "OK")};
  };
  Download d(s);
  d.plan();
  auto r = testsupport::run_task(d.rt, download_worker(d.shared));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "数据反复校验失败 (第 1 块校验失败: 内容被篡改或密钥不匹配): 连接可能被篡改, 已中止");
  // Retried at once on the same route, each time from the first missing chunk.
  EXPECT_EQ(s.data_targets(),
            (std::vector<std::string>{"file/0?from=0&to=3", "file/0?from=1&to=3", "file/0?from=1&to=3"}));
  EXPECT_EQ(s.server.count("session"), 1);
  auto part = d.shared->parts.find(0);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->done_chunks(), 1u);
}

// ---------------------------------------------------------------------------
// The session

namespace {

// Runs a full receive on its own runtime while a collector coroutine copies every event into
// `events`.
struct Session {
  TempDir dir;
  rt::Runtime rt{4};
  std::shared_ptr<event::ProgressState> progress = event::ProgressState::create();
  std::vector<RecvEvent> events;

  // Joins the collector after receive returns. The collector stops only when recv yields nothing,
  // so `events` is complete once run() returns.
  Result<RecvOutcome> run(RecvCode code, fs::path save, bool force = true) {
    auto [tx, rx] = event_channel(rt.executor());
    auto collect = [](EventReceiver rx, std::vector<RecvEvent>* out) -> rt::Task<void> {
      for (;;) {
        auto ev = co_await rx.recv();
        // An empty result means the channel has closed, which ends the collector.
        if (!ev) co_return;
        out->push_back(std::move(*ev));
      }
    };
    auto collector = rt::spawn(rt.executor(), collect(std::move(rx), &events));
    ReceiveEnv env;
    env.pool = &rt.blocking();
    auto out = testsupport::run_task(rt, receive(std::move(code), save, progress, std::move(tx), 3, force, env));
    testsupport::run_task(rt, collector.join());
    return out;
  }
};

}  // namespace

// An empty save path fails while being made absolute, before any handshake reaches the server.
TEST(ReceiveSession, EmptySaveFolderFailsBeforeAnyRequest) {
  Sender s(Files{{"a.txt", "abc"}});
  Session ss;
  auto out = ss.run(s.long_code(), fs::path());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "无法解析输出目录: : cannot make an empty path absolute");
  EXPECT_EQ(s.server.count("session"), 0);
}

// Both files get 410. Workers run concurrently, so either failure order is accepted, and done is
// still sent once.
TEST(ReceiveSession, EveryFileFailingFailsTheReceive) {
  Sender s(Files{{"a.txt", "abc"}, {"b.bin", pattern(70000, 6)}});
  s.script = [](Sender&, const Sender::Data&) -> std::optional<HookReply> { return HookReply::status(410); };
  Session ss;
  auto out = ss.run(s.long_code(), ss.dir.path());
  ASSERT_FALSE(out.ok());
  const std::string gone = "发送端的源文件在传输途中被修改或删除";
  // The failed list keeps the order in which failures happened.
  const std::string msg = out.error().message();
  EXPECT_TRUE(msg == "全部 2 个文件接收失败: a.txt: " + gone + "; b.bin: " + gone ||
              msg == "全部 2 个文件接收失败: b.bin: " + gone + "; a.txt: " + gone)
      << msg;
  EXPECT_EQ(s.server.count("done"), 1);
}

// File 1 gets 410, so a.txt and the empty c.txt arrive and the failure is listed without failing
// the receive. Total and done bytes both equal the manifest's 3 + 200000 + 0 = 200003.
TEST(ReceiveSession, SomeFailedOthersReceivedIsSuccessWithTheFailuresListed) {
  Sender s(Files{{"a.txt", "abc"}, {"dir/b.bin", pattern(200000, 7)}, {"c.txt", ""}});
  s.script = [](Sender&, const Sender::Data& d) -> std::optional<HookReply> {
    if (d.route == "file/1" ) return HookReply::status(410);
    return std::nullopt;
  };
  Session ss;
  auto out = ss.run(s.long_code(), ss.dir.path());
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->files.size(), 2u);
  EXPECT_EQ(out->files[0], (ReceivedFile{0, "a.txt", 3, (ss.dir.path() / "a.txt").string(), false, false}));
  EXPECT_EQ(out->files[1], (ReceivedFile{2, "c.txt", 0, (ss.dir.path() / "c.txt").string(), false, false}));
  EXPECT_EQ(out->failed, (std::vector<std::string>{"dir/b.bin: 发送端的源文件在传输途中被修改或删除"}));
  EXPECT_EQ(out->recv_seq, 3u);
  EXPECT_EQ(out->total_bytes, 200003u);
  EXPECT_EQ(s.server.count("done"), 1);
  EXPECT_EQ(ss.progress->stage(), event::RecvStage(event::stage::Finishing{}));
  EXPECT_EQ(ss.progress->done_bytes.load(), 200003u);
  ASSERT_FALSE(ss.events.empty());
  EXPECT_TRUE(std::holds_alternative<recv_event::Finished>(ss.events.back()));
}

TEST(ReceiveSession, AlreadyCompletePartFileIsFinishedWithoutARequest) {
  Sender s(Files{{"a.bin", pattern(150000, 8)}});
  Session ss;
  {
    // Writes all three chunks by hand: 65536 + 65536 + 18928 = 150000. The receive then finds the
    // part complete, asks for nothing, and its plan says need 0.
    auto p = PartFile::for_entry(ss.dir.path(), "a.bin", 150000, s.man.files[0].hash);
    for (std::uint64_t i = 0; i < 3; ++i) {
      const auto len = chunk_len(150000, i);
      ASSERT_TRUE(p->write_chunk(i, std::span(reinterpret_cast<const std::uint8_t*>(s.contents[0].data()) + i * 65536, len)).ok());
    }
  }  // the map is saved as the part file goes
  auto out = ss.run(s.long_code(), ss.dir.path());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(s.data_targets().size(), 0u);
  ASSERT_EQ(out->files.size(), 1u);
  EXPECT_FALSE(out->files[0].skipped);
  EXPECT_EQ(out->resume, (event::ResumeSummary{0, 0, 1, 150000}));
  EXPECT_EQ(read_file(ss.dir.path() / "a.bin"), s.contents[0]);
  auto plan = s.server.requests("plan");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].body, R"({"need":0})");
}

// A share holding names that a receiver's part files would otherwise use
// arrives whole, in one chunk and in many: every file under its own name
// with its own bytes, and nothing else left in the folder.
TEST(ReceiveSession, NamesLikePartFilesArriveWhole) {
  // In each pair, one name equals the other's part file, map file, map temp file or part-named
  // folder. The sizes are one chunk (100 bytes) and several chunks (300000 bytes). Counting
  // regular files afterwards shows that no part or map file is left behind.
  const std::vector<std::vector<std::string>> sets = {
      {"x.brimlock-part", "x"},         {"x", "x.brimlock-part"},
      {"y.brimlock-part.map", "y"},     {"y", "y.brimlock-part.map"},
      {"z", "z.brimlock-part.map.tmp"}, {"d.brimlock-part/f", "d"},
  };
  for (std::size_t size : {100u, 300000u}) {
    for (const auto& names : sets) {
      SCOPED_TRACE(names[0] + " + " + names[1] + ", " + std::to_string(size) + " bytes");
      Files files;
      for (std::size_t i = 0; i < names.size(); ++i) files.push_back({names[i], pattern(size, static_cast<unsigned>(i + 1))});
      Sender s(files);
      Session ss;
      auto out = ss.run(s.long_code(), ss.dir.path());
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_TRUE(out->failed.empty());
      ASSERT_EQ(out->files.size(), names.size());
      std::size_t on_disk = 0;
      // Counts only regular files, so the "d" folder of the last set is not counted.
      for (const auto& e : fs::recursive_directory_iterator(ss.dir.path())) on_disk += e.is_regular_file();
      EXPECT_EQ(on_disk, names.size());
      expect_as_sent(*out, files);
    }
  }
}

// Names up to the file system's limit arrive like any other.
TEST(ReceiveSession, LongNamesArrive) {
  Files files;
  // With the 22-character suffix ".brimlock-part.map.tmp", a 233-character name reaches 255
  // exactly. The longer names here cannot take that suffix within 255 bytes.
  for (std::size_t len : {233u, 240u, 250u, 255u})
    files.push_back({std::string(len, static_cast<char>('a' + len % 26)), pattern(200000, static_cast<unsigned>(len))});
  files.push_back({"sub/" + std::string(255, 'q'), pattern(70000, 3)});
  Sender s(files);
  Session ss;
  auto out = ss.run(s.long_code(), ss.dir.path());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->failed.empty());
  ASSERT_EQ(out->files.size(), files.size());
  expect_as_sent(*out, files);
}

// Lowers the largest file this process may write for its scope (SIGXFSZ
// ignored, so a write past it fails instead), as a file system that takes
// no file that large (FAT32 past 4 GiB) would.
class FileSizeLimit {
 public:
  // A soft limit of 0 means the case sets no limit. Otherwise it saves the old limit, ignores
  // SIGXFSZ so that an oversized write returns an error, and lowers only the soft limit.
  explicit FileSizeLimit(rlim_t soft) {
    if (soft == 0) return;
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit now = old_;
    now.rlim_cur = soft;
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    set_ = ::setrlimit(RLIMIT_FSIZE, &now) == 0;
  }
  // Restores only when setrlimit succeeded, so a failed attempt leaves the saved values unused.
  ~FileSizeLimit() {
    if (!set_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  sighandler_t old_signal_ = SIG_DFL;
  bool set_ = false;
};

// A name in the save folder held by something a file cannot use, or a file
// larger than the folder's file system takes, fails that file alone, naming
// it and the reason; every other file arrives and the sender is told the
// receive is done.
TEST(ReceiveSession, ANameHeldBySomethingElseFailsOnlyThatFile) {
  testkit::EnvGuard env;
  // The guard restores the environment at scope end.
  env.set("BRIMLOCK_CONNS", "1");  // one worker: "p" is in place before "p/q" comes
  TempDir outside;
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::function<void(const fs::path& dir)> plant;
    std::string failed;  // "{dir}" stands for the save folder
    std::size_t first_size = 0;  // of the first file, when not a small one
    rlim_t size_limit = 0;       // of any file written, when limited
  };
  // Each case plants something in the save folder and names the one expected failure, with "{dir}"
  // replaced by the actual path below.
  const std::vector<Case> cases = {
      {"a file and a folder of one name", {"p", "p/q", "r.txt"}, [](const fs::path&) {},
       "p/q: 创建目录失败: {dir}/p: Not a directory"},
      {"a file where the share has a folder", {"a/b", "r.txt"},
       [](const fs::path& d) { testkit::write_file(d / "a", "mine"); }, "a/b: 创建目录失败: {dir}/a: Not a directory"},
      {"a link where the share has a folder", {"l/x", "r.txt"},
       [&](const fs::path& d) { fs::create_symlink(outside.path(), d / "l"); },
       "l/x: 创建目录失败: {dir}/l: Not a directory"},
      {"a FIFO at a data file's name", {"f.bin", "r.txt"},
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "f.bin.brimlock-part").c_str(), 0644), 0); },
       "f.bin: 创建临时文件失败: {dir}/f.bin.brimlock-part: 那里是一个命名管道 (FIFO), 不是普通文件"},
      {"a socket at a data file's name", {"s.bin", "r.txt"},
       [](const fs::path& d) { ASSERT_TRUE(testkit::plant_socket(d / "s.bin.brimlock-part")); },
       "s.bin: 创建临时文件失败: {dir}/s.bin.brimlock-part: 那里是一个套接字 (socket), 不是普通文件"},
      {"a file too large for the folder's file system", {"big.iso", "r.txt"}, [](const fs::path&) {},
       "big.iso: {dir}/big.iso 有 3.00 MB, 接收目录所在的文件系统存不下这么大的文件", 3 * 1024 * 1024, 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Files files;
    for (std::size_t i = 0; i < c.names.size(); ++i)
      files.push_back({c.names[i], pattern(i == 0 && c.first_size ? c.first_size : 100 + i, static_cast<unsigned>(i))});
    Sender s(files);
    Session ss;
    c.plant(ss.dir.path());
    std::optional<Result<RecvOutcome>> ran;
    {
      // The limit lasts only for the receive, so checks and temp-dir cleanup run with the old
      // limit.
      FileSizeLimit limit(c.size_limit);
      ran.emplace(ss.run(s.long_code(), ss.dir.path()));
    }
    auto& out = *ran;
    ASSERT_TRUE(out.ok()) << out.error().message();
    std::string failed = c.failed;
    // Replaces the first "{dir}". Each expected message here holds exactly one.
    failed.replace(failed.find("{dir}"), 5, ss.dir.path().string());
    EXPECT_EQ(out->failed, std::vector<std::string>{failed});
    std::set<std::string> received;
    for (const auto& f : out->files) received.insert(f.name);
    std::set<std::string> rest(c.names.begin(), c.names.end());
    // The failed file's name is the text before the first ':'. None of these names contains one.
    rest.erase(failed.substr(0, failed.find(':')));
    EXPECT_EQ(received, rest);
    expect_as_sent(*out, files);
    EXPECT_EQ(s.server.count("done"), 1);
    // The planted file keeps its bytes, so the failure did not overwrite it.
    if (c.names[0] == "a/b") EXPECT_EQ(read_file(ss.dir.path() / "a"), "mine");
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A file claiming more bytes than any disk holds ends at the space check,
// before anything is sized by the claim and before any data is asked for.
TEST(ReceiveSession, HugeClaimedSizeEndsAtTheSpaceCheck) {
  // Sizes of 2^50 and UINT64_MAX bytes are set on `man` after construction, which is what answer()
  // serves. This run passes false for force, unlike the others. The receive must end at the space
  // check without any data request.
  for (std::uint64_t size : {std::uint64_t(1) << 50, UINT64_MAX}) {
    SCOPED_TRACE(size);
    Sender s(Files{{"huge.bin", "x"}});
    s.man.files[0].size = size;
    s.man.total = size;
    Session ss;
    auto out = ss.run(s.long_code(), ss.dir.path(), false);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message().rfind("接收目录空间不足", 0), 0u) << out.error().message();
    EXPECT_EQ(s.data_targets().size(), 0u);
  }
}

TEST(ReceiveSession, ManyFilesAllPresentAreSkippedAndTheListIsCut) {
  std::vector<std::pair<std::string, std::string>> files;
  // 25000 empty files, matched on disk by empty files created below, so all of them are skipped.
  for (int i = 0; i < 25000; ++i) files.push_back({"d/" + std::to_string(i), ""});
  Sender s{Files(files)};
  Session ss;
  fs::create_directories(ss.dir.path() / "d");
  // The temporary ofstream creates an empty file and closes it at once.
  for (int i = 0; i < 25000; ++i) std::ofstream(ss.dir.path() / "d" / std::to_string(i));
  auto out = ss.run(s.long_code(), ss.dir.path());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->files.size(), 25000u);
  EXPECT_TRUE(std::all_of(out->files.begin(), out->files.end(), [](auto& f) { return f.skipped && !f.overwritten; }));
  EXPECT_EQ(s.data_targets().size(), 0u);
  EXPECT_EQ(s.server.requests("plan").at(0).body, R"({"need":0})");
  EXPECT_EQ(s.server.count("done"), 1);
  ASSERT_GE(ss.events.size(), 3u);
  auto* list = std::get_if<recv_event::FileList>(&ss.events[0]);
  ASSERT_TRUE(list);
  // The first event lists 20000 entries while still reporting all 25000 files. A Notice about the
  // skipped files follows it.
  EXPECT_EQ(list->entries.size(), 20000u);
  EXPECT_EQ(list->file_count, 25000u);
  auto* note = std::get_if<recv_event::Notice>(&ss.events[1]);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, "跳过 25000 个已收好的文件 (0 B), 本次只补剩下的");
  EXPECT_EQ(ss.progress->take_progress_snapshot().files_done, 25000u);
}

TEST(ReceiveSession, CancelledReceiveLeavesTheMapOfWhatArrived) {
  ::setenv("BRIMLOCK_CONNS", "1", 1);
  Sender s(Files{{"big.bin", pattern(100 * 65536, 9)}});
  s.script = [](Sender&, const Sender::Data& d) -> std::optional<HookReply> {
    // The second data request is dropped. The test cancels once two requests have arrived.
    if (d.nth == 2) return HookReply::hang_up();
    return std::nullopt;
  };
  Session ss;
  auto [tx, rx] = event_channel(ss.rt.executor());
  ReceiveEnv env;
  env.pool = &ss.rt.blocking();
  auto run = [](rt::Task<Result<RecvOutcome>> t) -> rt::Task<void> {
    auto out = co_await std::move(t);
    (void)out;
  };
  auto task = rt::spawn(ss.rt.executor(), run(receive(s.long_code(), ss.dir.path(), ss.progress, tx, 1, true, env)));
  wait_until([&] { return s.data_targets().size() == 2; });
  ASSERT_EQ(s.data_targets().size(), 2u);
  task.abort();
  auto r = testsupport::run_task(ss.rt, task.join());
  EXPECT_TRUE(r.cancelled());
  ::unsetenv("BRIMLOCK_CONNS");
  const fs::path map = ss.dir.path() / "big.bin.brimlock-part.map";
  // The map may be saved after the cancellation is seen, so the test waits for it before reading.
  wait_until([&] { return fs::exists(map); });
  const std::string bytes = read_file(map);
  // After the first 44 bytes, 13 bytes follow, enough for one bit for each of the 100 chunks.
  // Eight full bytes mark 64 chunks, matching the resumed request from=64.
  ASSERT_EQ(bytes.size(), 44u + 13);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[44 + i]), 0xffu) << i;
  for (int i = 8; i < 13; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[44 + i]), 0u) << i;
  // The next receive asks only for the rest.
  s.set_script(nullptr);
  auto out = ss.run(s.long_code(), ss.dir.path());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(s.data_targets().back(), "file/0?from=64&to=100");
  // The resumed run reports 64 chunks of 65536 bytes already present.
  EXPECT_EQ(out->resume, (event::ResumeSummary{0, 0, 1, 64 * 65536}));
}

TEST(ReceiveSession, CancelDuringReconcilingLeavesNoTicker) {
  std::vector<std::pair<std::string, std::string>> files;
  // 20000 one-byte files already on disk keep the receive in the Checking stage long enough to
  // cancel it there.
  for (int i = 0; i < 20000; ++i) files.push_back({"d/" + std::to_string(i), "x"});
  Sender s{Files(files)};
  Session ss;
  fs::create_directories(ss.dir.path() / "d");
  for (int i = 0; i < 20000; ++i) std::ofstream(ss.dir.path() / "d" / std::to_string(i)) << "x";
  auto [tx, rx] = event_channel(ss.rt.executor());
  ReceiveEnv env;
  env.pool = &ss.rt.blocking();
  auto run = [](rt::Task<Result<RecvOutcome>> t) -> rt::Task<void> {
    auto out = co_await std::move(t);
    (void)out;
  };
  auto task = rt::spawn(ss.rt.executor(), run(receive(s.long_code(), ss.dir.path(), ss.progress, tx, 1, true, env)));
  wait_until([&] { return std::holds_alternative<event::stage::Checking>(ss.progress->stage()); });
  ASSERT_TRUE(std::holds_alternative<event::stage::Checking>(ss.progress->stage()));
  task.abort();
  auto r = testsupport::run_task(ss.rt, task.join());
  EXPECT_TRUE(r.cancelled());
  // After the cancel, the stage is set by hand. If it stays unchanged 500 ms later, nothing left
  // over from the cancelled receive is still updating it. No plan request was sent.
  ss.progress->set_stage(event::stage::Transferring{});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ss.progress->stage(), event::RecvStage(event::stage::Transferring{}));
  EXPECT_EQ(s.server.count("plan"), 0);
}
