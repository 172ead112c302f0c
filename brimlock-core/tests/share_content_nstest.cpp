// Content routes of a running share: manifest, files and ranges, bundles,
// tokens, the session table, plans, done, streaming limits and life cycle.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "brimlock/hex.hpp"
#include "brimlock/http_server.hpp"
#include "brimlock/random.hpp"
#include "brimlock/serve.hpp"
#include "share_fixture.hpp"

using namespace brimlock;
using namespace brimlock::testkit;
using namespace std::chrono_literals;

namespace {

// The per-chunk plaintext size the expectations below use, for example in progress positions.
constexpr std::uint64_t K = 65536;

class ShareContent : public ShareFixture {
 protected:
  void SetUp() override {
    // Sizes around a chunk boundary: empty, 1, one under, exactly one chunk, one over, and three
    // chunks plus 5. Their chunk counts are 1, 1, 1, 1, 2 and 4.
    make_files({0, 1, 65535, 65536, 65537, 3 * 65536 + 5});
    start();
  }
  // Content routes answer only under an opened session, so each test opens one first.
  void open(ShareClient& c) { ASSERT_EQ(c.session(share->keys()).status, 200u); }
};

}  // namespace

TEST_F(ShareContent, FilesAndRanges) {
  auto c = client(random_array<16>());
  open(c);
  auto m = c.fetch_manifest();
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The fetched manifest must equal the fixture's manifest exactly.
  EXPECT_EQ(*m, man);

  struct Range {
    std::string query;
    std::uint64_t from;
    std::uint64_t to;  // before cutting to the chunk count
  };
  // Each query is paired with the chunk range it should select. to is cut to the file's chunk
  // count n, so ?to=99 on the 4-chunk file selects chunks 0..4.
  for (std::size_t i = 0; i < man.files.size(); ++i) {
    auto n = wire::chunk_count(man.files[i].size);
    std::vector<Range> ranges = {
        {"", 0, n},
        {"?to=99", 0, 99},
        {"?from=0&to=" + std::to_string(n), 0, n},
        {"?from=" + std::to_string(n - 1), n - 1, n},
        {"?to=1", 0, 1},
        {"?from=abc&from=" + std::to_string(n - 1) + "&to=", n - 1, n},  // invalid and empty values are passed over
        {"?from=%31", 0, n},            // no percent-decoding
        {"?xfrom=1&from=+0", 0, n},
    };
    for (auto& r : ranges) {
      SCOPED_TRACE("file " + std::to_string(i) + " " + r.query);
      auto reply = c.get("file/" + std::to_string(i) + r.query);
      ASSERT_EQ(reply.status, 200u);
      ASSERT_TRUE(reply.complete);
      EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
      EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
      // open_stream decrypts the body with the session for the given chunk range, and the
      // plaintext must equal the same slice of the source.
      auto opened = open_stream(*c.current_session(), {part(i, r.from, r.to)}, reply.body);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ((*opened)[0], slice(i, r.from, r.to));
    }
    // Empty ranges.
    for (std::string q : std::vector<std::string>{"?from=" + std::to_string(n), "?from=2&to=1", "?from=0&to=0", "?from=99"})
      EXPECT_EQ(c.get("file/" + std::to_string(i) + q).status, 416u) << i << q;
  }
  // The empty file is one 16-byte chunk flagged last.
  EXPECT_EQ(c.get("file/0").body.size(), 16u);
  // Unknown or malformed indexes are 404.
  for (std::string p : {"file/6", "file/-1", "file/", "file/1x", "file/18446744073709551616", "files/1", "manifest/"})
    EXPECT_EQ(c.get(p).status, 404u) << p;
  // A leading '+' is accepted in a file index, as in from=+0, while -1, trailing text and values
  // past u64 are all 404.
  EXPECT_EQ(c.get("file/+1").status, 200u);
  // manifest is a GET route only.
  EXPECT_EQ(c.post("manifest", "").status, 404u) << "wrong method";

  // Each streamed chunk moved the accounting along.
  auto snap = progress->snapshot();
  // One receiver so far, and one manifest fetch counted at the manifest's own length.
  EXPECT_EQ(snap.receivers, 1u);
  EXPECT_GT(snap.file_bytes, 0u);
  EXPECT_EQ(snap.manifest_bytes, share->manifest_len());
}

