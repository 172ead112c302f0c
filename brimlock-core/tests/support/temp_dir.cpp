/*
 * File-system, environment and process helpers for tests. They include a temporary folder removed
 * on destruction and an environment guard that restores variables. Others write and list files
 * below a root, remove trees, read /proc status fields and open sockets, poll until a deadline,
 * and plant a Unix socket file. TempDir and EnvGuard undo their effects in their destructors.
 */
#include "temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <ftw.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace brimlock::testkit {

TempDir::TempDir(const std::string& prefix, fs::perms mode) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place and creates the folder owner-only; the requested mode is
  // applied afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  fs::permissions(path_, mode);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, old] : saved_) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void EnvGuard::save(const std::string& name) {
  // Only the first value is saved: after set("X","a") and then set("X","b"), the destructor
  // restores what X was before either call, or unsets it if it was absent.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void write_file_below(const fs::path& root, const std::string& rel, const std::string& data) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t from = 0;
  // Each folder is made and opened relative to the previous one's descriptor. mkdirat's error for
  // an existing folder is ignored, and a failed openat ends the walk. For "a/b/c.txt" this makes a
  // and a/b, then writes c.txt inside b.
  for (std::size_t slash = rel.find('/'); dir >= 0 && slash != std::string::npos; slash = rel.find('/', from)) {
    const std::string name = rel.substr(from, slash - from);
    ::mkdirat(dir, name.c_str(), 0755);
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    from = slash + 1;
  }
  if (dir < 0) throw std::runtime_error("cannot make the folders of " + rel.substr(0, 200));
  const int fd = ::openat(dir, rel.substr(from).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(dir);
  if (fd < 0) throw std::runtime_error("cannot write " + rel.substr(0, 200));
  // One write call must take every byte; a short write counts as failure.
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + rel.substr(0, 200));
}

std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    // Folders are walked from a stack, and names are relative to dir and joined by '/'. Anything
    // that is neither a regular file nor a folder, links included, is skipped.
    for (const auto& e : fs::directory_iterator(dir / rel)) {
      const std::string name = rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
      std::error_code ec;
      const auto st = e.symlink_status(ec);  // links are not followed
      if (fs::is_directory(st))
        folders.push_back(name);
      else if (fs::is_regular_file(st))
        out.insert(name);
    }
  }
  return out;
}

void remove_tree(const fs::path& dir) {
  // Children first; what cannot be removed is left, as remove_all would.
  auto remove_one = [](const char* path, const struct stat*, int, struct FTW*) {
    (void)std::remove(path);
    return 0;
  };
  ::nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::uint64_t proc_status_kib(int pid, std::string_view key) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The ':' check stops a key from matching a longer field name. strtoull skips the spaces and
    // stops at " kB", and a missing field gives 0.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a limit of zero still tests the condition once.
  return pred();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

bool plant_socket(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string at = p.string();
  // The path plus its terminating NUL must fit in sun_path.
  if (at.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const bool bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(sock);  // the socket file stays
  return bound;
}

std::vector<OpenSocket> open_sockets() {
  std::vector<OpenSocket> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = e.path().filename().string();
    auto target = fs::read_symlink(e.path(), ec);
    // Descriptors whose link cannot be read are skipped through ec, and only those whose target
    // begins with "socket:" are kept.
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    // "flags:" in fdinfo is octal and carries O_CLOEXEC.
    std::istringstream info(read_file(fs::path("/proc/self/fdinfo") / name));
    std::string key;
    while (info >> key) {
      if (key != "flags:") continue;
      unsigned long flags = 0;
      info >> std::oct >> flags;
      // Each entry records a socket descriptor's number and whether it carries close-on-exec.
      out.push_back({std::atoi(name.c_str()), (flags & O_CLOEXEC) != 0});
      break;
    }
  }
  return out;
}

}  // namespace brimlock::testkit
