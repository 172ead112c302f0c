// One client downloads one large file from a real share over loopback with
// 1, 3 and 6 parallel range requests; next to it the seal-only throughput of
// the same bytes (read + seal, no network), and the sender's peak memory.
// Each download runs twice: with a plain socket reader, and with the core's
// HTTP client reading 65,552-byte pieces (as download workers do).
//
// The client runs as a child process (this binary with "client ..." or
// "hclient ...") so the sender's peak resident memory is measured on its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/wire.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/http.hpp"
#include "brimlock/serve.hpp"
#include "brimlock/upload.hpp"

extern char** environ;

using namespace brimlock;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Scans /proc/self/status for the VmHWM line (peak resident memory, in KiB) and parses the number
// after its six-character prefix; returns -1 when the line is absent.
long vm_hwm_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
// Writes to /proc/self/clear_refs before each round so that vm_hwm_kib afterwards reports the peak
// of that round alone, not of the whole run.
void reset_hwm() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Returns a connected loopback socket, or -1 when connect fails; the caller never sees a half-open
// descriptor because it is closed on failure.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Disables Nagle so the small request is sent at once instead of waiting to be coalesced.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may accept only part of the string; MSG_NOSIGNAL turns a closed peer into a
// -1 return instead of a SIGPIPE that would kill the process.
bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response; returns (status, body bytes counted). Body discarded
// unless keep is given.
std::pair<int, std::uint64_t> read_response(int fd, std::string* keep) {
  std::string head;
  // A 1 MiB buffer serves both the header reads and the body reads, so a large first recv may
  // already hold part of the body.
  std::vector<char> buf(1 << 20);
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {0, 0};
    head.append(buf.data(), static_cast<std::size_t>(n));
    header_end = head.find("\r\n\r\n");
  }
  // The status code starts at offset 9, just after "HTTP/1.1 ".
  int status = std::atoi(head.c_str() + 9);
  std::uint64_t len = 0;
  // Both lower-case and capitalised spellings are tried; with neither present, len stays 0 and
  // only body bytes that arrived with the headers are counted.
  auto p = head.find("content-length: ");
  if (p == std::string::npos) p = head.find("Content-Length: ");
  if (p != std::string::npos && p < header_end) len = std::stoull(head.substr(p + 16));
  // Body bytes already received together with the headers count toward len.
  std::uint64_t got = head.size() - (header_end + 4);
  if (keep) keep->assign(head.substr(header_end + 4));
  while (got < len) {
    // Never asks for more than the bytes still owed, so a following response on the same socket is
    // not consumed.
    auto n = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), len - got), 0);
    if (n <= 0) break;
    if (keep) keep->append(buf.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  return {status, got};
}

