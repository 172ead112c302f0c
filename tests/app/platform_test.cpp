/*
 * Exercises the platform layer inside fresh test::Sandbox folders: UTF-8 helpers, XDG folder
 * lookup, desktop-entry quoting, the file-backed key store, atomic writes and keep-aside, guarded
 * tree removal, and starting processes with or without waiting. Each test builds a Sandbox first,
 * and the folder lookups then answer with the sandbox's folders rather than the real home. Tests
 * whose work is finished by a detached process poll with wait_for, then sleep briefly before
 * checking that nothing outside the targets was touched. The pidfd fallback case runs inside
 * test::run_bounded because a seccomp filter, once set, cannot be lifted from the thread that set
 * it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <thread>

#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/keystore.hpp"
#include "platform/process.hpp"
#include "platform/removal.hpp"
#include "platform/text.hpp"
#include "sandbox.hpp"
#include "brimlock/utf8.hpp"

using namespace corvane;
using namespace corvane::platform;
namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// lossy gives one U+FFFD for the cut-off two-byte start, but three for an encoded surrogate, one
// per byte, because no valid sequence begins with ED A0. trim_white_space strips Unicode spaces
// such as U+3000 and U+00A0, and ascii_lower leaves Ä untouched.
TEST(PlatformText, LossyUtf8AndTrim) {
  EXPECT_EQ(brimlock::utf8::lossy("abc 中文"), "abc 中文");
  EXPECT_EQ(brimlock::utf8::lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(brimlock::utf8::lossy("\xe4\xb8"), "\xEF\xBF\xBD");  // one broken sequence, one replacement
  EXPECT_EQ(brimlock::utf8::lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(brimlock::utf8::valid("\xc0\xaf"));
  EXPECT_EQ(brimlock::utf8::trim_white_space(" \t\u3000名字\u00a0 \n"), "名字");
  EXPECT_EQ(brimlock::utf8::trim_white_space("   "), "");
  EXPECT_EQ(ascii_lower("AbC/Ä"), "abc/Ä");
}

// Each lookup reads the environment when it is called, so unsetting a variable midway changes the
// next answer. Without XDG_DATA_HOME the result is $HOME/.local/share, without XDG_RUNTIME_DIR the
// temp folder is $HOME/.cache, and a relative XDG_CONFIG_HOME is ignored for $HOME/.config.
TEST(KnownFolders, FromTheEnvironmentOnEveryCall) {
  test::Sandbox box;
  EXPECT_EQ(local_app_data(), box.data_home());
  EXPECT_EQ(start_menu_dir(), box.data_home() / "applications");
  EXPECT_EQ(temp_dir(), box.runtime_dir());
  // Unlike the desktop, the download folder has no fallback, so it is absent until
  // XDG_DOWNLOAD_DIR is configured.
  EXPECT_FALSE(downloads_dir());
  // No user-dirs.dirs: the XDG default desktop.
  EXPECT_EQ(desktop_dir(), box.home() / "Desktop");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(local_app_data(), box.home() / ".local/share");
  EXPECT_EQ(temp_dir(), box.home() / ".cache");
  ::setenv("XDG_CONFIG_HOME", "not/absolute", 1);
  EXPECT_EQ(config_home(), box.home() / ".config");
}

// Each case rewrites user-dirs.dirs with one line and reads it again. Spaces around = are allowed
// and escaped quotes are unescaped. $HOMEX is not $HOME, a value that names the home folder itself
// disables the folder, relative or commented lines count as absent, and of two assignments the
// last one wins.
TEST(KnownFolders, UserDirsFile) {
  test::Sandbox box;
  struct Case {
    const char* line;
    std::optional<fs::path> download;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", box.home() / "Downloads"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Files\\\"\"", box.home() / "My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"/srv/in\"", fs::path("/srv/in")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", std::nullopt},  // the home folder: disabled
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"/srv/in\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"", fs::path("/b")},
  };
  for (const Case& c : cases) {
    write_text(box.config_home() / "user-dirs.dirs", std::string(c.line) + "\n");
    EXPECT_EQ(downloads_dir(), c.download) << c.line;
  }
  // The desktop falls back to $HOME/Desktop only when it is not configured.
  const Case desktop_cases[] = {
      {"XDG_DOWNLOAD_DIR=\"/srv/in\"", box.home() / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", box.home() / "Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"$HOME\"", std::nullopt},  // disabled
      {"XDG_DESKTOP_DIR=\"relative\"", box.home() / "Desktop"},
  };
  // A relative desktop value counts as unset, so the default comes back, whereas $HOME disables
  // the desktop and yields no folder.
  for (const Case& c : desktop_cases) {
    write_text(box.config_home() / "user-dirs.dirs", std::string(c.line) + "\n");
    EXPECT_EQ(desktop_dir(), c.download) << c.line;
  }
  // After the sandbox writes its own user-dirs file, both lookups must agree with the folders the
  // sandbox reports.
  box.write_user_dirs();
  EXPECT_EQ(desktop_dir(), box.desktop());
  EXPECT_EQ(downloads_dir(), box.downloads());
}

// Each argument is quoted twice over. The Exec rules put a backslash before $, `, " and \\, and
// the desktop-file string escape then doubles every backslash, so one backslash in the argument
// becomes four. A % is doubled as a field-code escape. A newline or bytes that are not UTF-8
// cannot be written, so the argument is refused.
TEST(DesktopEntry, ExecQuoting) {
  struct Case {
    const char* arg;
    const char* quoted;  // null: refused
  } cases[] = {
      {"/opt/corvane", "\"/opt/corvane\""},
      {"/home/O'Brien/a b/corvane", "\"/home/O'Brien/a b/corvane\""},
      {"/x/$HOME/`id`/\"q\"/100%", "\"/x/\\\\$HOME/\\\\`id\\\\`/\\\\\"q\\\\\"/100%%\""},
      {"/x\\y", "\"/x\\\\\\\\y\""},
      {"/x\ny", nullptr},
      {"/x\xff", nullptr},
  };
  for (const Case& c : cases) {
    auto q = exec_quote(c.arg);
    if (c.quoted) {
      ASSERT_TRUE(q) << c.arg;
      EXPECT_EQ(*q, c.quoted) << c.arg;
    } else {
      EXPECT_FALSE(q) << c.arg;
    }
  }
}

// read_launcher_exec returns Exec after the file's string unescape, which is why one backslash
// precedes $ here while the file itself holds two.
TEST(DesktopEntry, ReadBackExec) {
  test::Sandbox box;
  fs::path f = box.root() / "e.desktop";
  Launcher l{.name = "Corvane", .comment = "说明", .exec = "/a b/$x/corvane", .dir = fs::path("/a b")};
  ASSERT_TRUE(write_launcher(f, l));
  EXPECT_EQ(read_launcher_exec(f), "\"/a b/\\$x/corvane\"");
  // Plain arguments stay bare, others are quoted; an action's Exec is not
  // the launcher's.
  l.args = {"--portable", "a b", "100%"};
  // Adding an action leaves the main Exec as it was. The action gets its own section after a blank
  // line, which repeats the quoted program with only the action's arguments.
  l.actions = {{"uninstall", "卸载", {"--uninstall"}}};
  ASSERT_TRUE(write_launcher(f, l));
  // The % is doubled even inside quotes, while --portable needs no quotes at all.
  EXPECT_EQ(read_launcher_exec(f), "\"/a b/\\$x/corvane\" --portable \"a b\" \"100%%\"");
  EXPECT_NE(read_text(f).find("\n\n[Desktop Action uninstall]\nName=卸载\nExec=\"/a b/\\\\$x/corvane\" --uninstall\n"),
            std::string::npos)
      << read_text(f);
  // One bad argument makes the whole launcher text fail instead of dropping just that argument.
  l.args = {"ok", "bad\nline"};
  EXPECT_FALSE(launcher_text(l));
  // A launcher marked Hidden, or an Exec outside [Desktop Entry], reads as no launcher.
  write_text(f, "[Desktop Entry]\nExec=/x\nHidden=true\n");
  EXPECT_FALSE(read_launcher_exec(f));
  write_text(f, "[Other]\nExec=/x\n");
  EXPECT_FALSE(read_launcher_exec(f));
}

// The store follows registry rules: key paths and value names compare without case, and each value
// holds either text or a 32-bit number. A rewrite under a differently cased name keeps the first
// spelling and position but takes the new data.
TEST(KeyStore, ValuesKeepOrderAndStrictReading) {
  test::Sandbox box;
  const char* key = "Software\\Test\\Key";
  EXPECT_FALSE(keystore::read_key(key));
  ASSERT_TRUE(keystore::create_key(key));
  ASSERT_TRUE(keystore::set_string(key, "B", "text"));
  ASSERT_TRUE(keystore::set_dword(key, "A", 7));
  ASSERT_TRUE(keystore::set_string(key, "b", "again"));  // names ignore case
  auto values = keystore::read_key("software\\test\\KEY");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  // The name keeps its first spelling B, the data is the later write, and B stays ahead of A.
  EXPECT_EQ((*values)[0].name, "B");
  EXPECT_EQ(std::get<std::string>((*values)[0].data), "again");
  EXPECT_EQ(std::get<std::uint32_t>((*values)[1].data), 7u);
  EXPECT_FALSE(keystore::read_string(key, "A"));  // a number is not text
  ASSERT_TRUE(keystore::create_key(std::string(key) + "\\Sub"));
  // A second, unrelated key keeps the store file alive after the first tree is deleted.
  ASSERT_TRUE(keystore::create_key("Software\\Other"));
  // The subkey goes with its parent, and deleting a tree that is already gone reports failure.
  ASSERT_TRUE(keystore::delete_key_tree(key));
  EXPECT_FALSE(keystore::read_key(std::string(key) + "\\Sub"));
  EXPECT_FALSE(keystore::delete_key_tree(key));
  // The last key gone, the file goes too.
  EXPECT_TRUE(fs::exists(*keystore::store_path()));
  ASSERT_TRUE(keystore::delete_key_tree("Software\\Other"));
  EXPECT_FALSE(fs::exists(*keystore::store_path()));
  EXPECT_FALSE(keystore::read_key("Software\\Other"));

  // A store with a duplicate value reads as nothing and is kept aside on the next write.
  fs::path store = *keystore::store_path();
  // Raw JSON with the value V twice in one object. A strict reader refuses it rather than picking
  // either copy.
  std::string dup = R"({"K":{"V":{"type":"REG_SZ","data":"1"},"V":{"type":"REG_SZ","data":"2"}}})";
  write_text(store, dup);
  EXPECT_FALSE(keystore::read_string("K", "V"));
  // The write still succeeds, and the broken file is first set aside under a name containing
  // .broken-, so exactly one such copy holds dup.
  ASSERT_TRUE(keystore::set_string("K", "V", "3"));
  EXPECT_EQ(keystore::read_string("K", "V"), "3");
  int kept = 0;
  for (auto& e : fs::directory_iterator(store.parent_path()))
    if (e.path().filename().string().find(".broken-") != std::string::npos) {
      ++kept;
      EXPECT_EQ(read_text(e.path()), dup);
    }
  EXPECT_EQ(kept, 1);
}

// write_file_atomic replaces an existing file, and copy_file_atomic carries the source's
// executable bit over to the copy.
TEST(AtomicFiles, AtomicWriteAndCopy) {
  test::Sandbox box;
  fs::path f = box.root() / "f";
  ASSERT_TRUE(write_file_atomic(f, "one"));
  ASSERT_TRUE(write_file_atomic(f, "two"));
  EXPECT_EQ(read_text(f), "two");
  fs::path exe = box.root() / "exe";
  write_text(exe, "#!/bin/sh\n");
  fs::permissions(exe, fs::perms::owner_all);
  ASSERT_TRUE(copy_file_atomic(exe, box.root() / "copy"));
  EXPECT_EQ(read_text(box.root() / "copy"), "#!/bin/sh\n");
  EXPECT_TRUE((fs::status(box.root() / "copy").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // A failed copy leaves neither the target nor a temporary file.
  EXPECT_FALSE(copy_file_atomic(box.root() / "missing", box.root() / "copy2"));
  fs::create_directories(box.root() / "dir-target/x");
  // A target that is a non-empty folder cannot be replaced, so this copy fails as well.
  EXPECT_FALSE(copy_file_atomic(exe, box.root() / "dir-target"));
  int files = 0;
  // Any name containing .tmp- would be a temporary left behind by either failed copy.
  for (auto& e : fs::directory_iterator(box.root())) files += e.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(files, 0);
}

// Setting a file aside takes one step: a fresh file that a second instance
// writes at the name as soon as the old one has its new name (the hook plays
// that instance) stays where it is, and the kept copy holds the old bytes.
// Any kind of entry is moved as it is.
TEST(AtomicFiles, KeepAsideLeavesAFileWrittenMeanwhile) {
  test::Sandbox box;
  // The counter is static so that the hook lambda, which captures nothing, can still reach it.
  static std::atomic<int> fresh_writes{0};
  // The hook fires inside keep_aside at the kept_aside point, after the old entry has its new
  // name. Writing the original name there plays the second instance, and the counter proves the
  // hook ran exactly once per call.
  set_file_test_hook([](FilePoint point, const fs::path& path) {
    if (point == FilePoint::kept_aside && write_file_atomic(path, "fresh")) ++fresh_writes;
    return 0;
  });
  struct Entry {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> same;
  } entries[] = {
      {"file", [](const fs::path& p) { write_text(p, "old"); }, [](const fs::path& p) { return read_text(p) == "old"; }},
      {"folder", [](const fs::path& p) { write_text(p / "inside", "old"); },
       [](const fs::path& p) { return read_text(p / "inside") == "old"; }},
      {"link", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "nowhere"; }},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.what);
    const fs::path dir = box.root() / e.what;
    const fs::path file = dir / "history.json";
    fs::create_directories(dir);
    e.make(file);
    fresh_writes = 0;
    auto kept = keep_aside(file);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(fresh_writes.load(), 1);
    EXPECT_EQ(kept->parent_path(), dir);
    EXPECT_EQ(kept->filename().string().rfind("history.json.broken-", 0), 0u) << *kept;
    EXPECT_TRUE(e.same(*kept));
    // symlink_status looks at the entry itself, so this shows the name now holds the fresh regular
    // file, with no link or folder left at it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(read_text(file), "fresh");
  }
  // Clear the hook so the following keep_aside calls run without the extra write.
  set_file_test_hook(nullptr);

  // Copies kept within one millisecond never replace one another.
  const fs::path again = box.root() / "again" / "config.json";
  // Each round rewrites the file and sets it aside. Three distinct contents in the set mean three
  // separate kept files survived.
  std::set<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    write_text(again, std::to_string(i));
    auto k = keep_aside(again);
    ASSERT_TRUE(k) << k.error().message();
    kept.insert(read_text(*k));
  }
  EXPECT_EQ(kept, (std::set<std::string>{"0", "1", "2"}));
}

// A target must lie at or below a root once ., .. and links are resolved, so inst/.. and a link
// into home both fail. inst-other shares only a string prefix with inst and does not count as
// inside. Empty paths, /, the home folder and folders above a root are refused.
TEST(GuardedRemoval, Guard) {
  test::Sandbox box;
  fs::path inst = box.data_home() / "Programs/Corvane";
  fs::path wv = box.runtime_dir() / "Corvane-uninstall-wv2";
  fs::create_directories(inst / "sub");
  fs::create_directories(wv);
  fs::create_symlink(box.home(), inst / "home-link");
  std::vector<fs::path> roots{inst, wv};
  struct Case {
    fs::path target;
    bool allowed;
  } cases[] = {
      {inst, true},
      {inst / "sub", true},
      {inst / "corvane", true},
      {wv, true},
      {fs::path(), false},
      {"/", false},
      {box.home(), false},
      {box.home() / ".", false},
      {box.root(), false},  // above the home folder
      {box.data_home(), false},
      {inst / "..", false},
      {inst / "home-link", false},  // resolves to the home folder
      {inst.string() + "-other", false},
      {"/etc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(removal_allowed(c.target, roots), c.allowed) << c.target;
  // A root that is the home folder or "/" allows nothing.
  EXPECT_FALSE(removal_allowed(box.home() / "x", {box.home()}));
  EXPECT_FALSE(removal_allowed("/etc", {"/"}));

  write_text(box.home() / "keep", "k");
  // remove_tree_guarded applies the same check first and removes nothing when it fails, so the
  // file in home survives.
  EXPECT_FALSE(remove_tree_guarded(box.home(), {box.home()}));
  EXPECT_TRUE(fs::exists(box.home() / "keep"));
  // Removing the install folder takes home-link with it without following the link into home.
  EXPECT_TRUE(remove_tree_guarded(inst, roots));
  EXPECT_FALSE(fs::exists(inst));
  EXPECT_TRUE(fs::exists(box.home() / "keep"));
}

namespace {
// Polls every 50 ms until cond holds or the limit passes, then checks once more so that a
// condition turning true during the last sleep still counts.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}
}  // namespace

// The script records what a detached child sees. An argument with spaces and shell metacharacters
// arrives as one untouched word, a descriptor the parent opened without O_CLOEXEC is closed, and
// the child leads its own session. Writing $OUT.tmp and renaming it means the poll only sees a
// complete file.
TEST(DetachedProcess, SpawnDetachedAndExecFailure) {
  test::Sandbox box;
  fs::path out = box.root() / "out";
  fs::path script = box.root() / "s.sh";
  // Prints: argument count and first argument | whether descriptor $FD is open |
  // whether it leads its own session.
  write_text(script,
             "#!/bin/sh\n"
             "if [ -e /proc/$$/fd/$FD ]; then fd=open; else fd=closed; fi\n"
             "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
             "if [ \"$sid\" = \"$$\" ]; then s=leader; else s=member; fi\n"
             "echo \"$# $1|$fd|$s\" > \"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"\n");
  fs::permissions(script, fs::perms::owner_all);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  ::setenv("OUT", out.c_str(), 1);
  ::setenv("FD", std::to_string(leaked).c_str(), 1);
  // The leaked descriptor is still open while spawning, which is what the script checks. FD and
  // OUT carry its number and the output path to the child.
  auto pid = spawn_detached(script, {"a b; rm -rf /"});
  ::close(leaked);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_for([&] { return fs::exists(out); }, std::chrono::seconds(10)));
  EXPECT_EQ(read_text(out), "1 a b; rm -rf /|closed|leader\n");
  // Not our child: there is nothing to reap.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  // A missing program is reported by spawn_detached itself, as an error whose message is ENOENT's.
  auto bad = spawn_detached(box.root() / "no-such-program", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "No such file or directory");
}

// Files named like shell commands show that no shell reads the names: had $(touch pwned) run, a
// file named pwned would appear in the current folder.
TEST(DetachedProcess, DelayedRemovalStaysInsideItsFolders) {
  test::Sandbox box;
  fs::path inst = box.data_home() / "Programs/Corvane";
  fs::path wv = box.runtime_dir() / "Corvane-uninstall-wv2";
  write_text(inst / "corvane", "x");
  write_text(inst / "$(touch pwned)", "x");
  write_text(wv / "state", "x");
  write_text(box.home() / "keep", "k");
  fs::path decoy = box.root() / "decoy";
  write_text(decoy / "keep", "k");
  // The file argument outside the folders, and a hostile folder, are refused.
  EXPECT_FALSE(schedule_removal_after_exit(decoy / "keep", {box.home(), "/"}, 0));
  // Here the home root is dropped and the file outside every root is left alone, while inst and wv
  // are still scheduled, so the call succeeds.
  ASSERT_TRUE(schedule_removal_after_exit(decoy / "keep", {inst, wv, box.home()}, 0));
  ASSERT_TRUE(wait_for([&] { return !fs::exists(inst) && !fs::exists(wv); }, std::chrono::seconds(10)));
  // A short extra wait gives any stray deletion time to happen before the checks that nothing else
  // went.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(decoy / "keep"));
  EXPECT_TRUE(fs::exists(box.home() / "keep"));
  EXPECT_FALSE(fs::exists("pwned"));
}

// Removing folders that may be empty: only empty ones go, never a link, and
// never one of the user's own folders, at once or after the process ended.
TEST(GuardedRemoval, EmptyFoldersOnlyAndNeverTheUsersOwn) {
  test::Sandbox box;
  box.write_user_dirs();
  // Every folder the user owns. After arrange, each must exist and be recognized by
  // users_own_folder, including the data folder spelled as x/.. below it.
  const fs::path own[] = {box.home(), box.data_home(), box.config_home(), box.home() / ".cache",
                          box.desktop(), box.downloads(), box.runtime_dir()};
  const fs::path empty = box.data_home() / "applications";
  const fs::path full = box.config_home() / "autostart";
  const fs::path target = box.root() / "target";
  const fs::path link = box.data_home() / "link";
  const fs::path programs = box.data_home() / "Programs";
  // arrange rebuilds the layout. The second half needs it again because the first half removes the
  // empty folder.
  auto arrange = [&] {
    for (const fs::path& d : own) fs::create_directories(d);
    for (const fs::path& d : {empty, target, programs / "Corvane"}) fs::create_directories(d);
    write_text(full / "other.desktop", "x");
    if (!fs::is_symlink(link)) fs::create_symlink(target, link);
    // The cache, desktop, downloads and runtime folders are empty.
    for (const fs::path& d : own) EXPECT_TRUE(fs::is_directory(d)) << d;
    for (const fs::path& d : own) EXPECT_TRUE(users_own_folder(d)) << d;
    EXPECT_TRUE(users_own_folder(box.data_home() / "x/.."));
    EXPECT_FALSE(users_own_folder(empty));
  };
  std::vector<fs::path> all(std::begin(own), std::end(own));
  // The list mixes the user's folders with an empty folder, a folder holding a file, a link to an
  // empty folder and a missing path. Of these, only the empty folder is removed.
  for (const fs::path& d : {empty, full, link, box.root() / "missing"}) all.push_back(d);

  arrange();
  remove_empty_folders(all);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(full / "other.desktop"));
  // The link stays, and its empty target is not removed through it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(target));
  for (const fs::path& d : own) EXPECT_TRUE(fs::is_directory(d)) << d;

  // After the process: the program's folder first, then "Programs" empty.
  arrange();
  // Programs becomes empty only once its Corvane folder is gone, so the empty-folder pass must run
  // after the tree removal.
  all.push_back(programs);
  ASSERT_TRUE(schedule_removal_after_exit(programs / "Corvane/corvane", {programs / "Corvane"}, 0, all));
  ASSERT_TRUE(wait_for([&] { return !fs::exists(programs); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(full / "other.desktop"));
  EXPECT_TRUE(fs::is_symlink(link));
  for (const fs::path& d : own) EXPECT_TRUE(fs::is_directory(d)) << d;
}

TEST(ChildProcess, RunAndWait) {
  test::Sandbox box;
  fs::path out = box.root() / "out";
  // Arguments arrive as they are, stdio is /dev/null, and the exit code comes back.
  auto r = run_and_wait("sh", {"-c", "echo \"$0|$(cat)\" > \"$1\"; exit 3", "a b; c", out.string()},
                        std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(read_text(out), "a b; c|\n");
  auto missing = run_and_wait("no-such-program-here", {}, std::chrono::seconds(20));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // One that outlives its limit is killed and reaped.
  auto t0 = std::chrono::steady_clock::now();
  // A 300 ms limit on a 30 s sleep. The error carries ETIMEDOUT's message, and the elapsed check
  // proves the call did not wait out the sleep.
  auto hung = run_and_wait("sleep", {"30"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "Connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // waitpid(-1) fails only when no child exists, showing the killed child was reaped rather than
  // left behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left
}

// The app ignores SIGPIPE and SIGXFSZ; what it starts gets them back at their
// defaults, detached or waited for.
TEST(ChildProcess, ChildrenStartWithTheSignalsTheAppIgnoresAtTheirDefaults) {
  // The test ignores both signals itself to play the app, starts one waited and one detached
  // child, then restores the old handlers. In each child's SigIgn hex mask, bit sig-1 stands for
  // signal sig, so on Linux SIGPIPE (13) is bit 12.
  test::Sandbox box;
  const fs::path waited = box.root() / "waited", detached = box.root() / "detached";
  const fs::path script = box.root() / "ignored.sh";
  write_text(script, "#!/bin/sh\ngrep SigIgn /proc/$$/status > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  auto* old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto* old_fsize = ::signal(SIGXFSZ, SIG_IGN);
  auto r = run_and_wait(script.string(), {waited.string()}, std::chrono::seconds(20));
  auto pid = spawn_detached(script, {detached.string()});
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGXFSZ, old_fsize);
  ASSERT_TRUE(r && *r == 0);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_for([&] { return fs::exists(detached); }, std::chrono::seconds(10)));
  for (const fs::path& out : {waited, detached}) {
    const std::string line = read_text(out);
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    // substr(7) drops "SigIgn:", and stoull skips the tab before the hex digits.
    const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    for (int sig : {SIGPIPE, SIGXFSZ}) EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << out << " " << sig;
  }
}

namespace {

// From now on pidfd_open fails in this thread, as on a kernel older than 5.3.
// Only native calls are made here: the filter looks at the call number alone.
bool deny_pidfd_open() {
  // Loads the call number; if it is pidfd_open the call fails with ENOSYS, and anything else is
  // allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process must set no_new_privs before the kernel accepts a seccomp filter.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

// The limit holds however the wait goes: signals that keep cutting it short
// do not start it again, and without pidfd_open the child is still killed
// at the limit.
TEST(ChildProcess, RunAndWaitKeepsOneDeadline) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // The empty handler only lets SIGUSR1 interrupt; its default action would end the process.
  struct sigaction act {}, old {};
  act.sa_handler = [](int) {};
  ::sigemptyset(&act.sa_mask);  // no SA_RESTART: each signal ends the wait it hits
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
  std::atomic<bool> done{false};
  const pthread_t waiter = ::pthread_self();
  // Sends SIGUSR1 to the waiting thread every 100 ms, up to 60 times or until done. A wait that
  // restarted its full timeout after each signal would never reach 500 ms.
  std::thread pester([&] {
    for (int i = 0; i < 60 && !done; ++i) {
      std::this_thread::sleep_for(100ms);
      ::pthread_kill(waiter, SIGUSR1);
    }
  });
  const auto t0 = Clock::now();
  auto hung = run_and_wait("sleep", {"30"}, 500ms);
  const auto took = Clock::now() - t0;
  done = true;
  pester.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "Connection timed out");
  // Under 3 s shows the 500 ms limit was counted from the start, not from the last interruption.
  EXPECT_LT(took, 3s);

  auto out = test::run_bounded(
      [] {
        // The filter is set inside the bounded run only, so pidfd_open stays available to the rest
        // of the tests.
        if (!deny_pidfd_open()) return std::string("no filter");
        const auto t0 = Clock::now();
        auto r = run_and_wait("sleep", {"5"}, 300ms);
        const bool in_time = Clock::now() - t0 < 3s;
        // Returns the outcome as text, so one comparison checks both the error and the timing.
        return (r ? "exit " + std::to_string(*r) : r.error().message()) + (in_time ? ", in time" : ", late");
      },
      20s);
  // Where no filter can be set, the fallback cannot be forced, so the test is skipped.
  if (out == "no filter") GTEST_SKIP() << "no seccomp filter to take pidfd_open away";
  EXPECT_EQ(out, std::optional<std::string>("Connection timed out, in time"));
}

TEST(DetachedProcess, HostNameStopsAtTheFirstDot) {
  // The result must hold only the first label of the machine's name.
  std::string n = host_name();
  EXPECT_EQ(n.find('.'), std::string::npos);
}
