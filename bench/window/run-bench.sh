#!/usr/bin/env bash
# Start-up and memory of the window, run by hand:
#   bench/window/run-bench.sh [BUILD_DIR] [ROUNDS]
# Start-up: from exec to the page's bootstrap answered (the send view shown),
# read through the test hook every 10 ms; next to WebKitGTK's own MiniBrowser
# showing the same page from disk (its first paint of the document), rounds
# alternating. Memory: resident set of the app process and of it together with
# its WebKit processes, 5 s after start-up, idle. Every process started here
# is ended by its pid.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-5}"
app="$build/tests/gtk/corvane-hooked"  # corvane with the test hook
mini=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

exec {xfd}< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xpid <&$xfd; read -r display <&$xfd
export DISPLAY=":$display" NO_AT_BRIDGE=1 AT_SPI_BUS_ADDRESS=unix:path=/nonexistent GSETTINGS_BACKEND=memory
export DBUS_SESSION_BUS_ADDRESS=disabled:

now_ms() { date +%s%3N; }

booted() {  # booted SOCKET: exit 0 once the page shows its view
  python3 "$root/tests/gtk/page-hook.py" "$1" \
    "const s = document.getElementById('app-shell'); return s !== null && !s.hidden;" true >/dev/null
}

rss_kb() {  # rss_kb PID...: summed VmRSS
  local sum=0 v
  for p in "$@"; do
    v=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

tree() {  # the pid and its descendants
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

: >"$work/app.ms"; : >"$work/mini.ms"; : >"$work/app.rss"; : >"$work/app.total"; : >"$work/mini.total"
for i in $(seq "$rounds"); do
  # Corvane.
  h="$work/h$i"; mkdir -p "$h/run"; chmod 700 "$h" "$h/run"  # the hook wants a private folder
  t0=$(now_ms)
  HOME="$h" XDG_DATA_HOME="$h/data" XDG_CONFIG_HOME="$h/config" XDG_RUNTIME_DIR="$h/run" \
    CORVANE_TEST_HOOK="$h/hook.sock" "$app" --portable >/dev/null 2>&1 &
  apid=$!
  until booted "$h/hook.sock"; do sleep 0.01; done
  echo $(( $(now_ms) - t0 )) >>"$work/app.ms"
  sleep 5
  rss_kb "$apid" >>"$work/app.rss"
  rss_kb $(tree "$apid") >>"$work/app.total"
  kill "$apid"; wait "$apid" 2>/dev/null || true

  # MiniBrowser on the same page from disk: until its window title is the page's.
  t0=$(now_ms)
  HOME="$h" XDG_RUNTIME_DIR="$h/run" "$mini" "file://$root/ui/index.html" >/dev/null 2>&1 &
  mpid=$!
  until xdotool search --onlyvisible --name '^Corvane' >/dev/null 2>&1; do sleep 0.01; done
  echo $(( $(now_ms) - t0 )) >>"$work/mini.ms"
  sleep 5
  rss_kb $(tree "$mpid") >>"$work/mini.total"
  kill "$mpid"; wait "$mpid" 2>/dev/null || true
done
kill "$xpid"; wait "$xpid" 2>/dev/null || true

printf 'start-up to booted page (median of %s): corvane %s ms, MiniBrowser (same page, title shown) %s ms\n' \
  "$rounds" "$(median <"$work/app.ms")" "$(median <"$work/mini.ms")"
printf 'idle resident memory: corvane process %s KiB, with its WebKit processes %s KiB; MiniBrowser with its processes %s KiB\n' \
  "$(median <"$work/app.rss")" "$(median <"$work/app.total")" "$(median <"$work/mini.total")"
