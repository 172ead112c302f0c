#pragma once
// A fresh temporary home for one test: HOME and every XDG variable point into
// it, so nothing the test does reaches the real user's folders.
#include <filesystem>
#include <functional>
#include <string>

namespace corvane::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }
  std::filesystem::path config_home() const { return home_ / ".config"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  std::filesystem::path downloads() const { return home_ / "下载"; }
  std::filesystem::path desktop() const { return home_ / "Desktop dir"; }

  // Writes user-dirs.dirs naming downloads() and desktop().
  void write_user_dirs() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
};

void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

// Runs `fn` in a forked child under an unprivileged user (uid/gid 65534 when
// running as root) and returns what it returned. Used where permissions must
// bite, which they do not for root.
std::string run_unprivileged(const std::function<std::string()>& fn);

}  // namespace corvane::test
