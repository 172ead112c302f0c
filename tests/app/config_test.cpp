#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brimlock/host.hpp"
#include "brimlock/utf8.hpp"
#include "config.hpp"
#include "install.hpp"
#include "platform/autostart.hpp"
#include "sandbox.hpp"

using namespace corvane;
namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using namespace std::chrono_literals;

namespace {

struct ConfigTest : ::testing::Test {
  test::Sandbox box;
  fs::path file() const { return box.data_home() / "Corvane" / "config.json"; }
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(file().parent_path(), ec))
      if (e.path().filename().string().rfind("config.json.broken-", 0) == 0) out.push_back(e.path());
    return out;
  }
};

}  // namespace

TEST_F(ConfigTest, PathsFollowTheDataHome) {
  EXPECT_EQ(data_dir(), box.data_home() / "Corvane");
  EXPECT_EQ(config_path(), file());
  // Read again on every call.
  ::setenv("XDG_DATA_HOME", (box.root() / "other").c_str(), 1);
  EXPECT_EQ(data_dir(), box.root() / "other" / "Corvane");
  // A relative value is not a valid XDG folder.
  ::setenv("XDG_DATA_HOME", "relative/share", 1);
  EXPECT_EQ(data_dir(), box.home() / ".local/share/Corvane");
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  AppConfig c = load_config();
  EXPECT_FALSE(c.device_name.empty());
  EXPECT_EQ(c.save_dir, (box.home() / "Corvane").string());  // no Downloads configured: the profile
  EXPECT_EQ(c.language, "system");
  EXPECT_FALSE(c.auto_start);
  EXPECT_FALSE(fs::exists(data_dir()));

  box.write_user_dirs();
  EXPECT_EQ(default_app_config().save_dir, (box.downloads() / "Corvane").string());

  // autoStart reflects the autostart entry.
  ASSERT_TRUE(platform::autostart::open_run_key());
  ASSERT_TRUE(platform::autostart::write_run_value("/opt/x/corvane"));
  EXPECT_TRUE(load_config().auto_start);
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(ConfigTest, WrittenFileIsExact) {
  AppConfig c{"PC-1", "D:\\In", "system", false};
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"deviceName\": \"PC-1\",\n"
            "  \"saveDir\": \"D:\\\\In\",\n"
            "  \"language\": \"system\",\n"
            "  \"autoStart\": false\n"
            "}");
  AppConfig back = load_config();
  EXPECT_EQ(back, c);
  // Reply form: keys sorted.
  EXPECT_EQ(brimlock::json::dump_compact(app_config_to_json(c)),
            R"({"autoStart":false,"deviceName":"PC-1","language":"system","saveDir":"D:\\In"})");
}

// A save folder whose name is not UTF-8 is written so the file stays UTF-8
// and reads back as the same bytes.
TEST_F(ConfigTest, SaveFolderThatIsNotUtf8KeepsItsBytes) {
  const AppConfig c{"PC", "/home/u/recv-\xff\xfe", "system", false};
  ASSERT_TRUE(save_config(c));
  const std::string text = read_text(file());
  EXPECT_NE(text.find(R"("saveDir": "/home/u/recv-\udcff\udcfe")"), std::string::npos) << text;
  EXPECT_TRUE(brimlock::utf8::valid(text));
  EXPECT_EQ(load_config(), c);
}

TEST_F(ConfigTest, LoadRules) {
  const std::string dflt_save = default_app_config().save_dir;
  const std::string dflt_name = default_app_config().device_name;
  struct Case {
    const char* text;
    AppConfig want;
  } cases[] = {
      {R"({"deviceName":"a","saveDir":"/s","language":"en","autoStart":true})", {"a", "/s", "en", false}},
      {R"(["a","/s","system",false])", {"a", "/s", "system", false}},
      {R"({"deviceName":"","saveDir":"/s","language":"system","autoStart":false,"extra":[1]})", {"", "/s", "system", false}},
      {R"({"deviceName":"a","saveDir":"   ","language":"system","autoStart":false})", {"a", dflt_save, "system", false}},
      {R"({"deviceName":"a","saveDir":"/s","autoStart":false})", {dflt_name, dflt_save, "system", false}},
      {R"({"deviceName":"a","deviceName":"b","saveDir":"/s","language":"x","autoStart":false})", {dflt_name, dflt_save, "system", false}},
      {R"({"deviceName":"a","saveDir":"/s","language":"x","autoStart":"yes"})", {dflt_name, dflt_save, "system", false}},
      {R"({"deviceName":"a","saveDir":"/s","language":"x","autoStart":false} x)", {dflt_name, dflt_save, "system", false}},
      {"[\"a\",\"/s\",\"x\",false,1]", {dflt_name, dflt_save, "system", false}},
      {"{\"deviceName\":\"\xff\",\"saveDir\":\"/s\",\"language\":\"x\",\"autoStart\":false}", {dflt_name, dflt_save, "system", false}},
      {"", {dflt_name, dflt_save, "system", false}},
  };
  for (const Case& c : cases) {
    write_text(file(), c.text);
    EXPECT_EQ(load_config(), c.want) << c.text;
  }
}

