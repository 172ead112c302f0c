// The window object in this process, on the test's own Xvfb.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "app_process.hpp"
#include "gtk_env.hpp"
#include "shell/gtk/app.hpp"
#include "shell/gtk/desktop.hpp"

using namespace std::chrono_literals;
namespace g = corvane::shell::gtk;
using corvane::test::pump_until;

namespace {

[[maybe_unused]] auto* const env = corvane::test::gtk_environment();

// The reload that a dead web process schedules belongs to its App: once the
// App is gone it never runs.
TEST(App, APendingReloadEndsWithItsApp) {
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  auto ui = std::make_shared<corvane::shell::UiQueue>(g::gtk_wake());
  auto built = g::App::build(
      g::AppParts{corvane::shell::AppMode::Install, nullptr, ui, std::make_shared<g::GtkDesktop>()});
  ASSERT_TRUE(built.ok()) << built.error().message();
  std::unique_ptr<g::App> app = std::move(built).value();
  WebKitWebView* view = app->view();
  GtkWidget* window = app->window();
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 30s));

  int loads = 0;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer n) {
                     if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(n);
                   }),
                   &loads);
  app->page_gone();  // the first reload comes at once
  app.reset();
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(loads, 0);

  ui->close();
  gtk_widget_destroy(window);
  pump_until([] { return false; }, 200ms);
  // WebKit's helper processes end with the view; any left over are ended
  // here (the display and the bus are the environment's).
  for (pid_t pid : corvane::test::descendants(::getpid())) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
    if (!ec && exe.rfind("WebKit", 0) == 0) ::kill(pid, SIGKILL);
  }
}

}  // namespace