TEST_F(ShareContent, Bundles) {
  auto c = client(random_array<16>());
  open(c);
  // to is exclusive: 0..6 covers all six files.
  auto r = c.get("bundle?from=0&to=6");
  ASSERT_EQ(r.status, 200u);
  std::vector<StreamPart> parts;
  for (std::size_t i = 0; i < 6; ++i) parts.push_back(part(i));
  auto opened = open_stream(*c.current_session(), parts, r.body);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*opened)[i], contents[i]);
  // Each chunk adds 16 bytes. The six files have 1+1+1+1+2+4 = 10 chunks, so the body is the total
  // plus 160.
  EXPECT_EQ(r.header("content-length"), std::to_string(man.total + 16 * (1 + 1 + 1 + 1 + 2 + 4)));

  auto sub = c.get("bundle?from=4&to=5");
  ASSERT_EQ(sub.status, 200u);
  // File 4 alone: 65537 bytes in two chunks, so 65537 + 2·16.
  EXPECT_EQ(sub.body.size(), 65537u + 32);

  // A bundle needs both bounds, with from below to, to at most the file count of 6, and numbers
  // that parse.
  for (std::string q : {"bundle", "bundle?from=0", "bundle?to=3", "bundle?from=3&to=3", "bundle?from=4&to=2",
                        "bundle?from=0&to=7", "bundle?from=x&to=2"})
    EXPECT_EQ(c.get(q).status, 400u) << q;

  // A changed source refuses the file and every bundle holding it.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  // Sets only file 2's modification time (UTIME_OMIT leaves its access time), so its stamp no
  // longer matches the manifest.
  ASSERT_EQ(::utimensat(AT_FDCWD, paths[2].c_str(), times, 0), 0);
  // The changed file is 410, and so is any bundle containing it; 3..6 does not contain it and
  // still streams.
  EXPECT_EQ(c.get("file/2").status, 410u);
  EXPECT_EQ(c.get("bundle?from=0&to=6").status, 410u);
  EXPECT_EQ(c.get("bundle?from=3&to=6").status, 200u);
  std::filesystem::remove(paths[5]);
  EXPECT_EQ(c.get("file/5").status, 410u);
  // Three 410 answers, three counted: file 2, the full bundle, and the removed file 5.
  EXPECT_EQ(progress->snapshot().changed_sources, 3u);
}

TEST_F(ShareContent, BundleOf4096Files) {
  // 4097 one-byte files, each one chunk of 1 + 16 = 17 bytes.
  make_files(std::vector<std::size_t>(4097, 1));
  share.reset();
  start();
  auto c = client(random_array<16>());
  open(c);
  // 4096 files in one bundle stream, 4096·17 bytes.
  auto all = c.get("bundle?from=0&to=4096");
  ASSERT_EQ(all.status, 200u);
  EXPECT_EQ(all.body.size(), 4096u * 17);
  // A span of 4097 files is refused. Yet 1..4097 works, so the limit is on how many files a bundle
  // spans, not on the index.
  EXPECT_EQ(c.get("bundle?from=0&to=4097").status, 400u);
  EXPECT_EQ(c.get("bundle?from=1&to=4097").status, 200u);
}

