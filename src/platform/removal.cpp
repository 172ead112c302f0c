#include "platform/removal.hpp"

#include <cerrno>
#include <string>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;
using brimlock::Status;

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return {};
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) r = abs.lexically_normal();
  // Drop a trailing separator so "a/b/" compares equal to "a/b".
  if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();
  return r;
}

// `inner` equals `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

bool removal_allowed(const fs::path& target, const std::vector<fs::path>& roots) {
  if (target.empty()) return false;
  fs::path t = resolved(target);
  if (t.empty() || t == t.root_path()) return false;
  fs::path h;
  if (auto home = home_dir()) h = resolved(*home);
  if (!h.empty() && within(h, t)) return false;  // home or above it
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    fs::path r = resolved(root);
    // A root that is "/" or holds the home folder is no dedicated folder.
    if (r.empty() || r == r.root_path() || (!h.empty() && within(h, r))) continue;
    if (within(t, r)) return true;
  }
  return false;
}

Status remove_tree_guarded(const fs::path& target, const std::vector<fs::path>& roots) {
  if (!removal_allowed(target, roots)) return os_error(EPERM);
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return os_error(ec);
  return {};
}

Status schedule_removal_after_exit(const fs::path& file, const std::vector<fs::path>& folders,
                                   unsigned delay_secs) {
  // $1 is the delay, $2 the file, $3... the folders; empty ones are skipped.
  static const char kScript[] =
      "sleep \"$1\"\n"
      "if [ -n \"$2\" ]; then rm -f -- \"$2\" >/dev/null 2>&1; fi\n"
      "shift 2\n"
      "for d in \"$@\"; do\n"
      "  if [ -n \"$d\" ]; then rm -rf -- \"$d\" >/dev/null 2>&1; fi\n"
      "done\n";
  std::vector<std::string> args = {"-c", kScript, "corvane-cleanup",
                                   std::to_string(delay_secs)};
  bool any = false;
  if (removal_allowed(file, folders) && !folders.empty()) {
    args.push_back(file.string());
    any = true;
  } else {
    args.push_back("");
  }
  for (const fs::path& d : folders) {
    if (removal_allowed(d, folders)) {
      args.push_back(d.string());
      any = true;
    }
  }
  if (!any) return os_error(EPERM);
  BRIMLOCK_TRY(pid_t pid, spawn_detached("/bin/sh", args));
  (void)pid;
  return {};
}

}  // namespace corvane::platform
