/*
 * Gives each test a throwaway directory tree and points HOME and the XDG variables into it, and a
 * static guard does the same during static initialization, so code that runs before any Sandbox
 * exists already sees a temporary home. A Sandbox creates its root with home and runtime folders,
 * and its destructor restores owner permissions and then deletes the tree. The permission helpers
 * build files that only the current user can read, reached through folders that the user chosen by
 * run_unprivileged can pass through. run_unprivileged and run_bounded fork a child, and the child
 * sends back the string fn returns through a pipe. ReadFaults shares one global plan with a
 * platform file hook, and odd_entries pairs ways to make unusual directory entries with checks
 * that recognise them.
 */
#include "sandbox.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/files.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the trailing XXXXXX in the string's own buffer, so the returned string names
// the directory it created.
fs::path make_temp_root() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-app-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Every variable is overwritten (third argument 1), so a later Sandbox replaces an earlier one's
// values. The system data and config lists also point under root, so system-wide lookups stay
// inside it.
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
  // Runs during static initialization of g_early_guard, before main.
  EarlyGuard() {
    fs::path root = make_temp_root();
    fs::create_directories(root / "home");
    point_env_at(root, root / "home");
    early_root = root;
  }
  // The error_code overload keeps a failed removal at exit from throwing.
  ~EarlyGuard() {
    std::error_code ec;
    fs::remove_all(early_root, ec);
  }
  fs::path early_root;
} g_early_guard;

}  // namespace

// The variables are pointed last, only after home and runtime exist; runtime is restricted to the
// owner (0700).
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
    // Adds owner rwx to directories only. Symlinks are skipped because fs::permissions follows
    // them by default and would change the link's target instead.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

// Only the last path component follows $HOME/, so home/下载 becomes XDG_DOWNLOAD_DIR="$HOME/下载".
void Sandbox::write_user_dirs() const {
  fs::create_directories(config_home());
  write_text(config_home() / "user-dirs.dirs",
             "# written by the test\n"
             "XDG_DESKTOP_DIR=\"$HOME/" + desktop().filename().string() + "\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/" + downloads().filename().string() + "\"\n");
}

// Example: root /tmp/r and dir /tmp/r/home/a give rel home/a, so /tmp/r, /tmp/r/home and
// /tmp/r/home/a each gain others-execute only, which lets them be traversed but not listed. chown
// fails unless the process is root, and that failure throws.
void Sandbox::open_way_to(const fs::path& dir, bool give) const {
  const fs::path rel = dir.lexically_relative(root_);
  if (rel.empty() || *rel.begin() == "..") throw std::runtime_error("not inside the sandbox: " + dir.string());
  fs::path p = root_;
  fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  for (const auto& part : rel) {
    p /= part;
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  if (give && ::chown(dir.c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
    throw std::runtime_error("cannot give away " + dir.string());
}

// The file is written and made 0600 before its folder is opened and handed over, so the other user
// never sees it with wider permissions.
void Sandbox::leave_root_only(const fs::path& file, const std::string& text) const {
  write_text(file, text);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  open_way_to(file.parent_path(), true);
}

// The folder holding file is deleted first and then recreated, still owned by the current user and
// with only execute opened, so the other user can follow the link but cannot replace it.
void Sandbox::link_to_root_only(const fs::path& file, const fs::path& real, const std::string& text) const {
  const fs::path dir = file.parent_path();
  fs::remove_all(dir);
  write_text(real, text);
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  open_way_to(real.parent_path(), true);
  fs::create_directories(dir);
  fs::create_symlink(real, file);
  open_way_to(dir, false);
}

// Binary mode avoids newline translation. The stream state is checked after writing, so a failed
// open or write throws.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// If the process is not root, fn simply runs in the child as the current user.
std::string run_unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::getuid() == 0) {
      // The group is dropped before the user, because after setuid the process could no longer
      // call setgid. A failed drop exits with 3.
      if (::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) ::_exit(3);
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
  // Any signal or nonzero exit, including exit 3, returns the literal text "child failed" instead
  // of the output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// The parent polls waitpid every 10 ms until limit. On timeout the child is killed with SIGKILL
// and reaped, and the pipe is read only when the child ended on its own.
std::optional<std::string> run_bounded(const std::function<std::string()>& fn, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The address space in use now (huge under a sanitizer) plus 1 GiB.
    unsigned long pages = 0;
    // The first field of statm is the total program size in pages. For example, 100000 pages at
    // 4096 bytes is about 390 MiB, giving a cap of about 1.4 GiB. If statm cannot be read, no
    // limit is set.
    if (std::ifstream statm("/proc/self/statm"); statm >> pages) {
      const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
      const rlimit lim{cap, cap};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    // Whatever happens, this copy of the test program ends here.
    try {
      std::string out = fn();
      (void)!::write(fds[1], out.data(), out.size());
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while (ended && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // A timeout, a signal, or exit 2 from an exception thrown by fn all give nullopt.
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

namespace {

// One plan shared by the hook and by ReadFaults, with every field read and written under mu.
struct FaultPlan {
  std::mutex mu;
  std::string name;
  int errnum = 0;
  int left = 0;
  int given = 0;
} g_faults;

// Returning 0 lets the read proceed, and any other value fails it with that errno. Only the file
// name is compared, so a file with that name in any folder counts.
int fail_planned_reads(platform::FilePoint point, const fs::path& path) {
  if (point != platform::FilePoint::small_read) return 0;
  std::lock_guard lock(g_faults.mu);
  if (g_faults.left == 0 || path.filename() != g_faults.name) return 0;
  --g_faults.left;
  ++g_faults.given;
  return g_faults.errnum;
}

}  // namespace

// The plan is filled before the hook is installed. The destructor only removes the hook, and the
// next ReadFaults overwrites the plan.
ReadFaults::ReadFaults(std::string name, int errnum, int count) {
  {
    std::lock_guard lock(g_faults.mu);
    g_faults.name = std::move(name);
    g_faults.errnum = errnum;
    g_faults.left = count;
    g_faults.given = 0;
  }
  platform::set_file_test_hook(fail_planned_reads);
}

ReadFaults::~ReadFaults() { platform::set_file_test_hook(nullptr); }

int ReadFaults::given() const {
  std::lock_guard lock(g_faults.mu);
  return g_faults.given;
}

// Requires oversize >= valid.size(). For example, valid of 10 bytes and oversize 1000 gives 990
// trailing spaces. symlink_status inspects links without following them.
std::vector<OddEntry> odd_entries(const std::string& valid, std::size_t oversize) {
  auto kind = [](const fs::path& p) { return fs::symlink_status(p).type(); };
  return {
      {"FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       [kind](const fs::path& p) { return kind(p) == fs::file_type::fifo; }},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       [kind](const fs::path& p) { return kind(p) == fs::file_type::symlink && fs::read_symlink(p) == "/dev/zero"; }},
      {"folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_text(p / "inside", "kept");
       },
       [kind](const fs::path& p) { return kind(p) == fs::file_type::directory && read_text(p / "inside") == "kept"; }},
      {"oversized file", [valid, oversize](const fs::path& p) { write_text(p, valid + std::string(oversize - valid.size(), ' ')); },
       [kind, oversize](const fs::path& p) { return kind(p) == fs::file_type::regular && fs::file_size(p) == oversize; }},
  };
}

}  // namespace corvane::test