TEST_F(ShareContent, RequestTokens) {
  auto c = client(random_array<16>());
  open(c);
  auto good = crypto::request_token_header(*c.current_session());
  auto flipped = good;
  // Swapping the last digit between '0' and '1' changes a single bit of the token.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  auto upper = good;
  // Upper-cases everything after the 9-character scheme and its space, so the hex itself is the
  // only difference; only lower-case hex is accepted.
  for (std::size_t i = 9; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  auto unknown = *c.current_session();
  // Same keys, but a session id the server never issued.
  unknown.session_id = random_array<16>();
  struct Case {
    const char* name;
    std::optional<std::string> value;
    unsigned status;
  } cases[] = {
      {"valid", good, 200},
      {"missing", std::string(), 404},
      {"malformed", std::string("Brimlock abc.def"), 404},
      {"wrong scheme", "Bearer " + good.substr(9), 404},
      {"two spaces", "Brimlock  " + good.substr(9), 404},
      {"upper-case hex", upper, 404},
      {"unknown session", crypto::request_token_header(unknown), 404},
      {"one flipped bit", flipped, 404},
      {"non-ASCII byte", good + "\xc3\xa9", 404},
  };
  for (auto& k : cases) {
    HttpTestClient raw("127.0.0.1", share->lan_port());
    std::vector<std::pair<std::string, std::string>> h;
    // An empty value means no Authorization header at all.
    if (k.value && !k.value->empty()) h.emplace_back("Authorization", *k.value);
    auto r = raw.request("GET", c.prefix() + "manifest", h);
    EXPECT_EQ(r.status, k.status) << k.name;
    // Every refusal is an empty 404, so the replies give no sign of which check failed.
    if (k.status == 404) EXPECT_EQ(r.body, "") << k.name;
  }
  // A session is not bound to a connection.
  HttpTestClient other("127.0.0.1", share->lan_port());
  // A different TCP connection carrying the same header is served.
  EXPECT_EQ(other.request("GET", c.prefix() + "file/1", {{"Authorization", good}}).status, 200u);
  // Unknown paths under the prefix and outside it.
  EXPECT_EQ(c.get("nothing").status, 404u);
  HttpTestClient raw("127.0.0.1", share->lan_port());
  EXPECT_EQ(raw.request("GET", "/").status, 404u);
  EXPECT_EQ(raw.request("GET", "/v1/").status, 404u);
}

// 64 peers that each send a refused request and hold on to their
// connections, and 64 more that connect and say nothing, all from other
// addresses of one host: the receiver still gets a session and the files.
TEST_F(ShareContent, PeersHoldingSlotsLeaveRoomForTheReceiver) {
  std::vector<std::unique_ptr<HttpTestClient>> peers;
  for (int i = 0; i < 64; ++i) {
    auto p = std::make_unique<HttpTestClient>("127.0.0.1", share->lan_port());
    // Bound to another loopback address, so these peers come from a different source than the
    // receiver.
    p->bind_source("127.0.0.2");
    auto r = p->request("GET", "/v1/" + std::to_string(i));
    EXPECT_EQ(r.status, 404u) << i;
    // The server must close after the 404, so a refused peer cannot keep its slot.
    EXPECT_TRUE(r.closed) << "peer " << i << " keeps its connection after a refusal";
    peers.push_back(std::move(p));
  }
  for (int i = 0; i < 64; ++i) {
    auto p = std::make_unique<HttpTestClient>("127.0.0.1", share->lan_port());
    p->bind_source("127.0.0.3");
    // Silent connections are kept open for the rest of the test; attempts that fail to connect are
    // dropped.
    if (p->connect()) peers.push_back(std::move(p));
  }
  // The receiver connects from the default address and must still get a session and the files.
  auto c = client(random_array<16>());
  open(c);
  auto m = c.fetch_manifest();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, man);
  auto got = c.get("file/5");
  EXPECT_EQ(got.status, 200u);
}

TEST_F(ShareContent, ThirtyTwoSessionsThen503) {
  auto c = client(random_array<16>());
  crypto::SessionKeys s0, s1;
  // Session i is made at i seconds, so s0 is made at 0, s1 at 1, and the clock stands at 32 after
  // the loop.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(c.session(share->keys()).status, 200u) << i;
    if (i == 0) s0 = *c.current_session();
    if (i == 1) s1 = *c.current_session();
    clock->advance(1s);
  }
  EXPECT_EQ(c.session(share->keys()).status, 503u);
  // A session in use stays; one unused for 600 s makes room.
  clock->advance(468s);
  c.use_session(s0);
  EXPECT_EQ(c.get("manifest").status, 200u);
  // At 600 s, s1 has been idle 599 s and is kept.
  clock->advance(100s);
  EXPECT_EQ(c.session(share->keys()).status, 503u) << "the stalest was used 599 s ago";
  // At 601 s, s1 reaches 600 s idle and is pruned to make room for the new session.
  clock->advance(1s);
  EXPECT_EQ(c.session(share->keys()).status, 200u);
  c.use_session(s1);
  EXPECT_EQ(c.get("manifest").status, 404u) << "pruned";
  c.use_session(s0);
  EXPECT_EQ(c.get("manifest").status, 200u);
}

