#include "sandbox.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

fs::path make_temp_root() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-app-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void point_env_at(const fs::path& root, const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "usr-share").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "etc-xdg").c_str(), 1);
  ::unsetenv("BRIMLOCK_DATA_DIR");
}

// Before any test runs, the process already looks at a throwaway home.
struct EarlyGuard {
  EarlyGuard() {
    fs::path root = make_temp_root();
    fs::create_directories(root / "home");
    point_env_at(root, root / "home");
    early_root = root;
  }
  ~EarlyGuard() {
    std::error_code ec;
    fs::remove_all(early_root, ec);
  }
  fs::path early_root;
} g_early_guard;

}  // namespace

Sandbox::Sandbox() {
  root_ = make_temp_root();
  home_ = root_ / "home";
  fs::create_directories(home_);
  fs::create_directories(root_ / "runtime");
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  point_env_at(root_, home_);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

void Sandbox::write_user_dirs() const {
  fs::create_directories(config_home());
  write_text(config_home() / "user-dirs.dirs",
             "# written by the test\n"
             "XDG_DESKTOP_DIR=\"$HOME/" + desktop().filename().string() + "\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/" + downloads().filename().string() + "\"\n");
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string run_unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::getuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    }
    std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

}  // namespace corvane::test
