#pragma once
// Small fixtures shared by the core's tests: a temporary folder that removes
// itself, a guard that restores environment variables, a polling wait and
// whole-file reads and writes.
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brimlock::testkit {

// A fresh folder under the system's temporary folder, removed on destruction.
// `prefix` names it for whoever looks at /tmp; `mode` sets its permissions
// (0755 lets a test that drops privileges reach it).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "brimlock-test",
                   std::filesystem::perms mode = std::filesystem::perms::owner_all);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables and puts the old values back when it
// goes away.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Polls every 5 ms until pred() holds or the limit passes; returns pred().
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_file(const std::filesystem::path& p);
// Creates the file's folders first.
void write_file(const std::filesystem::path& p, const std::string& data);

// Leaves a Unix socket file at `p` (bound, then closed); false when it could not.
bool plant_socket(const std::filesystem::path& p);

// Writes root/rel, creating its folders one by one, each from its parent
// (std::filesystem::create_directories gives up at about 1,000 levels).
void write_file_below(const std::filesystem::path& root, const std::string& rel, const std::string& data);
// Every regular file below `dir`, relative to it. One folder is open at a
// time, however deep the tree.
std::set<std::string> files_below(const std::filesystem::path& dir);
// Removes `dir` and everything below it however deep, with a few folders
// open at a time (std::filesystem::remove_all keeps one open per level).
void remove_tree(const std::filesystem::path& dir);

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM", "RssAnon"), of
// this process when pid is 0; 0 when it cannot be read.
std::uint64_t proc_status_kib(int pid, std::string_view key);

// The process's open sockets and whether each is closed on exec, read from
// /proc alone: no descriptor is touched, so none that another thread opens
// meanwhile is raced.
struct OpenSocket {
  int fd;
  bool cloexec;
};
std::vector<OpenSocket> open_sockets();

}  // namespace brimlock::testkit
