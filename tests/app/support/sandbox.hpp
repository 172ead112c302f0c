#pragma once
// A fresh temporary home for one test: HOME and every XDG variable point into
// it, so nothing the test does reaches the real user's folders.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

  // Lets every user pass through the folders from root() down to `dir`
  // (which must be inside it), and gives `dir` itself to the user
  // run_unprivileged switches to when `give` is set.
  void open_way_to(const std::filesystem::path& dir, bool give) const;

  // What one run as root leaves behind, for the user run_unprivileged
  // switches to: `file` holding `text` that root alone may read (mode 0600),
  // in a folder given to that user.
  void leave_root_only(const std::filesystem::path& file, const std::string& text) const;
  // The same file kept at `real` instead, and `file` a link to it in a
  // folder that user cannot change (whatever that folder held goes).
  void link_to_root_only(const std::filesystem::path& file, const std::filesystem::path& real,
                         const std::string& text) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
};

void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

// The user and group run_unprivileged switches to when running as root.
inline constexpr unsigned kUnprivilegedId = 65534;

// While one lives, the next `count` reads of a small file of the program's
// own (settings, history) called `name` fail with `errnum`, as a passing
// fault of the system would; other files read as usual. One at a time.
class ReadFaults {
 public:
  ReadFaults(std::string name, int errnum, int count);
  ~ReadFaults();
  ReadFaults(const ReadFaults&) = delete;
  ReadFaults& operator=(const ReadFaults&) = delete;
  int given() const;  // faults given so far
};

// Runs `fn` in a forked child under an unprivileged user (uid/gid 65534 when
// running as root) and returns what it returned. Used where permissions must
// bite, which they do not for root.
std::string run_unprivileged(const std::function<std::string()>& fn);

// Runs `fn` in a forked child and returns what it returned; none when it did
// not end within `limit` (the child is then killed) or died. The child may
// take at most 1 GiB more memory, so a read that never ends fails fast.
std::optional<std::string> run_bounded(const std::function<std::string()>& fn, std::chrono::milliseconds limit);

// What may sit where the program keeps one of its small files instead of
// that file, and a test that an entry elsewhere is still that same thing.
struct OddEntry {
  std::string what;
  std::function<void(const std::filesystem::path&)> make;
  std::function<bool(const std::filesystem::path&)> same;
};
// A FIFO, a link to /dev/zero, a folder holding a file, and a regular file
// of `oversize` bytes: `valid` followed by spaces, so only its size is wrong.
std::vector<OddEntry> odd_entries(const std::string& valid, std::size_t oversize);

}  // namespace corvane::test
