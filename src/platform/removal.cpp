/*
 * Guards recursive removal of the program's own folders and the cleanup that runs after the
 * process ends. Every path is first made absolute and resolved (links and ".."), falling back to
 * lexical normalisation, and then compared component by component. removal_allowed is the single
 * gate: remove_tree_guarded and schedule_removal_after_exit remove only what it accepts, and
 * users_own_folder keeps the user's standard folders out of every rmdir list.
 */
#include "platform/removal.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;
using brimlock::Status;

namespace {

// An empty result means the path could not be made absolute; removal_allowed treats that as a
// refusal and users_own_folder treats it as the user's own folder, so either way nothing is
// removed.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return {};
  fs::path r = fs::weakly_canonical(abs, ec);
  // When resolving fails, ".." is still folded lexically, but links are left as written.
  if (ec) r = abs.lexically_normal();
  // Drop a trailing separator so "a/b/" compares equal to "a/b".
  if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();
  return r;
}

// `inner` equals `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, so "/a/bc" is not within "/a/b", while "/a/b/c" and "/a/b" itself
  // are; an outer path longer than the inner one returns false.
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
  // Home lying within the target means the target is home or one of its ancestors: with home
  // "/home/u", the target "/home" is refused.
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

bool users_own_folder(const fs::path& dir) {
  const fs::path d = resolved(dir);
  // An unresolvable path or "/" counts as the user's own, so remove_empty_folders never runs rmdir
  // on it.
  if (d.empty() || d == d.root_path()) return true;
  for (const auto& own : {home_dir(), local_app_data(), config_home(), cache_home(), desktop_dir(),
                          downloads_dir(), temp_dir()})
    if (own && resolved(*own) == d) return true;
  return false;
}

void remove_empty_folders(const std::vector<fs::path>& dirs) {
  for (const fs::path& d : dirs)
    if (!d.empty() && !users_own_folder(d)) (void)::rmdir(d.c_str());
}

Status schedule_removal_after_exit(const fs::path& file, const std::vector<fs::path>& folders,
                                   unsigned delay_secs, const std::vector<fs::path>& empty_after) {
  // $1 is the delay, $2 the file, $3 how many folders follow to remove with
  // all they hold; the arguments after those are folders to remove when
  // empty. Empty arguments are skipped.
  static const char kScript[] =
      "sleep \"$1\"\n"
      "if [ -n \"$2\" ]; then rm -f -- \"$2\" >/dev/null 2>&1; fi\n"
      "n=$3\n"
      "shift 3\n"
      "while [ \"$n\" -gt 0 ]; do\n"
      "  if [ -n \"$1\" ]; then rm -rf -- \"$1\" >/dev/null 2>&1; fi\n"
      "  shift\n"
      "  n=$((n - 1))\n"
      "done\n"
      "for d in \"$@\"; do\n"
      "  if [ -n \"$d\" ]; then rmdir -- \"$d\" >/dev/null 2>&1; fi\n"
      "done\n";
  // The name after the script becomes $0 of sh -c, so the delay is $1. With file f, trees A and B
  // and empty_after C, the arguments run delay, f, 2, A, B, C; after "shift 3" the loop removes A
  // and B, and "$@" is left holding C.
  std::vector<std::string> args = {"-c", kScript, "corvane-cleanup",
                                   std::to_string(delay_secs)};
  bool any = false;
  if (removal_allowed(file, folders) && !folders.empty()) {
    args.push_back(file.string());
    any = true;
  } else {
    // The empty placeholder keeps the count at $3 even when the file is refused.
    args.push_back("");
  }
  std::vector<std::string> trees;
  for (const fs::path& d : folders) {
    // Each folder is checked against the same list it belongs to, so it passes whenever it is an
    // acceptable root itself.
    if (removal_allowed(d, folders)) {
      trees.push_back(d.string());
      any = true;
    }
  }
  // Entries in empty_after alone are not enough to start the shell.
  if (!any) return os_error(EPERM);
  args.push_back(std::to_string(trees.size()));
  args.insert(args.end(), trees.begin(), trees.end());
  for (const fs::path& d : empty_after)
    if (!d.empty() && !users_own_folder(d)) args.push_back(d.string());
  // The shell is not a child of this process, so the unused pid needs no reaping.
  BRIMLOCK_TRY(pid_t pid, spawn_detached("/bin/sh", args));
  (void)pid;
  return {};
}

}  // namespace corvane::platform
