#!/usr/bin/env bash
# Screenshots of the application's four views in its real window, light and
# dark: OUTDIR/{send,recv,history,settings}-{light,dark}.png. Every process
# started here is ended by its pid. Run it in a network namespace:
#   tools/netns-run tests/gtk/screenshots.sh [OUTDIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
app="$build/tests/gtk/corvane-hooked"  # corvane with the test hook
out="${1:-$root/build/screenshots}"
mkdir -p "$out"

hook() {  # hook SOCKET SCRIPT-BODY: runs the script in the page
  python3 "$root/tests/gtk/page-hook.py" "$1" "$2" >/dev/null
}

shoot() {  # shoot SUFFIX [GTK_THEME]
  local tmp; tmp="$(mktemp -d)"
  mkdir -p "$tmp/home" "$tmp/run"; chmod 700 "$tmp/run"
  exec {fd}< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  local xpid display
  read -r _ xpid <&$fd; read -r display <&$fd
  (
    export DISPLAY=":$display" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share"
    export XDG_CONFIG_HOME="$tmp/home/.config" NO_AT_BRIDGE=1 AT_SPI_BUS_ADDRESS=unix:path=/nonexistent
    export GSETTINGS_BACKEND=memory CORVANE_TEST_HOOK="$tmp/hook.sock" DBUS_SESSION_BUS_ADDRESS=disabled:
    [ -z "${2:-}" ] || export GTK_THEME="$2"
    # A pairing service on loopback, so the page is online and shows its views
    # rather than the offline notice.
    "$build/tools/pair-standin/brimlock-pair-standin" --listen 127.0.0.1:0 >"$tmp/standin.out" &
    local spid=$!
    for _ in $(seq 100); do [ -s "$tmp/standin.out" ] && break; sleep 0.05; done
    export BRIMLOCK_PAIR_URL="$(head -n1 "$tmp/standin.out")"
    "$app" --portable >"$tmp/app.log" 2>&1 &
    local apid=$!
    for _ in $(seq 100); do [ -S "$tmp/hook.sock" ] && break; sleep 0.1; done
    sleep 2
    for tab in send recv history settings; do
      hook "$tmp/hook.sock" "document.querySelector('[data-tab=$tab]').click(); return 1"
      sleep 0.5
      import -window root "$out/$tab-$1.png"
    done
    kill "$apid"; wait "$apid" || true
    kill "$spid"; wait "$spid" 2>/dev/null || true
  )
  kill "$xpid"; wait "$xpid" 2>/dev/null || true
  rm -rf "$tmp"
}

shoot light
shoot dark Adwaita:dark
echo "screenshots in $out"
