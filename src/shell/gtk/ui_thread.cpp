#include "shell/gtk/ui_thread.hpp"

#include <glib.h>

namespace corvane::shell::gtk {

namespace detail {

void post_to_ui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  // Always a source on the default context, never g_main_context_invoke: that
  // runs fn on the calling thread whenever it can take the context, which a
  // loop driven by hand (as in tests) leaves free between iterations.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace detail

void run_on_ui(const std::function<void()>& fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  start_on_ui<void>([&fn](std::shared_ptr<std::promise<void>> done) {
    fn();
    done->set_value();
  }).wait();
}

}  // namespace corvane::shell::gtk
