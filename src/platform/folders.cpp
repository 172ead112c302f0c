/*
 * Resolves the user's folders from the environment, the password database and the XDG user-dirs
 * file, working each answer out again on every call. An environment value counts only when it is
 * absolute; otherwise a default below the home folder is used. The download and desktop folders
 * come from the last well-formed quoted entry in user-dirs.dirs below the config home, with a
 * leading "$HOME" expanded. An entry equal to the home folder means the folder is disabled.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // A relative or empty value, such as XDG_CONFIG_HOME=cfg, is ignored exactly as if the variable
  // were unset.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// For example, with XDG_CONFIG_HOME=cfg and HOME=/home/u, config_home gives /home/u/.config.
std::optional<fs::path> under_home(const char* env, const char* rel) {
  if (auto p = absolute_env(env)) return p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / rel;
}

// One entry of user-dirs.dirs: XDG_<NAME>_DIR="$HOME/sub" or "/abs/path"; none
// when the file or the entry is missing.
std::optional<fs::path> user_dir(const std::string& key) {
  auto cfg = config_home();
  auto home = home_dir();
  if (!cfg || !home) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    // This is only a prefix match. A longer name such as XDG_DOWNLOAD_DIRX is rejected below,
    // because the next non-blank character after the key must be '='.
    if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
    i += key.size();
    i = line.find_first_not_of(" \t", i);
    if (i == std::string::npos || line[i] != '=') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line[i] != '"') continue;
    ++i;
    std::string value;
    bool closed = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      // A backslash takes the next character literally, so \" stays inside the value. A backslash
      // at the very end of the line is kept as it is.
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    fs::path p;
    // "$HOME/Downloads" gives /home/u/Downloads and "$HOME" alone gives the home folder. Extra
    // slashes are dropped, so "$HOME//x" gives /home/u/x. "$HOMEX" fails both tests and the entry
    // is skipped.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      p = rest.empty() ? *home : *home / rest;
    } else if (!value.empty() && value[0] == '/') {
      p = value;
    } else {
      continue;
    }
    found = p;  // the last entry wins
  }
  return found;
}

// Set to the home folder itself: the folder is disabled.
bool is_home(const fs::path& p) {
  auto home = home_dir();
  // Appending "" adds a trailing separator, so "/home/u" and "/home/u/" compare equal. The
  // comparison is purely lexical: a link that leads to the home folder does not count.
  return home && (p.lexically_normal() / "") == (home->lexically_normal() / "");
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  // If the account's entry does not fit this buffer, getpwuid_r fails and no home folder is found.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] == '/')
    return fs::path(res->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> local_app_data() { return under_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home() { return under_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> cache_home() { return under_home("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> profile_dir() { return home_dir(); }
std::optional<fs::path> downloads_dir() {
  auto d = user_dir("XDG_DOWNLOAD_DIR");
  if (!d || is_home(*d)) return std::nullopt;
  return d;
}

std::optional<fs::path> desktop_dir() {
  auto d = user_dir("XDG_DESKTOP_DIR");
  // A configured entry that names the home folder gives none; it does not fall back to ~/Desktop.
  if (d) return is_home(*d) ? std::nullopt : d;
  // Not configured: the XDG default.
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Desktop";
}

std::optional<fs::path> start_menu_dir() {
  auto d = local_app_data();
  if (!d) return std::nullopt;
  return *d / "applications";
}

std::optional<fs::path> temp_dir() {
  // The runtime folder itself is returned, not a subfolder of it.
  if (auto r = absolute_env("XDG_RUNTIME_DIR")) return r;
  return cache_home();
}

fs::path public_fallback() { return "/nonexistent"; }

}  // namespace corvane::platform