TEST_F(ShareContent, Plans) {
  auto c = client(random_array<16>());
  open(c);
  ASSERT_TRUE(c.fetch_manifest().ok());
  struct Case {
    std::string body;
    unsigned status;
    std::optional<std::uint64_t> need;
  } cases[] = {
      {R"({"need":5})", 204, 5},
      {R"([7])", 204, 7},
      {R"({"need":9,"other":[1,2]})", 204, 9},
      {R"({"need":18446744073709551615})", 204, 18446744073709551615ull},
      {R"({})", 400, {}},
      {R"({"need":1,"need":2})", 400, {}},
      {R"({"need":-1})", 400, {}},
      {R"({"need":1.5})", 400, {}},
      {R"([1,2])", 400, {}},
      {R"(need=1)", 400, {}},
      {"{\"need\":3," + std::string(1100, ' ') + "}", 400, {}},
  };
  // Accepted: an object whose single need key sits among other keys, or a one-element array, with
  // need up to u64 max. Refused: missing or duplicate need, negative or fractional values, longer
  // arrays, non-JSON text, and a body padded past 1100 bytes.
  for (auto& k : cases) {
    auto r = c.post("plan", k.body);
    EXPECT_EQ(r.status, k.status) << k.body.substr(0, 40);
    if (k.need) {
      EXPECT_TRUE(progress->snapshot().planned);
    }
  }
  // The last accepted plan decides the progress: total − need + streamed.
  ASSERT_EQ(c.post("plan", R"({"need":65537})").status, 204u);
  auto snap = progress->snapshot();
  EXPECT_EQ(snap.resumed, man.total - 65537);
}

TEST_F(ShareContent, DoneReleasesEverything) {
  arm();
  auto c = client(random_array<16>());
  open(c);
  ASSERT_TRUE(c.fetch_manifest().ok());
  // The body is ignored; the answer is 204 with no content-length header.
  auto r = c.post("done", "ignored body");
  EXPECT_EQ(r.status, 204u);
  EXPECT_FALSE(r.header("content-length").has_value());
  std::vector<std::string> kinds;
  while (auto n = share->notices().try_recv()) kinds.push_back(std::holds_alternative<serve::Released>(*n) ? "Released" : "other");
  EXPECT_EQ(kinds, std::vector<std::string>{"Released"});
  EXPECT_TRUE(progress->snapshot().released);
  EXPECT_EQ(progress->snapshot().done_receivers, 1u);
  // Everything answers 404 now, and the port stays open.
  EXPECT_EQ(c.get("manifest").status, 404u);
  EXPECT_EQ(c.post("done", "").status, 404u);
  EXPECT_EQ(c.ping(pair_id).status, 404u);
  EXPECT_EQ(c.session(share->keys()).status, 404u);
  // Releasing again after done posts no second notice.
  serve::release_codes(*share);
  EXPECT_FALSE(share->notices().try_recv().has_value()) << "released once";
}

TEST_F(ShareContent, IdleExpiry) {
  share.reset();
  // A 60 s idle limit on the test clock.
  start(nullptr, 60s);
  arm();
  auto c = client(random_array<16>());
  open(c);
  // Waits until the idle timer sleeps on the test clock before advancing it, so the advance is not
  // lost before the timer registers.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
  clock->advance(30s);
  // At 30 s, a request restarts the idle period.
  ASSERT_EQ(c.get("manifest").status, 200u) << "activity moves the idle start";
  ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
  // 35 s since that request, still under 60.
  clock->advance(35s);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
  EXPECT_FALSE(progress->expired()) << "35 s since the last request";
  // A ping does not restart the idle period.
  EXPECT_EQ(c.ping(pair_id).status, 204u) << "pings are not activity";
  // 25 s more makes 60 since the last request, so the share expires.
  clock->advance(25s);
  ASSERT_TRUE(eventually([&] { return progress->expired(); }));
  EXPECT_EQ(c.get("manifest").status, 404u);
  EXPECT_EQ(c.ping(pair_id).status, 404u);
  HttpTestClient raw("127.0.0.1", share->lan_port());
  // After expiry every route is 404, but the port still accepts connections.
  EXPECT_TRUE(raw.connect()) << "the listener stays open";
}

TEST_F(ShareContent, Ipv4OnlyListener) {
  share.reset();
  // A fixture field read by start(); false gives an IPv4-only listener.
  ipv6 = false;
  start();
  auto c = client(random_array<16>());
  open(c);
  EXPECT_TRUE(c.fetch_manifest().ok());
}

