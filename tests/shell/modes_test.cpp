#include "shell/modes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sandbox.hpp"

namespace corvane::shell {
namespace {

struct ModeCase {
  std::vector<std::string> args;
  bool installed;
  AppMode want;
};

TEST(ModeChoice, Table) {
  const ModeCase cases[] = {
      {{}, false, AppMode::Install},
      {{}, true, AppMode::Run},
      {{"--UNINSTALL"}, false, AppMode::Uninstall},
      {{"Uninstall"}, true, AppMode::Uninstall},
      {{"install", "--uninstall"}, true, AppMode::Uninstall},
      {{"--uninstall=1"}, true, AppMode::Run},  // not the whole argument
      {{"--uninstall="}, false, AppMode::Install},
      {{"--portable", "install"}, true, AppMode::Install},
      {{"--Install"}, true, AppMode::Install},
      {{"--run"}, false, AppMode::Run},
      {{"--DEV"}, false, AppMode::Run},
      {{"--Portable", "x"}, false, AppMode::Run},
      {{"-run", "run", "portable"}, false, AppMode::Install},
      // Only ASCII letters fold: a dotted capital I or a fullwidth letter is not "i".
      {{"--\xC4\xB0nstall"}, false, AppMode::Install},
      {{"--\xC4\xB0nstall"}, true, AppMode::Run},
      {{"--\xEF\xBD\x92un"}, false, AppMode::Install},
      {{"--un\xffinstall", "--dev"}, false, AppMode::Run},
  };
  for (const auto& c : cases) {
    int asked = 0;
    AppMode got = choose_mode(c.args, [&] {
      ++asked;
      return c.installed;
    });
    std::string desc;
    for (auto& a : c.args) desc += "[" + a + "]";
    EXPECT_EQ(got, c.want) << desc;
    // The install location is only looked at when no argument decides.
    bool decided_by_args = false;
    for (auto& a : c.args) {
      for (auto n : {"--uninstall", "uninstall", "--install", "install", "--run", "--portable", "--dev"}) {
        std::string lower;
        for (char ch : a) lower += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
        if (lower == n) decided_by_args = true;
      }
    }
    EXPECT_EQ(asked, decided_by_args ? 0 : 1) << desc;
  }
}

TEST(ModeChoice, NamesAndWindows) {
  EXPECT_EQ(mode_name(AppMode::Run), "app");
  EXPECT_EQ(mode_name(AppMode::Install), "install");
  EXPECT_EQ(mode_name(AppMode::Uninstall), "uninstall");

  auto run = window_attributes(AppMode::Run);
  EXPECT_EQ(run.title, "Corvane");
  EXPECT_EQ(run.width, 940);
  EXPECT_EQ(run.height, 660);
  EXPECT_EQ(run.min_width, 760);
  EXPECT_EQ(run.min_height, 560);
  EXPECT_TRUE(run.resizable);

  auto inst = window_attributes(AppMode::Install);
  EXPECT_EQ(inst.title, "Corvane 安装向导");
  EXPECT_EQ(inst.width, 520);
  EXPECT_EQ(inst.height, 460);
  EXPECT_FALSE(inst.min_width);
  EXPECT_FALSE(inst.min_height);
  EXPECT_FALSE(inst.resizable);

  auto un = window_attributes(AppMode::Uninstall);
  EXPECT_EQ(un.title, "卸载 Corvane");
  EXPECT_EQ(un.width, 470);
  EXPECT_EQ(un.height, 330);
  EXPECT_FALSE(un.min_width);
  EXPECT_FALSE(un.resizable);
}

// Each size no larger than the work area less the window manager's frame,
// each minimum size no larger than the size; what fits stays the mode's size.
TEST(WindowFit, Table) {
  struct Case {
    AppMode mode;
    int work_w, work_h;
    FrameExtents frame;
    int w, h;
    std::optional<int> min_w, min_h;
  } cases[] = {
      {AppMode::Run, 1920, 1080, {}, 940, 660, 760, 560},
      {AppMode::Run, 940, 660, {}, 940, 660, 760, 560},
      // 1920 x 1080 at scale 2.
      {AppMode::Run, 960, 540, {}, 940, 540, 760, 540},
      // 1366 x 768 at scale 2, less a panel.
      {AppMode::Run, 683, 368, {}, 683, 368, 683, 368},
      {AppMode::Install, 640, 400, {}, 520, 400, std::nullopt, std::nullopt},
      {AppMode::Uninstall, 400, 300, {}, 400, 300, std::nullopt, std::nullopt},
      // No work area: the mode's size.
      {AppMode::Run, 0, 0, {}, 940, 660, 760, 560},
      {AppMode::Run, -1, 500, {}, 940, 500, 760, 500},
      // Framed by a window manager (1, 1, 20, 5 screen pixels): at scale 1
      // it fits as it is; at scale 2 the frame is 1, 1, 10, 3.
      {AppMode::Run, 1920, 1080, {1, 1, 20, 5}, 940, 660, 760, 560},
      {AppMode::Run, 960, 540, {1, 1, 10, 3}, 940, 527, 760, 527},
      {AppMode::Install, 640, 400, {1, 1, 10, 1}, 520, 389, std::nullopt, std::nullopt},
      {AppMode::Run, 683, 368, {4, 4, 30, 4}, 675, 334, 675, 334},
      // A frame as large as the work area leaves a pixel.
      {AppMode::Run, 100, 100, {60, 60, 60, 60}, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << mode_name(c.mode) << " " << c.work_w << "x" << c.work_h << " frame "
                                    << c.frame.left << "," << c.frame.right << "," << c.frame.top << ","
                                    << c.frame.bottom);
    const WindowAttributes fitted = fit_to_work_area(window_attributes(c.mode), c.work_w, c.work_h, c.frame);
    EXPECT_EQ(fitted.width, c.w);
    EXPECT_EQ(fitted.height, c.h);
    EXPECT_EQ(fitted.min_width, c.min_w);
    EXPECT_EQ(fitted.min_height, c.min_h);
    EXPECT_EQ(fitted.title, window_attributes(c.mode).title);
    EXPECT_EQ(fitted.resizable, window_attributes(c.mode).resizable);
  }
}

// The centred corner moves only as far as it takes to put the whole frame
// on the work area.
TEST(WindowFit, KeptOnTheWorkArea) {
  struct Case {
    const char* what;
    LogicalPoint at;
    double outer_w, outer_h;
    LogicalRect work;
    LogicalPoint want;
  } cases[] = {
      {"fits: stays", {490, 210}, 942, 685, {0, 0, 1920, 1080}, {490, 210}},
      {"centred by its inner size at scale 2", {10, 6.5}, 942, 540, {0, 0, 960, 540}, {10, 0}},
      {"past the right and bottom edges", {1500, 900}, 500, 300, {0, 0, 1920, 1080}, {1420, 780}},
      {"under a panel at the top", {0, 0}, 500, 300, {0, 30, 1366, 738}, {0, 30}},
      {"larger than the work area", {100, -60}, 2000, 1200, {0, 0, 1920, 1080}, {0, 0}},
      {"a monitor left of the first", {-100, 50}, 500, 300, {-1920, 0, 1920, 1080}, {-500, 50}},
      {"no work area", {-5, -5}, 500, 300, {0, 0, 0, 0}, {-5, -5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogicalPoint p = keep_on_work_area(c.at, c.outer_w, c.outer_h, c.work);
    EXPECT_DOUBLE_EQ(p.x, c.want.x);
    EXPECT_DOUBLE_EQ(p.y, c.want.y);
  }
}

struct CentreCase {
  std::optional<MonitorInfo> monitor;
  double w, h;
  double x, y;
};

TEST(Centring, Table) {
  const CentreCase cases[] = {
      // 150 % monitor, 2560 x 1440 physical at the origin.
      {MonitorInfo{144, 0, 0, 2560, 1440}, 940, 660, (2560.0 / 1.5 - 940) / 2, 150},
      {MonitorInfo{96, 0, 0, 1920, 1080}, 940, 660, 490, 210},
      // Larger than the monitor: its left or top edge, never a negative offset.
      {MonitorInfo{96, 0, 0, 800, 600}, 940, 660, 0, 0},
      {MonitorInfo{96, 100, 50, 800, 1000}, 940, 660, 100, 220},
      // A second monitor left of the first, at 200 %.
      {MonitorInfo{192, -3840, 0, 3840, 2160}, 520, 460, -1920 + 700, 310},
      // No DPI reading counts as 96; no monitor as a zero rectangle.
      {MonitorInfo{0, 0, 0, 1920, 1080}, 470, 330, 725, 375},
      {MonitorInfo{-5, 0, 0, 1920, 1080}, 470, 330, 725, 375},
      {std::nullopt, 940, 660, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = centred_position(c.monitor, c.w, c.h);
    EXPECT_NEAR(p.x, c.x, 1e-9);
    EXPECT_NEAR(p.y, c.y, 1e-9);
  }
  EXPECT_NEAR(centred_position(MonitorInfo{144, 0, 0, 2560, 1440}, 940, 660).x, 383.333333, 1e-5);
}

TEST(WebviewDataDir, PerModeAndPrivateForUninstall) {
  test::Sandbox box;
  EXPECT_EQ(webview_data_dir(AppMode::Run), box.data_home() / "Corvane" / "webview2");
  EXPECT_EQ(webview_data_dir(AppMode::Install), box.data_home() / "Corvane" / "webview2");
  // Outside every folder the uninstaller removes, and in the user's own
  // runtime folder rather than the shared /tmp.
  const auto un = prepare_webview_data_dir(AppMode::Uninstall);
  EXPECT_EQ(un.parent_path(), box.runtime_dir());
  struct stat st {};
  ASSERT_EQ(::stat(un.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a runtime folder: the user's cache folder, still not /tmp.
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(webview_data_dir(AppMode::Uninstall).parent_path(), box.home() / ".cache");
  const auto run = prepare_webview_data_dir(AppMode::Run);
  EXPECT_TRUE(std::filesystem::is_directory(run));
}

}  // namespace
}  // namespace corvane::shell