int client_main(int argc, char** argv) {
  // client <port> <prefix> <authorization> <chunks> <conns>
  if (argc < 7) return 2;
  auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  std::string prefix = argv[3], auth = argv[4];
  std::uint64_t chunks = std::stoull(argv[5]);
  int conns = std::stoi(argv[6]);
  std::vector<std::uint64_t> got(conns, 0);
  std::vector<int> ok(conns, 0);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      // Splits the chunk indices into consecutive ranges whose bounds meet, e.g. 10 chunks over 3
      // connections give 0–3, 3–6 and 6–10.
      auto from = chunks * i / conns, to = chunks * (i + 1) / conns;
      int fd = connect_loopback(port);
      if (fd < 0) return;
      std::string req = "GET " + prefix + "file/0?from=" + std::to_string(from) + "&to=" + std::to_string(to) +
                        " HTTP/1.1\r\nHost: bench\r\nAuthorization: " + auth + "\r\n\r\n";
      if (send_all(fd, req)) {
        auto [status, n] = read_response(fd, nullptr);
        // Each thread writes only its own slot of got and ok, so no lock is needed; the totals are
        // read after every join.
        ok[i] = status == 200;
        got[i] = n;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double s = secs_since(t0);
  std::uint64_t total = 0;
  int good = 0;
  for (int i = 0; i < conns; ++i) total += got[i], good += ok[i];
  // The parent parses this exact line: sealed bytes received, elapsed seconds, number of 200
  // responses.
  std::printf("%llu %.6f %d\n", static_cast<unsigned long long>(total), s, good);
  return 0;
}

rt::Task<std::uint64_t> hclient_one(http::Client c, std::string url, std::string auth) {
  http::Request req;
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", std::move(auth));
  auto r = co_await c.send(std::move(req));
  if (!r || r->status() != 200) co_return 0;
  http::Response resp = std::move(r).value();
  // Each read asks for one sealed chunk (chunk plus 16-byte tag), the piece size download workers
  // use.
  std::vector<std::uint8_t> buf(wire::kChunkSize + crypto::kTagSize);
  std::uint64_t total = 0;
  for (;;) {
    std::span<std::uint8_t> s(buf);
    auto n = co_await resp.read_exact(s);
    // Stops on a read error or end of body; total counts sealed bytes, matching what the parent
    // compares against.
    if (!n || *n == 0) break;
    total += *n;
  }
  co_return total;
}

// The same download through the core's HTTP client.
int hclient_main(int argc, char** argv) {
  if (argc < 7) return 2;
  std::string port = argv[2], prefix = argv[3], auth = argv[4];
  std::uint64_t chunks = std::stoull(argv[5]);
  int conns = std::stoi(argv[6]);
  // One worker per connection plus one more.
  rt::Runtime runtime(static_cast<std::size_t>(conns) + 1);
  http::ClientOptions o;
  o.proxy_from_env = false;
  auto c = std::move(http::Client::build(o)).value();
  auto t0 = Clock::now();
  std::vector<rt::TaskHandle<std::uint64_t>> tasks;
  for (int i = 0; i < conns; ++i) {
    // Uses the same range split as client_main so both readers fetch identical byte ranges.
    auto from = chunks * i / conns, to = chunks * (i + 1) / conns;
    auto url = "http://127.0.0.1:" + port + prefix + "file/0?from=" + std::to_string(from) + "&to=" + std::to_string(to);
    tasks.push_back(rt::spawn(runtime.executor(), hclient_one(c, url, auth)));
  }
  std::uint64_t total = 0;
  int good = 0;
  for (auto& t : tasks) {
    auto r = rt::block_on(runtime.executor(), t.join());
    if (r.ok() && r.value() > 0) total += r.value(), ++good;
  }
  double s = secs_since(t0);
  std::printf("%llu %.6f %d\n", static_cast<unsigned long long>(total), s, good);
  std::fflush(stdout);
  // Ends without running destructors of the runtime and client; stdout is flushed first because
  // _Exit does not flush stdio buffers.
  std::_Exit(0);
}

// Read + seal the same bytes with `threads` threads, no network.
double seal_only(const std::string& path, std::uint64_t size, int threads, const crypto::SessionKeys& keys,
                 std::uint64_t mtime) {
  // Uses the same file index, size and mtime as the share so the work matches what the sender does
  // per chunk.
  auto cipher = crypto::file_cipher(keys, 0, size, mtime);
  auto n = wire::chunk_count(size);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<std::uint8_t> buf;
      // Each thread takes a contiguous slice of chunk indices, split the same way as the download
      // ranges.
      for (auto i = n * t / threads; i < n * (t + 1) / threads; ++i) {
        auto len = wire::chunk_len(size, i);
        buf.resize(len);
        // Each thread opens its own descriptor and uses pread, so threads share no file offset; a
        // short read ends that thread's slice.
        if (::pread(fd, buf.data(), len, static_cast<off_t>(i * wire::kChunkSize)) != static_cast<ssize_t>(len)) break;
        // The last flag is set only for the file's final chunk, which may be shorter than a full
        // chunk.
        crypto::seal_chunk(cipher, i, i + 1 == n, buf);
      }
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  // Rate in plaintext bytes per second, comparable with the download figure.
  return static_cast<double>(size) / secs_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are dispatched before any setup, so a spawned client never creates or serves
  // the test file.
  if (argc > 1 && std::string(argv[1]) == "client") return client_main(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "hclient") return hclient_main(argc, argv);
  std::uint64_t mib = 2048;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  // E.g. the default 2048 MiB gives 2,147,483,648 bytes.
  std::uint64_t size = mib * 1024 * 1024;
  auto path = (std::filesystem::path(dir) / "brimlock-serve-bench.bin").string();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(8 << 20);
    // Fills the block with a repeating byte pattern, so the file's contents do not depend on the
    // machine.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) % 251);
    for (std::uint64_t off = 0; off < size; off += block.size())
      f.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - off)));
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The modification time in nanoseconds, e.g. 10 s and 5 ns give 10,000,000,005; the manifest
  // entry and seal_only must both use this same value.
  std::uint64_t mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + st.st_mtim.tv_nsec;

  rt::Runtime runtime(std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 0);
  serve::ShareRuntime run;
  run.ex = runtime.executor();
  run.pool = &runtime.blocking();
  manifest::Manifest m;
  m.total = size;
  // A one-file manifest whose size and mtime match the file written above.
  m.files.push_back(manifest::FileEntry{"bench.bin", size, mtime, manifest::Digest{}});
  auto progress = std::make_shared<upload::UploadProgress>();
  std::vector<serve::ShareSource> sources{std::filesystem::path(path)};
  auto share = serve::start_share(run, nullptr, m, sources, progress, std::chrono::hours(1));
  if (!share.ok()) {
    std::fprintf(stderr, "start_share: %s\n", share.error().message().c_str());
    return 1;
  }
  auto keys = share->keys();
  auto prefix = serve::share_route_prefix(keys).first;

  // A session by the long-code handshake.
  auto hs = crypto::handshake_client_start(keys);
  int fd = connect_loopback(share->lan_port());
  std::string body(reinterpret_cast<const char*>(hs.body.data()), hs.body.size());
  // The body is the 64-byte handshake request, matching the Content-Length given.
  send_all(fd, "POST " + prefix + "session HTTP/1.1\r\nHost: bench\r\nContent-Length: 64\r\n\r\n" + body);
  std::string reply;
  auto [status, n] = read_response(fd, &reply);
  ::close(fd);
  // A successful handshake reply is exactly 80 bytes; anything else aborts the run.
  if (status != 200 || reply.size() != 80) {
    std::fprintf(stderr, "session: %d\n", status);
    return 1;
  }
  auto session = crypto::handshake_client_finish(std::move(hs), keys, crypto::as_bytes(reply));
  if (!session.ok()) return 1;
  auto auth = crypto::request_token_header(session.value());
  auto chunks = wire::chunk_count(size);
  // The byte count each download must reach: plaintext plus one 16-byte tag per chunk.
  auto sealed = size + chunks * crypto::kTagSize;

  std::printf("file %llu MiB, %u logical processors\n", static_cast<unsigned long long>(mib),
              std::thread::hardware_concurrency());
  std::printf("%-6s %14s %14s %14s %10s %16s\n", "conns", "download MB/s", "http-cl MB/s", "seal MB/s", "ratio",
              "sender peak MiB");
  auto download = [&](const char* mode, int conns) -> double {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end; dup2 clears close-on-exec on the copy, so
    // only descriptor 1 survives the exec.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    std::vector<std::string> args = {"bench_serve", mode, std::to_string(share->lan_port()), prefix, auth,
                                     std::to_string(chunks), std::to_string(conns)};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid;
    // Re-executes this same binary in client or hclient mode, so the sender's memory peak stays
    // separate from the client's.
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, cargs.data(), environ) != 0) return 0;
    ::close(pipefd[1]);
    std::string out;
    char tmp[256];
    ssize_t r;
    while ((r = ::read(pipefd[0], tmp, sizeof tmp)) > 0) out.append(tmp, static_cast<std::size_t>(r));
    ::close(pipefd[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    unsigned long long got = 0;
    double secs = 0;
    int good = 0;
    std::sscanf(out.c_str(), "%llu %lf %d", &got, &secs, &good);
    // A short total or a failed connection is reported but the rate is still printed.
    if (got != sealed || good != conns)
      std::printf("  (%s short: %llu of %llu bytes, %d/%d ok)\n", mode, got, static_cast<unsigned long long>(sealed),
                  good, conns);
    // secs is 0 if the child printed nothing, which makes this rate infinite.
    return static_cast<double>(size) / secs;  // plaintext bytes per second
  };
  for (int conns : {1, 3, 6}) {
    double seal = seal_only(path, size, conns, session.value(), mtime);
    // The memory peak is reset after the seal-only pass, so the printed figure covers only the two
    // downloads of this round.
    reset_hwm();
    double dl = download("client", conns);
    double hdl = download("hclient", conns);
    // The ratio compares the plain-socket download rate with the seal-only rate for the same
    // connection count.
    std::printf("%-6d %14.0f %14.0f %14.0f %10.2f %16.1f\n", conns, dl / 1e6, hdl / 1e6, seal / 1e6, dl / seal,
                vm_hwm_kib() / 1024.0);
  }
  // Drops the running share's handle before its source file is deleted.
  share = serve::ShareHandle();
  std::filesystem::remove(path);
  return 0;
}
