// Corvane's process entry: the mode, the settings, the engine (run mode), the
// window with its web view, and the GTK loop until the window closes.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "brimlock/host.hpp"
#include "config.hpp"
#include "engine/events.hpp"
#include "install.hpp"
#include "shell/gtk/app.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/modes.hpp"
#include "shell/ui_queue.hpp"
#ifdef CORVANE_WITH_TEST_HOOK
#include "shell/gtk/test_hook.hpp"
#endif

namespace {

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit (ulimit -f) a write then fails with EFBIG, which
  // fails that one received file, instead of the signal ending the app.
  std::signal(SIGXFSZ, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  const shell::AppMode mode = shell::choose_mode(args, [] { return is_running_installed(); });

  brimlock::host::set_device_name(load_config().device_name);

  // The window's class is fixed, whatever the executable's file is called,
  // so the launchers' StartupWMClass matches it.
  g_set_prgname(kWindowClass);
  // GTK takes the main thread: it becomes the UI thread.
  if (!gtk_init_check(&argc, &argv)) fatal("failed to create window");
  gdk_set_program_class(kWindowClass);

  auto ui = std::make_shared<shell::UiQueue>(shell::gtk::gtk_wake());
  std::shared_ptr<engine::Engine> engine;
  if (mode == shell::AppMode::Run) {
    engine = engine::engine_new([ui](const engine::EngineEvent& event) {
      ui->post(shell::EngineEventJson{engine::engine_event_json(event)});
    });
  }

  shell::gtk::AppParts parts{mode, engine, ui, std::make_shared<shell::gtk::GtkDesktop>()};
#ifdef CORVANE_WITH_TEST_HOOK
  parts.on_view_built = shell::gtk::start_test_hook;
#endif
  auto app = shell::gtk::App::build(std::move(parts));
  if (!app) fatal(app.error().message().c_str());
  app.value()->run();

  // The window is gone. The codes the shutdown gives back are requests in
  // flight: give them the pairing client's own time limit, then leave.
  gdk_display_flush(gdk_display_get_default());
  if (engine) (void)engine->settle(std::chrono::seconds(2));

  // Engine and request threads may still run: no static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
