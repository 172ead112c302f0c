// The tunnel program found or downloaded: the pinned release's asset table,
// the packaged copy and PATH, and a download checked against its digest.
#include "tunnel_internal.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "brimlock/hex.hpp"
#include "brimlock/host.hpp"
#include "brimlock/http.hpp"
#include "brimlock/log.hpp"
#include "brimlock/net/http.hpp"

namespace brimlock::tunnel {

namespace fs = std::filesystem;

// Returns one static table, built on first call, that download_cloudflared searches by platform
// key; a row is used only if its digest field is 64 lowercase hex characters, so any other row
// makes the download for that platform fail before a network request is made.
const std::vector<CloudflaredAsset>& cloudflared_assets() {
  // The SHA-256 digests of the pinned release's assets. Until a row holds its
  // digest, the download for that platform is refused: an unchecked download
  // is never run.
  static const std::vector<CloudflaredAsset> table = {
      {"linux-x86_64", "cloudflared-linux-amd64", ""},
      {"linux-aarch64", "cloudflared-linux-arm64", ""},
      {"windows-x86_64", "cloudflared-windows-amd64.exe", ""},
      {"macos-x86_64", "cloudflared-darwin-amd64.tgz", ""},
      {"macos-aarch64", "cloudflared-darwin-arm64.tgz", ""},
  };
  return table;
}

// Builds the key from compile-time macros: a Linux x86-64 build gives "linux-x86_64", which
// matches the first table row, while an architecture outside the two checked gives "<os>-unknown",
// which matches no row, so download_cloudflared reports that no prebuilt program exists.
std::string cloudflared_platform_key() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "macos";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#else
  return os + "-unknown";
#endif
}

// Bundles the release host, this build's platform key and the asset table; the connect and read
// timeouts keep whatever defaults the type gives them.
CloudflaredSource CloudflaredSource::builtin() {
  CloudflaredSource s;
  s.base_url = "https://github.com";
  s.platform_key = cloudflared_platform_key();
  s.assets = cloudflared_assets();
  return s;
}

// The version sits in the path (data dir / bin / version / program), so a new pinned version is
// looked for in its own folder and an older copy is not picked up; fails only if the data dir
// cannot be found.
Result<fs::path> packaged_cloudflared_path() {
  BRIMLOCK_TRY(auto base, host::core_data_dir());
  return base / "bin" / std::string(CLOUDFLARED_VERSION) / std::string(CLOUDFLARED_PROGRAM);
}

namespace {
// Uses the error_code overload so a missing or unreadable path counts as false instead of
// throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

// Walks PATH entries in order and returns the first one holding a regular file with the program's
// name; unlike the lookup done at spawn time, it does not check the execute bit.
std::optional<fs::path> find_cloudflared_in_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    // An empty entry would mean the current folder; a program is not taken
    // from wherever we happen to run.
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(CLOUDFLARED_PROGRAM);
      if (is_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Search order: a non-empty BRIMLOCK_CLOUDFLARED value is taken as is, without checking that it
// exists; then the packaged copy; then PATH; only then a download into the packaged location,
// which reports progress through the cell.
rt::Task<Result<fs::path>> locate_cloudflared(StateCell cell, CloudflaredSource source) {
  if (const char* v = std::getenv("BRIMLOCK_CLOUDFLARED"); v && *v) co_return fs::path(v);
  auto packaged = packaged_cloudflared_path();
  if (!packaged.ok()) co_return packaged.error();
  if (is_file(packaged.value())) co_return packaged.value();
  if (auto found = find_cloudflared_in_path()) {
    log::info(kTarget, "使用系统里已装的 cloudflared", {{"path", found->string()}});
    co_return *found;
  }
  fs::path target = packaged.value();
  auto st = co_await download_cloudflared(cell, target, std::move(source));
  if (!st.ok()) co_return st.error();
  co_return packaged.value();
}

namespace {

// The computed digest is compared to this text byte for byte, so the table's digests must be in
// the same letter case as hex::encode's output.
bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Error cloudflared_download_failed(const Error& e) {
  return make_error("下载 cloudflared 失败 ({}; 可自行安装 cloudflared 放进 PATH)", net::network_error_text(e));
}

Error cloudflared_download_interrupted(const Error& e) {
  return make_error("下载 cloudflared 中断: {}", net::network_error_text(e));
}

// Loops because write may accept fewer bytes than asked; EINTR retries, and any other error stops
// with the OS text, leaving the bytes already written in place.
Status write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error(errno);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Owns one OpenSSL digest context, freed in the destructor; copying is deleted so the context is
// freed once, and hex() finalizes the digest, so it is called once per object.
struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx, p, n) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw std::runtime_error("SHA-256 final failed");
    return hex::encode(std::span<const std::uint8_t>(out, len));
  }
  EVP_MD_CTX* ctx;
};