TEST_F(ConfigTest, UnparsableFileIsKeptAsideOnSave) {
  const std::string broken = R"({"deviceName":"mine","saveDir":"/s","language":"x"})";
  write_text(file(), broken);
  ASSERT_TRUE(save_config(AppConfig{"new", "/n", "system", false}));
  auto kept = kept_aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), broken);
  EXPECT_EQ(load_config().device_name, "new");
  // A readable file is simply replaced.
  ASSERT_TRUE(save_config(AppConfig{"newer", "/n", "system", false}));
  EXPECT_EQ(kept_aside().size(), 1u);
}

// Settings this user cannot read (a run as root left them root-owned, mode
// 0600) load as the defaults and are kept aside before a save writes new
// ones; where not even that can be done (a link to settings kept elsewhere,
// in a folder this user cannot change) the save fails and writes nothing.
// Run as an unprivileged user: root reads everything.
TEST_F(ConfigTest, UnreadableFileIsKeptAsideOrTheSaveFails) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to leave a file another user cannot read";
  const std::string old_text = app_config_file_text(AppConfig{"stored", "/s", "system", false});
  const std::string default_name = default_app_config().device_name;
  // The name loaded, then the save's outcome.
  auto save_as_user = [] {
    return test::run_unprivileged([] {
      const std::string loaded = load_config().device_name;
      auto saved = save_config(AppConfig{"new", "/n", "system", false});
      return loaded + "|" + (saved ? std::string("saved") : saved.error().message());
    });
  };

  // In the user's own data folder.
  box.leave_root_only(file(), old_text);
  EXPECT_EQ(save_as_user(), default_name + "|saved");
  auto kept = kept_aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), old_text);
  EXPECT_EQ(load_config().device_name, "new");

  // Linked from a data folder the user cannot change.
  const fs::path real = box.root() / "dotfiles" / "config.json";
  box.link_to_root_only(file(), real, old_text);
  EXPECT_EQ(save_as_user(), default_name + "|" + file().string() + ": Permission denied");
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_text(real), old_text);
  EXPECT_TRUE(kept_aside().empty());
}

// A read that fails for a passing reason (a disk's EIO, no descriptor or
// memory left, a stale network home) says nothing of the settings: they are
// read once more, and when that fails too the save fails with an error that
// names the file, which stays as it was. Nothing is kept aside.
TEST_F(ConfigTest, PassingReadFaultsLeaveTheSettingsInPlace) {
  const std::string old_text = app_config_file_text(AppConfig{"stored", "/s", "system", false});
  struct Case {
    int errnum;
    int faults;            // reads in a row that fail
    std::string outcome;   // the save's error after the file's name, or "saved"
  } cases[] = {
      {EIO, 1, "saved"},    {EMFILE, 1, "saved"}, {ENFILE, 1, "saved"}, {ENOMEM, 1, "saved"},
      {ESTALE, 1, "saved"}, {EIO, 2, "Input/output error"}, {EMFILE, 2, "Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.errnum)) + " x" + std::to_string(c.faults));
    write_text(file(), old_text);
    {
      test::ReadFaults faults("config.json", c.errnum, c.faults);
      auto saved = save_config(AppConfig{"new", "/n", "system", false});
      EXPECT_EQ(saved ? std::string("saved") : saved.error().message(),
                c.outcome == "saved" ? c.outcome : file().string() + ": " + c.outcome);
      EXPECT_EQ(faults.given(), c.faults);
    }
    EXPECT_TRUE(kept_aside().empty());
    if (c.outcome == "saved") {
      EXPECT_EQ(load_config().device_name, "new");
    } else {
      EXPECT_EQ(read_text(file()), old_text);
    }
  }
}

// Loading reads once more after a passing fault; a fault that lasts gives the
// defaults and says so, since the file is there and holds other settings. A
// file the user may not read, one that is missing and one that is no
// settings give the defaults as a plain fallback.
TEST_F(ConfigTest, LoadingReadsOnceMoreAfterAPassingFault) {
  write_text(file(), app_config_file_text(AppConfig{"Office-PC", "/srv/incoming", "en", false}));
  const std::string default_name = default_app_config().device_name;
  struct Case {
    int errnum;
    int faults;
    std::string device_name;
    int unread;
  } cases[] = {
      {EIO, 1, "Office-PC", 0},       {ENOMEM, 1, "Office-PC", 0}, {EMFILE, 1, "Office-PC", 0},
      {EIO, 2, default_name, EIO},    {ESTALE, 2, default_name, ESTALE},
      {EACCES, 1, default_name, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.errnum)) + " x" + std::to_string(c.faults));
    test::ReadFaults faults("config.json", c.errnum, c.faults);
    const LoadedConfig loaded = load_config_checked();
    EXPECT_EQ(loaded.config.device_name, c.device_name);
    EXPECT_EQ(loaded.config.save_dir, c.device_name == "Office-PC" ? "/srv/incoming" : default_app_config().save_dir);
    EXPECT_EQ(loaded.unread, c.unread);
    EXPECT_EQ(faults.given(), c.faults);
  }
  write_text(file(), "{not settings");
  EXPECT_EQ(load_config_checked().unread, 0);
  fs::remove(file());
  EXPECT_EQ(load_config_checked().unread, 0);
}

