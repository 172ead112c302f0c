/*
 * Tests installing, auto start and uninstalling the program inside a per-test sandbox. The
 * InstallTest fixture copies /usr/bin/sleep into a portable folder and reports it as the current
 * executable through ScopedCurrentExe, so perform_install copies a file that really runs. Helpers
 * fork and exec children that run the installed file, so a test can see which running copies an
 * install kills by the signal that ended each child. Uninstall work that finishes after
 * perform_uninstall returns is awaited by polling with wait_for. Most tests loop over a table of
 * cases and reset the shared state on each pass.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app_icon.hpp"
#include "config.hpp"
#include "install.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/keystore.hpp"
#include "platform/process.hpp"
#include "sandbox.hpp"

using namespace corvane;
namespace fs = std::filesystem;
namespace keystore = platform::keystore;
using test::read_text;
using test::write_text;

namespace {

// Polls cond every 50 ms until it holds or limit passes, then checks once more after the deadline,
// so a condition that turns true during the last sleep is still seen; a zero limit comes down to
// that single final check.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A child of this test running `exe` with `args`; returns once the exec
// happened (the close-on-exec pipe closes then), so the process is `exe`.
pid_t start(const fs::path& exe, std::vector<std::string> args) {
  // Both pipe ends carry O_CLOEXEC, so a successful execv closes the child's copies and the
  // parent's read hits end of file; a failed execv closes them too through _exit(127), so the
  // parent never blocks forever. No byte is ever written. Returns -1 when the pipe cannot be made.
  int exec_done[2];
  if (::pipe2(exec_done, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // argv is built after fork in the child, and its pointers into path and args stay valid
    // because execv replaces the process before either goes out of scope; argv[0] is the full
    // program path.
    std::vector<char*> argv;
    std::string path = exe.string();
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(exec_done[1]);
  // The parent's write end is closed just above; if it stayed open, the parent itself would hold a
  // writer and the read below would never see end of file. The loop retries only on EINTR, and
  // either end of file or an error ends the wait.
  char c;
  while (::read(exec_done[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);
  // A failed exec still returns the child's pid, and that child then exits with status 127.
  return pid;
}

// The signal that ended our child, or 0 while it still runs after `limit`.
int end_signal(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // WNOHANG makes each poll return at once; only a return equal to pid means the child was reaped
  // and status is filled. After that the pid must not be waited on again.
  bool done = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) return 0;
  // A child that exited normally gives -1, so it matches neither 0 (still running) nor any signal
  // number a test expects.
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// Kills and then reaps a child that is still running at the end of a test, so no zombie is left
// behind for later tests.
void stop_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// fs::permissions replaces the mode here, so the script ends up owner-only rwx, with group and
// other bits cleared.
void make_executable(const fs::path& p, const std::string& text) {
  write_text(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

struct InstallTest : ::testing::Test {
  // Supplies the root, home and XDG folders that every expected path in these tests is built from.
  test::Sandbox box;
  // The folder name holds a space, so every install step is run with a path that has a space in
  // it.
  fs::path portable_dir = box.root() / "portable copy";
  fs::path portable_exe = portable_dir / "corvane-0.2.7";
  std::optional<platform::ScopedCurrentExe> exe_override;

  void SetUp() override {
    box.write_user_dirs();
    fs::create_directories(portable_dir);
    // A copy of sleep runs for as many seconds as its argument, which gives the process tests
    // ("30") a real child to find and kill.
    fs::copy_file("/usr/bin/sleep", portable_exe);
    fs::permissions(portable_exe, fs::perms::owner_all);
    run_as(portable_exe);
  }
  // Passing nullopt makes the current executable unknown, which the error tests use.
  void run_as(std::optional<fs::path> exe) {
    // Resetting before emplacing ends the previous override first, so at most one ScopedCurrentExe
    // is alive at a time.
    exe_override.reset();
    exe_override.emplace(std::move(exe));
  }
  fs::path inst() const { return box.data_home() / "Programs/Corvane"; }
  fs::path start_menu_link() const { return box.data_home() / "applications/Corvane.desktop"; }
  fs::path desktop_link() const { return box.desktop() / "Corvane.desktop"; }
  fs::path autostart_file() const { return box.config_home() / "autostart/Corvane.desktop"; }
  // Going by OptionsFromJson, the defaults turn on both shortcuts and launch_after and leave auto
  // start off; clearing launch_after keeps installs from starting the program.
  InstallOptions quiet() const {
    InstallOptions o;
    o.launch_after = false;
    return o;
  }
};

}  // namespace

TEST_F(InstallTest, Locations) {
  EXPECT_EQ(install_dir(), inst());
  EXPECT_EQ(installed_exe_path(), inst() / "corvane");
  EXPECT_EQ(start_menu_shortcut_path(), start_menu_link());
  EXPECT_EQ(desktop_shortcut_path(), desktop_link());
  EXPECT_EQ(uninstall_webview_dir(), box.runtime_dir() / "Corvane-uninstall-wv2");
  // Without user-dirs.dirs, the XDG default; set to the home folder, none.
  fs::remove(box.config_home() / "user-dirs.dirs");
  // With no user-dirs.dirs, the desktop is the default ~/Desktop.
  EXPECT_EQ(desktop_shortcut_path(), box.home() / "Desktop/Corvane.desktop");
  write_text(box.config_home() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME\"\n");
  // A desktop set to $HOME means there is no desktop folder, so there is no desktop shortcut path
  // at all.
  EXPECT_FALSE(desktop_shortcut_path());
}

TEST_F(InstallTest, InstallCreatesEverything) {
  InstallOptions o = quiet();
  o.auto_start = true;
  auto info = perform_install(o);
  ASSERT_TRUE(info) << info.error().message();
  const fs::path exe = inst() / "corvane";
  // The installed program is expected to have the same bytes as the running portable copy.
  EXPECT_EQ(read_text(exe), read_text(portable_exe));
  EXPECT_TRUE((fs::status(exe).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The icon is optional: the png file and the launcher's Icon= line are expected only when
  // app_icon_png is not empty.
  bool has_icon = !app_icon_png().empty();
  EXPECT_EQ(fs::exists(inst() / "corvane.png"), has_icon);
  if (has_icon) {
    auto png = app_icon_png();
    EXPECT_EQ(read_text(inst() / "corvane.png"), std::string(reinterpret_cast<const char*>(png.data()), png.size()));
  }
  // Exec quotes the installed path and Path is the install folder; the uninstall action runs the
  // same file with --uninstall. The start menu launcher and the desktop launcher must match this
  // text exactly.
  std::string launcher = "[Desktop Entry]\nType=Application\nName=Corvane\nComment=Corvane 极速跨网文件传输\nExec=\"" +
                         exe.string() + "\"\nPath=" + inst().string() + "\n" +
                         (has_icon ? "Icon=" + (inst() / "corvane.png").string() + "\n" : "") +
                         "Terminal=false\nCategories=Network;FileTransfer;\nStartupWMClass=Corvane\nActions=uninstall;\n"
                         "\n[Desktop Action uninstall]\nName=卸载 Corvane\nExec=\"" + exe.string() + "\" --uninstall\n";
  EXPECT_EQ(read_text(start_menu_link()), launcher);
  EXPECT_EQ(read_text(desktop_link()), launcher);

  auto values = keystore::read_key(kUninstallKey);
  ASSERT_TRUE(values);
  std::vector<std::string> names;
  for (auto& v : *values) names.push_back(v.name);
  // The value order matters: the checks below read EstimatedSize, NoModify and NoRepair by
  // position 6, 7 and 8.
  EXPECT_EQ(names, (std::vector<std::string>{"DisplayName", "DisplayVersion", "Publisher", "DisplayIcon",
                                             "InstallLocation", "UninstallString", "EstimatedSize",
                                             "NoModify", "NoRepair", "CreatedFolders"}));
  auto text = [&](const char* n) { return keystore::read_string(kUninstallKey, n).value_or("?"); };
  EXPECT_EQ(text("DisplayName"), "Corvane");
  EXPECT_EQ(text("DisplayVersion"), "0.2.7");
  EXPECT_EQ(text("Publisher"), "Corvane");
  EXPECT_EQ(text("DisplayIcon"), exe.string() + ",0");
  EXPECT_EQ(text("InstallLocation"), inst().string());
  EXPECT_EQ(text("UninstallString"), "\"" + exe.string() + "\" --uninstall");
  // EstimatedSize is the file size in KiB, rounded up: 35000 bytes gives (35000 + 1023) / 1024 =
  // 35.
  EXPECT_EQ(std::get<std::uint32_t>((*values)[6].data), (fs::file_size(exe) + 1023) / 1024);
  EXPECT_EQ(std::get<std::uint32_t>((*values)[7].data), 1u);
  EXPECT_EQ(std::get<std::uint32_t>((*values)[8].data), 1u);
  // The folders installing made, for uninstalling to remove.
  EXPECT_EQ(text("CreatedFolders"), (box.data_home() / "Programs").string() + "\n" +
                                        (box.data_home() / "applications").string() + "\n" +
                                        (box.config_home() / "autostart").string());

  // Started from a portable copy while the installed one exists: the entry
  // starts the installed one.
  EXPECT_EQ(platform::autostart::read_run_value(), "\"" + exe.string() + "\"");

  EXPECT_EQ(info->version, "0.2.7");
  EXPECT_EQ(info->installed_version, "0.2.7");
  EXPECT_TRUE(info->is_installed);
  // The current executable is the portable copy, not the installed path, so it does not count as
  // running installed.
  EXPECT_FALSE(info->is_running_installed);
  EXPECT_EQ(info->install_dir, inst().string());
  EXPECT_EQ(info->install_exe, exe.string());
  EXPECT_EQ(info->current_exe, portable_exe.string());
  EXPECT_TRUE(info->auto_start);
  // The JSON keys are camelCase and come in the order of the struct fields.
  EXPECT_EQ(brimlock::json::dump_compact(install_info_to_json(*info)),
            "{\"version\":\"0.2.7\",\"installedVersion\":\"0.2.7\",\"isInstalled\":true,"
            "\"isRunningInstalled\":false,\"installDir\":\"" + inst().string() + "\",\"installExe\":\"" +
                exe.string() + "\",\"currentExe\":\"" + portable_exe.string() + "\",\"autoStart\":true}");

  // Installing again without auto start removes the entry.
  ASSERT_TRUE(perform_install(quiet()));
  // Installing again with auto start off deletes the autostart file that the first install wrote.
  EXPECT_FALSE(fs::exists(autostart_file()));
  EXPECT_FALSE(auto_start_enabled());
}

TEST_F(InstallTest, EstimatedSizeRoundsUp) {
  // Each pass rewrites the portable file to the given size and installs over the previous pass: 1
  // and 1024 bytes give 1 KiB, and 1025 bytes gives 2.
  for (auto [bytes, kib] : {std::pair{1, 1u}, {1024, 1u}, {1025, 2u}}) {
    write_text(portable_exe, std::string(static_cast<std::size_t>(bytes), 'x'));
    ASSERT_TRUE(perform_install(quiet()));
    auto values = keystore::read_key(kUninstallKey);
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<std::uint32_t>((*values)[6].data), kib) << bytes;
  }
}

TEST_F(InstallTest, QuotesAndSpacesInPaths) {
  // The folder name holds a quote, a dollar sign, double quotes and a percent sign, each of which
  // needs escaping in a launcher's Exec value.
  fs::path odd = box.root() / "O'Brien $HOME \"x\" 100%";
  ::setenv("XDG_DATA_HOME", odd.c_str(), 1);
  ASSERT_TRUE(perform_install(quiet()));
  fs::path exe = odd / "Programs/Corvane/corvane";
  ASSERT_TRUE(fs::exists(exe));
  // Read back through the Desktop Entry rules: the quoted argument, escapes undone.
  auto exec = platform::read_launcher_exec(odd / "applications/Corvane.desktop");
  ASSERT_TRUE(exec);
  std::string unquoted;
  ASSERT_EQ(exec->front(), '"');
  ASSERT_EQ(exec->back(), '"');
  // Walks the text between the outer quotes: a backslash takes the next character literally, and a
  // percent sign skips the next one, so "%%" turns into "%" and \" into ".
  for (std::size_t i = 1; i + 1 < exec->size(); ++i) {
    char c = (*exec)[i];
    if (c == '\\') c = (*exec)[++i];
    else if (c == '%') ++i;
    unquoted += c;
  }
  EXPECT_EQ(unquoted, exe.string());
}

TEST_F(InstallTest, InstalledCopyInstallingItselfSkipsStopAndCopy) {
  ASSERT_TRUE(perform_install(quiet()));
  const fs::path exe = inst() / "corvane";
  // The inode is taken before reinstalling; an unchanged inode afterwards shows the file was
  // neither replaced nor copied over.
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  pid_t running = start(exe, {"30"});
  run_as(exe);
  // The desktop launcher is removed so the reinstall has to write it again.
  fs::remove(desktop_link());
  auto info = perform_install(quiet());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_running_installed);
  struct stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(fs::exists(desktop_link()));  // shortcuts refreshed
  // 0 means the child still runs after 300 ms, so installing did not kill the copy it was run
  // from.
  EXPECT_EQ(end_signal(running, std::chrono::milliseconds(300)), 0);  // still running
  stop_child(running);
}

TEST_F(InstallTest, InstallStopsRunningInstalledCopiesOnly) {
  ASSERT_TRUE(perform_install(quiet()));
  const fs::path exe = inst() / "corvane";
  pid_t installed = start(exe, {"30"});
  fs::path elsewhere = box.root() / "elsewhere/corvane";
  fs::create_directories(elsewhere.parent_path());
  // A byte-identical copy at another path has to survive, so only processes that run the installed
  // path count as installed instances.
  fs::copy_file(exe, elsewhere);
  pid_t other = start(elsewhere, {"30"});
  ASSERT_TRUE(perform_install(quiet()));
  EXPECT_EQ(end_signal(installed, std::chrono::seconds(5)), SIGKILL);
  EXPECT_EQ(end_signal(other, std::chrono::milliseconds(300)), 0);
  // A copy still running a replaced program file is stopped too.
  pid_t stale = start(exe, {"30"});
  // Replaces the installed file while stale still runs the old one; stop_installed_instances is
  // expected to find and kill it anyway.
  ASSERT_TRUE(platform::copy_file_atomic(portable_exe, exe));
  stop_installed_instances(exe);
  EXPECT_EQ(end_signal(stale, std::chrono::seconds(5)), SIGKILL);
  EXPECT_EQ(end_signal(other, std::chrono::milliseconds(100)), 0);
  stop_child(other);
}

TEST_F(InstallTest, StoppingFindsCopiesThroughALinkedDataFolder) {
  ASSERT_TRUE(perform_install(quiet()));
  const fs::path exe = inst() / "corvane";
  pid_t running = start(exe, {"30"});
  const fs::path link = box.root() / "linked-install";
  // Going through the link, the path names the same file by another route; the running child must
  // still be found, so paths are compared after links are resolved.
  fs::create_directory_symlink(exe.parent_path(), link);
  stop_installed_instances(link / "corvane");
  EXPECT_EQ(end_signal(running, std::chrono::seconds(5)), SIGKILL);
}

TEST_F(InstallTest, CopyGivesUpAfterFifteenTries) {
  // A folder where the program file goes makes every copy attempt fail with "Is a directory".
  fs::create_directories(inst() / "corvane/occupied");
  auto t0 = std::chrono::steady_clock::now();
  auto r = perform_install(quiet());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法写入 " + (inst() / "corvane").string() +
                                     "，请先关闭正在运行的 Corvane 后重试: Is a directory");
  // This lower bound assumes at least 200 ms between tries: fifteen tries leave fourteen gaps,
  // which is 2800 ms.
  EXPECT_GE(took, std::chrono::milliseconds(14 * 200));
  // No temporary file is left behind, and nothing after the copy happened.
  for (auto& e : fs::directory_iterator(inst())) EXPECT_EQ(e.path().filename(), "corvane");
  EXPECT_FALSE(fs::exists(start_menu_link()));
  EXPECT_FALSE(keystore::read_key(kUninstallKey));
}

TEST_F(InstallTest, InstalledCopyHasNoDebugInformation) {
  const std::string with_debug = read_text(DEBUG_INFO_PROGRAM);
  // This guards the premise: without .debug_info in the fixture, the stripped case would prove
  // nothing.
  ASSERT_NE(with_debug.find(".debug_info"), std::string::npos) << "the fixture has no debug information";
  const fs::path fakes = box.root() / "fake-bin";
  make_executable(fakes / "failing/objcopy", "#!/bin/sh\nexit 1\n");
  // The loop leaves out holding the last argument, taken as the output path, and writes text there
  // in place of a program, so the install has to reject objcopy output that is not a program.
  make_executable(fakes / "junk/objcopy", "#!/bin/sh\nfor a; do out=$a; done\necho junk > \"$out\"\n");
  fs::create_directories(fakes / "none");
  const std::string path = std::getenv("PATH");
  struct Case {
    const char* what;
    std::string path;
    bool stripped;
  } cases[] = {
      {"objcopy", path, true},
      // Without a working objcopy the program is installed as it is.
      {"no objcopy", (fakes / "none").string(), false},
      {"objcopy fails", (fakes / "failing").string() + ":" + path, false},
      {"objcopy writes no program", (fakes / "junk").string() + ":" + path, false},
  };
  const fs::path exe = inst() / "corvane";
  for (const Case& c : cases) {
    // Each pass starts again from the program with debug information, since the previous pass may
    // have left a stripped copy.
    fs::copy_file(DEBUG_INFO_PROGRAM, portable_exe, fs::copy_options::overwrite_existing);
    ::setenv("PATH", c.path.c_str(), 1);
    auto info = perform_install(quiet());
    ::setenv("PATH", path.c_str(), 1);
    // PATH is restored before this assertion, because a failed ASSERT returns from the test and
    // would otherwise leave the fake PATH for later tests.
    ASSERT_TRUE(info) << c.what << ": " << info.error().message();
    const std::string installed = read_text(exe);
    if (c.stripped) {
      EXPECT_EQ(installed.find(".debug_info"), std::string::npos) << c.what;
      EXPECT_LT(installed.size(), with_debug.size()) << c.what;
    } else {
      EXPECT_EQ(installed, with_debug) << c.what;
    }
    // The mode is expected to be 0755 whether or not the file was stripped.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec)
        << c.what;
    int status = 0;
    pid_t pid = start(exe, {});
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The fixture program is expected to exit with status 7, which shows the installed copy,
    // stripped or not, still runs.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << c.what << " does not run";
    for (auto& e : fs::directory_iterator(inst()))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << c.what << ": " << e.path();
  }
}

TEST_F(InstallTest, LauncherThatCannotBeMadeFailsTheInstall) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool desktop;
    // An empty error string means the install is expected to succeed.
    const char* error;  // "": installs
    // When set, a desktop launcher that must exist after the case; empty means nothing is checked.
    fs::path launcher;
  } cases[] = {
      {"no user-dirs.dirs, ~/Desktop exists",
       [&] {
         fs::remove(box.config_home() / "user-dirs.dirs");
         fs::create_directories(box.home() / "Desktop");
       },
       true, "", box.home() / "Desktop/Corvane.desktop"},
      {"desktop turned off (set to the home folder): nothing to make",
       [&] { write_text(box.config_home() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME\"\n"); }, true, "",
       {}},
      {"the desktop folder is a file",
       [&] {
         box.write_user_dirs();
         write_text(box.desktop(), "in the way");
       },
       true, "File exists", {}},
  };
  for (const Case& c : cases) {
    // The desktop folder and the uninstall entry are cleared on each pass so no case sees what the
    // previous one left.
    fs::remove_all(box.desktop());
    (void)keystore::delete_key_tree(kUninstallKey);
    c.arrange();
    InstallOptions o = quiet();
    o.desktop_shortcut = c.desktop;
    auto r = perform_install(o);
    // The first character is enough to tell an empty error string from a real one.
    if (*c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
      // A failed desktop launcher means no uninstall entry was written.
      EXPECT_FALSE(keystore::read_key(kUninstallKey)) << c.what;  // nothing after the launchers happened
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_TRUE(keystore::read_key(kUninstallKey)) << c.what;
    }
    if (!c.launcher.empty()) EXPECT_TRUE(fs::exists(c.launcher)) << c.what;
    EXPECT_FALSE(fs::exists(box.home() / "Corvane.desktop")) << c.what;  // never the home folder itself
    EXPECT_TRUE(fs::exists(start_menu_link())) << c.what;
  }
}

TEST_F(InstallTest, InstallErrors) {
  // With no known executable, installing fails at the very start, with the error text of the
  // failed lookup.
  run_as(std::nullopt);
  auto r = perform_install(quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法获取当前可执行文件路径: No such file or directory");
  run_as(portable_exe);
  // A file where the Programs folder goes makes creating the install folder fail.
  write_text(box.data_home() / "Programs", "a file");
  r = perform_install(quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "无法创建安装目录: " + inst().string());
  // The uninstall entry cannot be written.
  fs::remove(box.data_home() / "Programs");
  // A folder at the key store's file path makes writing the uninstall entry fail.
  fs::create_directories(box.config_home() / "corvane-registry.json");
  r = perform_install(quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "写入卸载信息失败");
}

TEST_F(InstallTest, LaunchAfterAndPortable) {
  fs::path out = box.root() / "launched";
  ::setenv("OUT", out.c_str(), 1);
  // The script records $0, then the argument count and arguments, into a temporary file and
  // renames it, so wait_for sees either no file or the whole line.
  make_executable(portable_exe, "#!/bin/sh\necho \"$0 $#$*\" > \"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"\n");
  ASSERT_TRUE(perform_install(InstallOptions{}));
  ASSERT_TRUE(wait_for([&] { return fs::exists(out); }, std::chrono::seconds(10)));
  // " 0" means the installed copy was started with no arguments.
  EXPECT_EQ(read_text(out), (inst() / "corvane").string() + " 0\n");
  fs::remove(out);

  ASSERT_TRUE(launch_portable());
  ASSERT_TRUE(wait_for([&] { return fs::exists(out); }, std::chrono::seconds(10)));
  // "1--portable" is $# followed by $*: launch_portable runs the current program with the single
  // argument --portable.
  EXPECT_EQ(read_text(out), portable_exe.string() + " 1--portable\n");

  // With its execute bit removed, the program cannot be started and the test expects "Permission
  // denied".
  fs::permissions(portable_exe, fs::perms::owner_read | fs::perms::owner_write);
  auto st = launch_portable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "启动便携模式失败: Permission denied");
  run_as(std::nullopt);
  st = launch_portable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().outermost(), "无法获取当前程序路径");
}

TEST_F(InstallTest, RunningInstalled) {
  fs::path folder = box.root() / "Some Folder";
  fs::create_directories(folder);
  fs::path exe = folder / "corvane";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // The path reported as the current executable, or nullopt for an unknown one.
    std::optional<fs::path> running;
    bool want;
  } cases[] = {
      {"portable", [] {}, portable_exe, false},
      {"unknown executable", [] {}, std::nullopt, false},
      {"the installed path", [&] { write_text(inst() / "corvane", ""); }, inst() / "corvane", true},
      {"the installed path through a link", [&] { fs::create_symlink(inst(), box.root() / "inst-link"); },
       box.root() / "inst-link/corvane", true},
      {"beside unins000.exe", [&] { write_text(folder / "unins000.exe", ""); }, exe, true},
      {"unins000.exe is a folder", [&] { fs::create_directories(folder / "unins000.exe"); }, exe, false},
      {"InstallLocation with spaces and other case",
       [&] { ASSERT_TRUE(keystore::set_string(kUninstallKey, "InstallLocation", "  " + box.root().string() + "/SOME folder \t")); },
       exe, true},
      {"InstallLocation blank", [&] { ASSERT_TRUE(keystore::set_string(kUninstallKey, "InstallLocation", "   ")); }, exe, false},
      {"InstallLocation is /", [&] { ASSERT_TRUE(keystore::set_string(kUninstallKey, "InstallLocation", "/")); }, exe, false},
      {"InstallLocation is a number", [&] { ASSERT_TRUE(keystore::set_dword(kUninstallKey, "InstallLocation", 1)); }, exe, false},
  };
  for (const Case& c : cases) {
    // The marker and the uninstall entry are removed on each pass, before the case arranges its
    // own.
    fs::remove_all(folder / "unins000.exe");
    (void)keystore::delete_key_tree(kUninstallKey);
    c.arrange();
    // The override is set after arrange, so the link case points at a folder that already exists.
    run_as(c.running);
    EXPECT_EQ(is_running_installed(), c.want) << c.what;
    // normalize_path_key is expected to resolve "..", so both spellings of the folder give the
    // same key.
    EXPECT_EQ(normalize_path_key(folder / "../Some Folder"), normalize_path_key(folder));
  }
}

TEST_F(InstallTest, AutoStart) {
  // Off without an entry: fine.
  ASSERT_TRUE(set_auto_start(false));
  EXPECT_FALSE(auto_start_enabled());
  // Nothing installed: the running program, which is not the installed one,
  // in the mode the user runs it (without an argument it would open the wizard).
  ASSERT_TRUE(set_auto_start(true));
  // The portable copy's entry adds --portable; without it the program would start the wizard, as
  // the comment above says.
  EXPECT_EQ(platform::autostart::read_run_value(), "\"" + portable_exe.string() + "\" --portable");
  EXPECT_NE(read_text(autostart_file()).find("Exec=\"" + portable_exe.string() + "\" --portable\n"),
            std::string::npos);
  EXPECT_TRUE(auto_start_enabled());
  ASSERT_TRUE(set_auto_start(false));
  EXPECT_FALSE(fs::exists(autostart_file()));
  // A copy that counts as installed (beside unins000.exe) points the entry
  // at itself, even when the install folder holds a program.
  write_text(inst() / "corvane", "");
  // The marker beside the portable copy makes it count as installed, so the entry points at it
  // with no --portable.
  write_text(portable_dir / "unins000.exe", "");
  ASSERT_TRUE(set_auto_start(true));
  EXPECT_EQ(platform::autostart::read_run_value(), "\"" + portable_exe.string() + "\"");
  fs::remove(portable_dir / "unins000.exe");
  ASSERT_TRUE(set_auto_start(true));
  // Once the marker is gone, the entry points at the installed program, even though the portable
  // copy is the one running.
  EXPECT_EQ(platform::autostart::read_run_value(), "\"" + (inst() / "corvane").string() + "\"");
  fs::remove(inst() / "corvane");
  // Unknown running program and nothing installed.
  run_as(std::nullopt);
  auto st = set_auto_start(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无法获取当前程序路径: No such file or directory");
  // The autostart folder cannot be made.
  run_as(portable_exe);
  fs::remove_all(box.config_home() / "autostart");
  // A file in place of the autostart folder makes creating the entry fail.
  write_text(box.config_home() / "autostart", "not a folder");
  st = set_auto_start(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().outermost(), "无法打开自启动目录");
}

TEST_F(InstallTest, UninstallRemovesEverythingAndNothingElse) {
  InstallOptions o = quiet();
  o.auto_start = true;
  ASSERT_TRUE(perform_install(o));
  ASSERT_TRUE(save_config(AppConfig{"pc", "/s", "system", true}));
  write_text(box.data_home() / "brimlock/bin/x", "core data");
  write_text(uninstall_webview_dir() / "Default/state", "wv");
  // Things that must survive, whatever the key store claims.
  write_text(box.home() / "notes.txt", "mine");
  write_text(box.root() / "outside.txt", "mine");
  write_text(box.data_home() / "Programs/Other/app", "other program");
  // A location of "/" and an extra subkey check that uninstalling trusts neither: the root is not
  // touched and the whole key tree goes.
  ASSERT_TRUE(keystore::set_string(kUninstallKey, "InstallLocation", "/"));
  ASSERT_TRUE(keystore::create_key(std::string(kUninstallKey) + "\\Sub"));

  // false keeps the user's data; the program folder and the webview folder are expected to go
  // later, so they are polled below.
  perform_uninstall(false);
  // Nothing else was in the key store: its file is gone.
  EXPECT_FALSE(fs::exists(box.config_home() / "corvane-registry.json"));
  EXPECT_FALSE(fs::exists(start_menu_link()));
  EXPECT_FALSE(fs::exists(desktop_link()));
  EXPECT_FALSE(keystore::read_key(kUninstallKey));
  EXPECT_FALSE(keystore::read_key(std::string(kUninstallKey) + "\\Sub"));
  EXPECT_FALSE(fs::exists(autostart_file()));
  EXPECT_TRUE(fs::exists(config_path()));  // data kept without removeData
  EXPECT_TRUE(fs::exists(box.data_home() / "brimlock/bin/x"));
  ASSERT_TRUE(wait_for([&] { return !fs::exists(inst()) && !fs::exists(uninstall_webview_dir()); },
                       std::chrono::seconds(15)));
  // The extra wait gives a late deletion time to happen, so the checks below would catch one that
  // removed the protected files.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(read_text(box.home() / "notes.txt"), "mine");
  EXPECT_EQ(read_text(box.root() / "outside.txt"), "mine");
  EXPECT_TRUE(fs::exists(box.data_home() / "Programs/Other/app"));
  EXPECT_TRUE(fs::exists(config_path()));
}

// Uninstalling also removes the folders installing made for the program,
// its launchers and its autostart entry, when nothing else is in them; a
// folder that holds anything stays, and so do the user's own folders (the
// XDG base folders, the desktop), empty or not, and folders that were there
// before installing, empty or not. An uninstall entry from before it listed
// the folders it made removes none of them, and one that lists a folder
// elsewhere does not remove that one.
TEST_F(InstallTest, UninstallRemovesTheEmptyFoldersInstallMade) {
  const fs::path programs = box.data_home() / "Programs";
  const fs::path applications = box.data_home() / "applications";
  const fs::path autostart = box.config_home() / "autostart";
  const fs::path elsewhere = box.root() / "elsewhere";
  struct Case {
    const char* what;
    bool auto_start;
    std::function<void()> arrange;  // before installing
    std::function<void()> installed;  // after installing
    // Paths expected to be missing or present after uninstalling, checked with symlink_status so
    // that a link counts as itself, not as its target.
    std::vector<fs::path> gone, kept;
  } cases[] = {
      {"nothing else in them", true, [] {}, [] {}, {programs, applications, autostart},
       {box.data_home(), box.config_home(), box.desktop(), box.home()}},
      {"other programs' files in them", true,
       [&] {
         write_text(programs / "Other/app", "other program");
         write_text(applications / "other.desktop", "[Desktop Entry]\n");
         write_text(autostart / "other.desktop", "[Desktop Entry]\n");
       },
       [] {}, {}, {programs / "Other/app", applications / "other.desktop", autostart / "other.desktop"}},
      {"a link in place of a folder", true,
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(box.config_home());
         // The autostart folder is a link to elsewhere; uninstalling must keep both the link and
         // its target.
         fs::create_symlink(elsewhere, autostart);
       },
       [] {}, {programs, applications}, {autostart, elsewhere}},
      {"empty folders the user made, auto-start never on", false,
       [&] {
         for (const fs::path& p : {programs, applications, autostart}) fs::create_directories(p);
       },
       [] {}, {}, {programs, applications, autostart}},
      {"some empty folders the user made", true, [&] { fs::create_directories(applications); }, [] {},
       {programs, autostart}, {applications}},
      {"installed again over the first install", true, [] {},
       [&] { ASSERT_TRUE(perform_install(quiet())); }, {programs, applications, autostart}, {}},
      {"an entry from before the list", true, [] {},
       [] { ASSERT_TRUE(keystore::delete_value(kUninstallKey, "CreatedFolders")); }, {},
       {programs, applications, autostart}},
      {"an entry listing a folder installing does not use", true, [&] { fs::create_directories(elsewhere); },
       [&] {
         ASSERT_TRUE(keystore::set_string(kUninstallKey, "CreatedFolders",
                                          elsewhere.string() + "\n" + programs.string()));
       },
       {programs}, {elsewhere, applications, autostart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every folder the cases touch is wiped and the user dirs are written again, so each case
    // starts from a fresh sandbox.
    for (const fs::path& p : {box.data_home(), box.config_home(), box.desktop(), elsewhere}) fs::remove_all(p);
    box.write_user_dirs();
    c.arrange();
    InstallOptions o = quiet();
    o.auto_start = c.auto_start;
    ASSERT_TRUE(perform_install(o));
    ASSERT_TRUE(fs::exists(start_menu_link()) && fs::exists(desktop_link()));
    ASSERT_EQ(fs::exists(autostart_file()), c.auto_start);
    c.installed();
    // true also removes the user's data, which lets the folders emptied by that removal go as
    // well.
    perform_uninstall(true);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(inst()); }, std::chrono::seconds(15)));
    // The empty "Programs" goes right after the program's folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const fs::path& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const fs::path& p : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  }
}

TEST_F(InstallTest, UninstallWithDataRemovesBothDataFolders) {
  ASSERT_TRUE(perform_install(quiet()));
  // The data folder variable is set only after installing; data_dir() is read after it is unset,
  // so it names the folder used without the override, while the folder named by the variable must
  // keep its file.
  ASSERT_TRUE(save_config(AppConfig{"pc", "/s", "system", false}));
  write_text(box.data_home() / "brimlock/bin/x", "core data");
  fs::path elsewhere = box.root() / "BRIMLOCK_DATA_DIR";
  write_text(elsewhere / "keep", "k");
  ::setenv("BRIMLOCK_DATA_DIR", elsewhere.c_str(), 1);
  write_text(box.home() / "notes.txt", "mine");
  perform_uninstall(true);
  ::unsetenv("BRIMLOCK_DATA_DIR");
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_FALSE(fs::exists(box.data_home() / "brimlock"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  ASSERT_TRUE(wait_for([&] { return !fs::exists(inst()); }, std::chrono::seconds(15)));
  EXPECT_EQ(read_text(box.home() / "notes.txt"), "mine");
}

TEST_F(InstallTest, HostileDataHomeRemovesNothingOutside) {
  // Local application data pointing at the home folder: the data folders are
  // inside it and may go; the home folder itself never does.
  ::setenv("XDG_DATA_HOME", box.home().c_str(), 1);
  ASSERT_TRUE(perform_install(quiet()));
  write_text(box.home() / "notes.txt", "mine");
  write_text(box.home() / "Programs/Other/app", "other program");
  perform_uninstall(true);
  ASSERT_TRUE(wait_for([&] { return !fs::exists(box.home() / "Programs/Corvane"); }, std::chrono::seconds(15)));
  EXPECT_EQ(read_text(box.home() / "notes.txt"), "mine");
  EXPECT_EQ(read_text(box.home() / "Programs/Other/app"), "other program");
}

TEST_F(InstallTest, OptionsFromJson) {
  struct Case {
    const char* payload;
    const char* error;
    InstallOptions want;
  } cases[] = {
      {"{}", "", InstallOptions{}},
      {R"({"desktopShortcut":false,"autoStart":true,"other":5})", "", InstallOptions{false, true, true, true}},
      {R"({"startMenuShortcut":false,"launchAfter":false})", "", InstallOptions{true, false, false, false}},
      {R"({"autoStart":1})", "invalid type: integer `1`, expected a boolean", {}},
      {R"({"autoStart":true,"autoStart":false})", "duplicate field `autoStart`", {}},
      {"null", "invalid type: null, expected struct InstallOptions", {}},
      {"[true,true,true,true]", "invalid type: sequence, expected struct InstallOptions", {}},
  };
  for (const Case& c : cases) {
    // Every payload is valid JSON, so any error comes from converting it to options: wrong types,
    // duplicate keys and non-objects are rejected.
    auto v = brimlock::json::parse(c.payload);
    ASSERT_TRUE(v);
    auto r = install_options_from_json(*v);
    if (*c.error) {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.payload;
      EXPECT_EQ(r->desktop_shortcut, c.want.desktop_shortcut) << c.payload;
      EXPECT_EQ(r->start_menu_shortcut, c.want.start_menu_shortcut) << c.payload;
      EXPECT_EQ(r->auto_start, c.want.auto_start) << c.payload;
      EXPECT_EQ(r->launch_after, c.want.launch_after) << c.payload;
    }
  }
}
