/*
 * Serves the test hook that test_hook.hpp describes. start_test_hook vets the socket path with
 * refusal, binds an owner-only Unix socket and accepts on a detached thread, starting a serve
 * thread for each connection. serve splits its stream into newline-ended lines and, for each JSON
 * string, blocks on evaluate. evaluate runs the body in the page on the UI thread and waits for
 * WebKit's callback to produce a one-line JSON reply, so replies on a connection come back in the
 * order its lines arrived.
 */
#include "shell/gtk/test_hook.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/gtk/ui_thread.hpp"

namespace corvane::shell::gtk {

namespace {

using Promise = std::shared_ptr<std::promise<std::string>>;

// The promise is boxed as the async call's user data, and the callback takes the box back into a
// unique_ptr so it is freed exactly once.
std::string evaluate(WebKitWebView* view, const std::string& body) {
  auto answer = start_on_ui<std::string>([view, body](Promise p) {
    auto* boxed = new Promise(std::move(p));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Promise> promise(static_cast<Promise*>(data));
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
          nlohmann::json out;
          if (!value) {
            // When WebKit reports failure without a GError, the error text falls back to "failed".
            out = {{"ok", false}, {"error", err ? err->message : "failed"}};
            g_clear_error(&err);
          } else {
            // An undefined result leaves `text` null, so the reply carries "value":null.
            gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            out = {{"ok", true}, {"value", text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json()}};
            g_free(text);
            g_object_unref(value);
          }
          (*promise)->set_value(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        },
        boxed);
  });
  return answer.get();
}

void serve(int fd, WebKitWebView* view) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream or a read error ends the connection, and a trailing line without a newline is
    // never answered.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may hold several lines, and each is answered in turn. An incomplete tail stays in
    // `pending` until a later read completes it.
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const auto script = nlohmann::json::parse(line, nullptr, false);
      std::string reply = script.is_string() ? evaluate(view, script.get<std::string>())
                                             : R"({"ok":false,"error":"not a JSON string"})";
      reply += '\n';
      // A short or failed write closes the connection.
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
  }
  ::close(fd);
}

// Why `path` may not be used, or "" when it may. Nobody else can enter the
// folder, so nothing can change in it between these checks and the bind.
std::string refusal(const std::string& path) {
  // For "/tmp/t/hook" the folder is "/tmp/t", and for "/hook" it is "/". A path ending in '/'
  // names no file and is refused.
  const auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == path.size() - 1) return "not an absolute file path";
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "its folder is not a folder";
  // Any group or other permission bit on the folder refuses it, as does an owner other than the
  // effective user.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return "its folder is open to other users";
  // lstat does not follow a symbolic link, so a link is refused below rather than its target
  // checked. A missing path is allowed, and any other error returns its text.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return "it names something other than our socket";
  return "";
}

}  // namespace

void start_test_hook(WebKitWebView* view) {
  const char* path = std::getenv("CORVANE_TEST_HOOK");
  if (!path || !*path) return;
  sockaddr_un addr{};
  // sun_path must hold the path plus its terminating NUL, so a path as long as sun_path or longer
  // is ignored.
  if (std::strlen(path) >= sizeof addr.sun_path) return;
  if (const std::string why = refusal(path); !why.empty()) {
    std::fprintf(stderr, "test hook refused (%s): %s\n", why.c_str(), path);
    return;
  }
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ::unlink(path);  // a socket of ours left by an earlier run, or nothing
  // The permissions are narrowed to 0600 right after bind, before listen, with a backlog of 4; a
  // failure in any step closes the socket and gives up.
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::chmod(path, 0600) == 0 && ::listen(s, 4) == 0;
  if (!bound) {
    ::close(s);
    return;
  }
  g_object_ref(view);  // lives as long as the process
  std::thread([s, view] {
    for (;;) {
      const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // A failing accept is retried after a 50 ms pause, so a lasting error does not spin a
        // core.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Because evaluate blocks its caller, each connection gets its own thread, and a slow script
      // holds up only its own connection.
      std::thread(serve, c, view).detach();
    }
  }).detach();
}

}  // namespace corvane::shell::gtk
