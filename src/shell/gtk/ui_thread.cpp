#include "shell/gtk/ui_thread.hpp"

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace corvane::shell::gtk {

namespace detail {

namespace {
// GLib hands a source to the UI thread under its own futex-based lock, which
// ThreadSanitizer cannot see: the function handed over is marked by hand.
void handed_over([[maybe_unused]] void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(p);
#endif
}
void taken_over([[maybe_unused]] void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(p);
#endif
}
}  // namespace

void post_to_ui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  handed_over(boxed);
  // Always a source on the default context, never g_main_context_invoke: that
  // runs fn on the calling thread whenever it can take the context, which a
  // loop driven by hand (as in tests) leaves free between iterations.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taken_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) {
        taken_over(data);
        delete static_cast<std::function<void()>*>(data);
      });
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
  }).get();
}

}  // namespace corvane::shell::gtk