// ---------------------------------------------------------------------------
// Streaming limits

class ShareStreaming : public ShareFixture {
 protected:
  void SetUp() override {
    // One 64 MiB file: 1024 chunks, far more than a 256 KiB receive buffer holds.
    make_files({64 * 1024 * 1024});
    start();
  }
  // A hand-written request, so the test can send it and then leave the response unread.
  std::string get_request(ShareClient& c) {
    return "GET " + c.prefix() + "file/0 HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           crypto::request_token_header(*c.current_session()) + "\r\n\r\n";
  }
};

TEST_F(ShareStreaming, SlowReaderKeepsSealedChunksBounded) {
  auto c = client(random_array<16>());
  ASSERT_EQ(c.session(share->keys()).status, 200u);
  ASSERT_TRUE(c.fetch_manifest().ok());  // counted from the manifest on
  auto& raw = c.http();
  raw.connect();
  // A small receive buffer fills quickly, so the server's producer stalls.
  raw.set_receive_buffer(256 * 1024);
  ASSERT_TRUE(raw.send_raw(get_request(c)));
  // Wait until the producer stalls behind the unread socket.
  std::uint64_t last = UINT64_MAX;
  // Up to 200 polls 20 ms apart; it stops once file_bytes is nonzero and unchanged between two
  // polls.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(20ms);
    auto now = progress->snapshot().file_bytes;
    if (now == last && now > 0) break;
    last = now;
  }
  EXPECT_LT(progress->snapshot().file_bytes, 64u * 1024 * 1024);
  // While the reader is stalled, the number of live sealed chunks stays within the stream queue
  // length.
  EXPECT_LE(httpd::StreamChunk::alive(), httpd::kStreamQueue);
  // The client goes: its producer ends and every chunk is freed.
  raw.close();
  EXPECT_TRUE(eventually([] { return httpd::StreamChunk::alive() == 0; }));
}

TEST_F(ShareStreaming, DroppingTheShareEndsTheBodyShort) {
  auto c = client(random_array<16>());
  ASSERT_EQ(c.session(share->keys()).status, 200u);
  ASSERT_TRUE(c.fetch_manifest().ok());  // counted from the manifest on
  auto& raw = c.http();
  raw.connect();
  raw.set_receive_buffer(256 * 1024);
  ASSERT_TRUE(raw.send_raw(get_request(c)));
  ASSERT_TRUE(eventually([&] { return progress->snapshot().file_bytes > 0; }));
  // Dropping the share mid-body must close the connection.
  share.reset();
  std::string got;
  // Reads until the peer closes, for at most 200 × 50 ms.
  for (int i = 0; i < 200 && raw.connected(); ++i) got += raw.read_raw(1 << 24, 50ms);
  EXPECT_FALSE(raw.connected()) << "the connection is dropped";
  // The full body would be the content plus 16 bytes for each of its 1024 chunks; fewer bytes
  // arrived.
  EXPECT_LT(got.size(), 64u * 1024 * 1024 + 1024 * 16) << "short of the content length";
  EXPECT_TRUE(eventually([] { return httpd::StreamChunk::alive() == 0; }));
}

TEST_F(ShareStreaming, StoppedShareEndsLoopbackStreamsShort) {
  // A separately bound loopback server, whose slot start() takes.
  auto bound = serve::bind_local_server(runtime());
  ASSERT_TRUE(bound.ok());
  auto local = std::move(bound).value();
  share.reset();
  start(local.slot);
  ShareClient c("127.0.0.1", local.port, random_array<16>());
  ASSERT_EQ(c.session(share->keys()).status, 200u);
  ASSERT_TRUE(c.fetch_manifest().ok());  // counted from the manifest on
  auto& raw = c.http();
  raw.connect();
  raw.set_receive_buffer(256 * 1024);
  ASSERT_TRUE(raw.send_raw(get_request(c)));
  ASSERT_TRUE(eventually([&] { return progress->snapshot().file_bytes > 0; }));
  share.reset();  // the tunnel connection itself outlives the share
  std::string got;
  for (int i = 0; i < 400 && raw.connected(); ++i) got += raw.read_raw(1 << 24, 50ms);
  EXPECT_FALSE(raw.connected()) << "a short body closes the connection";
  EXPECT_LT(got.size(), 64u * 1024 * 1024);
}

