#pragma once
// For window tests only, and only in the program they build for it
// (corvane-hooked; the shipped corvane has none of this): when
// CORVANE_TEST_HOOK names a socket path, the app listens there (owner-only)
// and runs each line it receives, a JSON string holding the body of an async
// JavaScript function, in the page, answering {"ok":true,"value":…} or
// {"ok":false,"error":"…"} on one line. Without the variable nothing is
// opened. The path must lie in a folder of this user that nobody else can
// enter, and may name nothing yet or a socket of this user (replaced); any
// other path is refused and touched in no way.
typedef struct _WebKitWebView WebKitWebView;

namespace corvane::shell::gtk {

void start_test_hook(WebKitWebView* view);

}  // namespace corvane::shell::gtk