// Unpacks a checked archive with tar into the target folder.
rt::Task<Status> unpack_tgz(const fs::path& archive, const fs::path& folder, const fs::path& packaged) {
  SpawnOptions so;
  so.program = "tar";
  so.args = {"-xzf", archive.string(), "-C", folder.string()};
  so.kill_on_drop = true;
  auto tar = spawn_child(so);
  if (!tar.ok()) co_return tar.error().context("解压 cloudflared 失败");
  auto code = co_await tar->wait();
  std::error_code ec;
  fs::remove(archive, ec);
  if (code != std::optional<int>(0) || !is_file(packaged)) co_return Error("解压 cloudflared 失败");
  co_return Status();
}

}  // namespace

// Picks the row, requires its digest, streams the body into a ".part" file beside the target while
// hashing it, compares digests, then either unpacks or marks the file executable and renames it
// into place; progress goes into the cell as (bytes done, total).
rt::Task<Status> download_cloudflared(StateCell cell, fs::path packaged, CloudflaredSource source) {
  auto row = std::find_if(source.assets.begin(), source.assets.end(),
                          [&](const CloudflaredAsset& a) { return a.platform_key == source.platform_key; });
  if (row == source.assets.end()) co_return Error("这个平台没有现成的 cloudflared, 请自行安装后放进 PATH");
  const CloudflaredAsset asset = *row;
  // Without a known digest the download could not be checked, and an
  // unchecked program is never run.
  if (!is_sha256_hex(asset.sha256))
    co_return Error("没有这个版本 cloudflared 的校验值, 不下载未经校验的程序 (可自行安装 cloudflared 放进 PATH)");

  auto url = format("{}/cloudflare/cloudflared/releases/download/{}/{}", source.base_url, CLOUDFLARED_VERSION,
                    asset.asset_name);
  log::info(kTarget, "下载 cloudflared", {{"url", url}});
  cell->set(TunnelState::downloading(0, 0));

  http::ClientOptions co;
  co.connect_timeout = source.connect_timeout;
  co.read_timeout = source.read_timeout;
  auto client = http::Client::build(co);
  if (!client.ok()) co_return client.error();
  http::Request req;
  req.url = url;
  auto sent = co_await client->send(std::move(req));
  if (!sent.ok()) co_return cloudflared_download_failed(sent.error());
  http::Response resp = std::move(sent).value();
  if (auto st = resp.error_for_status(); !st.ok()) co_return cloudflared_download_failed(st.error());
  // Without a Content-Length header the total stays 0, so observers see done growing over a total
  // of 0.
  std::uint64_t total = resp.content_length().value_or(0);

  fs::path folder = packaged.parent_path();
  if (folder.empty()) co_return Error("路径没有父目录");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return os_error(ec.value());
  // The part file sits in the target's folder, so the final rename stays on one filesystem and
  // replaces the target in a single step.
  fs::path part = folder / (asset.asset_name + ".part");
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) co_return os_error(errno);

  Sha256 sha;
  std::uint64_t done = 0;
  // Each 64 KiB chunk is written before it is hashed, so the digest covers exactly the bytes that
  // reached the file.
  std::vector<std::uint8_t> buf(64 * 1024);
  Status failed;
  for (;;) {
    std::span<std::uint8_t> room(buf);
    auto n = co_await resp.read_some(room);
    if (!n.ok()) {
      failed = cloudflared_download_interrupted(n.error());
      break;
    }
    if (n.value() == 0) break;
    if (auto w = write_all(fd, buf.data(), n.value()); !w.ok()) {
      failed = std::move(w);
      break;
    }
    sha.update(buf.data(), n.value());
    done += n.value();
    cell->set(TunnelState::downloading(done, total));
  }
  // A close error is recorded only if nothing failed earlier, so the first error is the one
  // returned.
  if (::close(fd) != 0 && failed.ok()) failed = os_error(errno);
  // A part file left by a failed download is not resumed; the next one truncates it.
  if (!failed.ok()) co_return failed;

  auto actual = sha.hex();
  // On a mismatch the part file is removed, unlike the failures above, where it is left to be
  // truncated by the next download.
  if (actual != asset.sha256) {
    fs::remove(part, ec);
    co_return make_error("下载的 cloudflared 校验不通过 (期望 {}, 实际 {}), 已丢弃", asset.sha256, actual);
  }

  // Archive assets are unpacked instead of renamed; unpack_tgz removes the part file itself.
  if (asset.asset_name.ends_with(".tgz")) {
    auto st = co_await unpack_tgz(part, folder, packaged);
    co_return st;
  }
  // Mode 0755 is set before the rename, so the program never appears at its final path without the
  // execute bit.
  if (::chmod(part.c_str(), 0755) != 0) co_return os_error(errno);
  if (::rename(part.c_str(), packaged.c_str()) != 0) co_return os_error(errno);
  co_return Status();
}

}  // namespace brimlock::tunnel
