#pragma once
// For end-to-end tests only: when CORVANE_TEST_HOOK names a socket path, the
// app listens there (owner-only) and runs each line it receives, a JSON string
// holding the body of an async JavaScript function, in the page, answering
// {"ok":true,"value":…} or {"ok":false,"error":"…"} on one line. The line
// {"ping":true} is answered {"ok":true,"value":"pong"} once the UI thread has
// run an empty task (the window's loop is free). Without the variable nothing
// is opened.
typedef struct _WebKitWebView WebKitWebView;

namespace corvane::shell::gtk {

void start_test_hook(WebKitWebView* view);

}  // namespace corvane::shell::gtk