TEST_F(ShareStreaming, WholeLargeFileOpens) {
  auto c = client(random_array<16>());
  ASSERT_EQ(c.session(share->keys()).status, 200u);
  // Chunks 500..1000 of the 1024-chunk file.
  auto r = c.get("file/0?from=500&to=1000");
  ASSERT_EQ(r.status, 200u);
  auto opened = open_stream(*c.current_session(), {part(0, 500, 1000)}, r.body);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ((*opened)[0], slice(0, 500, 1000));
  // Progress lists this file as active at byte 1000·K, the end of the last chunk served.
  EXPECT_TRUE(eventually([&] {
    auto files = progress->take_files();
    return files.active.size() == 1 && files.active[0].position == 1000 * K;
  }));
}

TEST_F(ShareStreaming, ParallelRangesArriveIntact) {
  // Chunk buffers are reused between responses: parallel streams must still
  // each get their own bytes, every one sealed right.
  constexpr int kClients = 4;
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> threads;
  auto id = random_array<16>();  // one receiver, several connections
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto c = client(id);
      if (c.session(share->keys()).status != 200) {
        errors[i] = "no session";
        return;
      }
      for (int round = 0; round < 2; ++round) {
        // Each client and round asks for its own 150-chunk window; for example, client 2 in round
        // 1 asks for 237..387.
        std::uint64_t from = 100 * i + 37 * round, to = from + 150;
        auto r = c.get("file/0?from=" + std::to_string(from) + "&to=" + std::to_string(to));
        if (r.status != 200) {
          errors[i] = "status " + std::to_string(r.status);
          return;
        }
        auto opened = open_stream(*c.current_session(), {part(0, from, to)}, r.body);
        if (!opened.ok()) {
          errors[i] = opened.error().message();
          return;
        }
        if ((*opened)[0] != slice(0, from, to)) {
          errors[i] = "wrong plaintext";
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(errors[i], "") << "client " << i;
  // Once every response is done, no sealed chunk stays alive.
  EXPECT_TRUE(eventually([] { return httpd::StreamChunk::alive() == 0; }));
}

TEST_F(ShareContent, OpenerSources) {
  // A staged item served through an opener: its length and stamp stand for
  // the file's metadata (a stamp is ignored when the manifest mtime is 0).
  auto staged = dir / "staged.txt";
  std::ofstream(staged) << "你好, 世界";
  std::string text = "你好, 世界";
  auto opener = [staged](std::uint64_t len, std::uint64_t stamp) {
    serve::SourceOpener o;
    o.label = "staged text";
    o.open = [staged]() -> Result<int> { return ::open(staged.c_str(), O_RDONLY | O_CLOEXEC); };
    o.len = len;
    o.stamp = stamp;
    return std::make_shared<const serve::SourceOpener>(std::move(o));
  };
  man = manifest::Manifest{};
  for (int i = 0; i < 3; ++i)
    man.files.push_back(manifest::FileEntry{"t" + std::to_string(i) + ".txt", text.size(), i == 1 ? 0u : 42u, blake3_of(text)});
  man.total = 3 * text.size();
  // Stamps 42, 7 and 43. File 0 matches, file 1 differs but its mtime is 0, and file 2 differs.
  std::vector<serve::ShareSource> sources{opener(text.size(), 42), opener(text.size(), 7), opener(text.size(), 43)};
  share.reset();
  auto h = serve::start_share(runtime(), nullptr, man, std::move(sources), progress, std::chrono::hours(1));
  ASSERT_TRUE(h.ok());
  share.emplace(std::move(h).value());
  auto c = client(random_array<16>());
  open(c);
  for (int i : {0, 1}) {
    auto r = c.get("file/" + std::to_string(i));
    ASSERT_EQ(r.status, 200u) << i;
    auto opened = open_stream(*c.current_session(), {StreamPart{static_cast<std::uint32_t>(i), text.size(), man.files[i].mtime}}, r.body);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ((*opened)[0], text);
  }
  // File 2's stamp is 43 against its manifest mtime of 42, so it is refused as changed.
  EXPECT_EQ(c.get("file/2").status, 410u) << "stamp differs";
}