// Whatever sits at config.json, loading (at start-up, before the engine
// answers) neither hangs nor floods memory and gives the defaults; a save
// keeps the entry aside and writes a fresh file.
TEST_F(ConfigTest, OddEntriesGiveDefaultsWithoutBlockingAndAreKeptAsideOnSave) {
  const std::string valid = app_config_file_text(AppConfig{"stored", "/s", "system", false});
  const std::string default_name = default_app_config().device_name;
  for (const auto& odd : test::odd_entries(valid, kMaxConfigFileBytes + 1)) {
    SCOPED_TRACE(odd.what);
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    odd.make(file());
    [&] {
      auto outcome = test::run_bounded(
          [] {
            const std::string loaded = load_config().device_name;
            auto saved = save_config(AppConfig{"new", "/n", "system", false});
            return loaded + "|" + (saved ? std::string("saved") : saved.error().message());
          },
          10s);
      // Checked before anything here reads the file again.
      ASSERT_EQ(outcome, std::optional<std::string>(default_name + "|saved")) << "hung, died or read it";
      ASSERT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
      auto kept = kept_aside();
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(odd.same(kept[0]));
      EXPECT_EQ(load_config().device_name, "new");
    }();
  }
}

TEST_F(ConfigTest, SaveCreatesParentsAndAppliesSideEffects) {
  brimlock::host::set_device_name("");
  ASSERT_FALSE(fs::exists(box.data_home()));
  ASSERT_TRUE(save_config(AppConfig{" PC ", "/s", "system", true}));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(brimlock::host::device_name_override(), "PC");
  EXPECT_TRUE(auto_start_enabled());
  // The file keeps the given flag; loading reads the entry instead.
  EXPECT_NE(read_text(file()).find("\"autoStart\": true"), std::string::npos);
  ASSERT_TRUE(save_config(AppConfig{"PC", "/s", "system", false}));
  EXPECT_FALSE(auto_start_enabled());
}

TEST_F(ConfigTest, SaveFailsWhenTheFolderIsAFileAndLeavesAutoStart) {
  write_text(box.data_home() / "Corvane", "occupied");
  brimlock::host::set_device_name("before");
  auto st = save_config(AppConfig{"PC", "/s", "system", true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), file().string() + ": File exists");
  EXPECT_FALSE(auto_start_enabled());
  EXPECT_EQ(brimlock::host::device_name_override(), "before");
}

TEST_F(ConfigTest, FromJsonMessages) {
  struct Case {
    const char* payload;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"deviceName":"a","saveDir":"/s","language":"x","autoStart":true})", ""},
      {R"(["a","/s","x",true])", ""},
      {R"({"deviceName":"a","saveDir":"/s","autoStart":true})", "missing field `language`"},
      {R"(["a","/s","x"])", "invalid length 3, expected struct AppConfig with 4 elements"},
      {R"(["a","/s","x",true,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"deviceName":1,"saveDir":"/s","language":"x","autoStart":true})", "invalid type: integer `1`, expected a string"},
      {R"({"deviceName":"a","saveDir":"/s","language":"x","autoStart":"y"})", "invalid type: string \"y\", expected a boolean"},
      {R"({"deviceName":"a","deviceName":"a","saveDir":"/s","language":"x","autoStart":true})", "duplicate field `deviceName`"},
      {"null", "invalid type: null, expected struct AppConfig"},
  };
  for (const Case& c : cases) {
    auto v = brimlock::json::parse(c.payload);
    ASSERT_TRUE(v) << c.payload;
    auto r = app_config_from_json(*v);
    if (!*c.error) {
      EXPECT_TRUE(r) << c.payload;
    } else {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The device name comes from the host name; checked in a private UTS
// namespace so the machine's own name is never touched.
TEST_F(ConfigTest, DeviceNameFromHostName) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {{"pc-1.example.org", "pc-1"}, {"   ", "Linux PC"}, {" box ", "box"}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(c.host, std::strlen(c.host)) != 0) ::_exit(2);
      std::string name = default_app_config().device_name;
      (void)!::write(fds[1], name.data(), name.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no permission for a UTS namespace";
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), c.want) << c.host;
  }
}

TEST_F(ConfigTest, PrivateFilesAndLinkedSettings) {
  ASSERT_TRUE(save_config(AppConfig{"a", "/s", "system", false}));
  auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms(data_dir()), fs::perms::owner_all);
  EXPECT_EQ(perms(box.data_home()), fs::perms::owner_all);  // created parents too
  EXPECT_EQ(perms(file()), fs::perms::owner_read | fs::perms::owner_write);

  // Settings kept elsewhere through a link: written through it, the link stays.
  fs::path real = box.root() / "dotfiles/config.json";
  fs::create_directories(real.parent_path());
  fs::rename(file(), real);
  fs::create_symlink(real, file());
  ASSERT_TRUE(save_config(AppConfig{"linked", "/s", "system", false}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(load_config().device_name, "linked");
}
