// The web view: its own web context and data folder, the "corvane" scheme
// serving the embedded page, the bridge between the page and the dispatcher,
// and files dropped onto the window.
//
// Only the app's own page may talk to the dispatcher (which can send any
// file, or uninstall): the view never navigates away from corvane://app, the
// bridge script is injected only there, and a message is dropped unless the
// view shows that page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/app.hpp"
#include "shell/gtk/drop.hpp"

namespace corvane::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHandlerName = "corvaneIpc";

// Defines window.ipc.postMessage(text) over the script message handler. Kept
// non-writable so the page's own code cannot swap it out by accident. A long
// text goes in parts of 256 Ki UTF-16 units (never splitting a surrogate
// pair), each but the last marked "\u0001" (IpcMessages): the window then
// converts it in small steps instead of stalling for one big one. A part is
// posted only once the window has taken the one before: parts posted faster
// than the window takes them would pile up and be handed to it in one go.
// Messages keep their order, and a short one to an idle window goes at once.
// postMessage returns a promise that settles once the whole text is posted,
// or fails when a part could not be: that message goes no further (an empty
// last part ends what the window gathered of it) and the next one follows.
constexpr const char* kBridgeScript = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvaneIpc;
  if (!handler) return;
  var PART = 262144;
  var waiting = [];  // messages not yet posted in full, oldest first
  var at = 0;        // how much of waiting[0].text is posted
  var busy = false;  // a part is on its way to the window
  function taken() {
    busy = false;
    pump();
  }
  function pump() {
    while (!busy && waiting.length) {
      var m = waiting[0];
      var end = m.text.length;
      var part;
      if (end - at > PART) {
        end = at + PART;
        var unit = m.text.charCodeAt(end - 1);
        if (unit >= 0xD800 && unit <= 0xDBFF) end -= 1;
        part = '\u0001' + m.text.slice(at, end);
      } else {
        part = at ? m.text.slice(at) : m.text;
      }
      var sent;
      try {
        sent = handler.postMessage(part);
      } catch (err) {
        m.failed(err);
        if (at) {
          m.text = '';
          at = 0;
        } else {
          waiting.shift();
        }
        continue;
      }
      if (end < m.text.length) {
        at = end;
      } else {
        waiting.shift();
        at = 0;
        m.posted();
      }
      if (sent && typeof sent.then === 'function') {
        busy = true;
        sent.then(taken, taken);
      }
    }
  }
  function post(text) {
    return new Promise(function (resolve, reject) {
      waiting.push({ text: String(text), posted: resolve, failed: reject });
      pump();
    });
  }
  var ipc = Object.freeze({ postMessage: post });
  Object.defineProperty(window, 'ipc', { value: ipc, writable: false, configurable: false, enumerable: false });
})();)JS";

struct ViewState {
  AppMode mode;
  RpcContext ctx;
  IpcMessages messages{ctx};
  int pages = 0;  // documents committed so far
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const AssetResponse asset = serve_asset(webkit_uri_scheme_request_get_uri(request));
  GInputStream* body = g_memory_input_stream_new_from_data(asset.body.data(), static_cast<gssize>(asset.body.size()),
                                                           nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status),
                                        asset.status == 200 ? "OK" : "Not Found");
  const std::string type(asset.content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (asset.no_store) soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (!uri || !is_app_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: go ahead
}

// The page's message, on the UI thread, when the view shows the app's page.
// Returning sends the page its (undefined) reply, which lets it post the
// next part.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_app_uri(uri)) return TRUE;
  auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), "corvane-state"));
  if (!value || !jsc_value_is_string(value)) return TRUE;
  gchar* text = jsc_value_to_string(value);
  state->messages.take(text ? text : "");
  g_free(text);
  return TRUE;
}

// A page that starts afresh knows nothing of the sends and receives the one
// before it showed (its web process died, or it was reloaded): end them, so
// no code stays published and no download runs that nobody sees or can stop.
// Then the texts and images staged for the old page go: its queue went with
// it. Nor does the new page continue the old page's unfinished message.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) state->messages.drop_unfinished();
  if (event != WEBKIT_LOAD_COMMITTED || ++state->pages == 1) return;
  if (state->ctx.engine) {
    state->ctx.engine->stop_send(std::nullopt);
    state->ctx.engine->cancel_recv(std::nullopt);
  }
  state->ctx.staged->remove_all();
}

// --- drag and drop of files from the desktop ----------------------------------

gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  if (state->mode != AppMode::Run) {
    gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  state->ctx.ui->post(DragState{true});
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  if (state->mode == AppMode::Run) state->ctx.ui->post(DragState{false});
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  if (state->mode != AppMode::Run) {
    gtk_drag_finish(drag, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint, guint time,
                  gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<fs::path> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    g_strfreev(uris);
  }
  gtk_drag_finish(drag, !paths.empty(), FALSE, time);
  if (state->mode != AppMode::Run) return;
  state->ctx.ui->post(DragState{false});
  if (paths.empty()) return;
  std::thread(drop_worker, std::move(paths), state->ctx.ui).detach();
}

}  // namespace

void App::page_gone() {
  if (closing_ || reload_pending_) return;
  constexpr std::int64_t kPauseUs = 2'000'000;
  const bool again = last_reload_us_ != 0 && g_get_monotonic_time() - last_reload_us_ < kPauseUs;
  reload_pending_ = true;
  reload_source_ = g_timeout_add(static_cast<guint>(again ? kPauseUs / 1000 : 0), +[](gpointer self) -> gboolean {
    auto* app = static_cast<App*>(self);
    app->reload_pending_ = false;
    app->reload_source_ = 0;
    if (app->closing_) return G_SOURCE_REMOVE;
    app->last_reload_us_ = g_get_monotonic_time();
    webkit_web_view_load_uri(app->view_, kStartUri);
    return G_SOURCE_REMOVE;
  }, this);
}

bool is_app_uri(std::string_view uri) {
  constexpr std::string_view origin = "corvane://app";
  if (uri.substr(0, origin.size()) != origin) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

brimlock::Status App::build_view() {
  const fs::path data = prepare_webview_data_dir(parts_.mode);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (!context) return brimlock::Error("failed to build the WebKitGTK web view");
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "corvane", serve_scheme, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const gchar* allow[] = {"corvane://app/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  if (!view_) return brimlock::Error("failed to build the WebKitGTK web view");

  auto* state = new ViewState{parts_.mode, RpcContext{parts_.mode, parts_.engine, parts_.ui, parts_.desktop,
                                                      std::make_shared<StagedFiles>(),
                                                      std::make_shared<PageSettings>()}};
  g_object_set_data_full(G_OBJECT(view_), "corvane-state", state,
                         [](gpointer p) { delete static_cast<ViewState*>(p); });

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr))
    return brimlock::Error("failed to build the WebKitGTK web view");
  g_signal_connect(content, std::string("script-message-with-reply-received::").append(kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), "corvane-state"))
                         ->messages.drop_unfinished();
                     static_cast<App*>(self)->page_gone();
                   }),
                   this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), state);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), state);

  if (!attributes_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), attributes_.width, attributes_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, kStartUri);
  if (parts_.on_view_built) parts_.on_view_built(view_);
  return {};
}

}  // namespace corvane::shell::gtk
