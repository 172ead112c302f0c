#!/bin/sh
# Stands in for the tunnel program in tests. It never touches the network: it
# checks its command line, prints what the real program prints around a quick
# tunnel, and waits. The final wait is exec'd so that the process the test
# started is the one that waits (killing it leaves nothing behind).
#
#   FAKE_CLOUDFLARED_MODE   normal | slow | error | exit-after-host | silent | decoys
#   FAKE_CLOUDFLARED_DELAY  seconds before the host line (slow), default 1
#   FAKE_CLOUDFLARED_HOST   host to announce, default quiet-river-ab12.trycloudflare.com
#   FAKE_CLOUDFLARED_LOG    file that gets one line per start (the arguments)

mode=${FAKE_CLOUDFLARED_MODE:-normal}
host=${FAKE_CLOUDFLARED_HOST:-quiet-river-ab12.trycloudflare.com}
ts=2026-12-12T10:00:00Z

if [ -n "$FAKE_CLOUDFLARED_LOG" ]; then
  echo "$*" >>"$FAKE_CLOUDFLARED_LOG"
fi

case "$1 $2 $3 $4" in
  "tunnel --no-autoupdate --url http://127.0.0.1:"[0-9]*) ;;
  *)
    echo "$ts ERR bad command line: $*" >&2
    exit 2
    ;;
esac
if [ "$TUNNEL_NO_PRECHECKS" != 1 ]; then
  echo "$ts ERR TUNNEL_NO_PRECHECKS is not 1" >&2
  exit 2
fi

banner() {
  echo "$ts INF Requesting new quick Tunnel on trycloudflare.com..." >&2
  echo "$ts INF +--------------------------------------------------------------------------------------------+" >&2
  echo "$ts INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |" >&2
  echo "$ts INF |  https://$host                                                                              |" >&2
  echo "$ts INF +--------------------------------------------------------------------------------------------+" >&2
}

case "$mode" in
  normal)
    banner
    echo "$ts INF Registered tunnel connection connIndex=0 location=test protocol=quic" >&2
    exec sleep 3600
    ;;
  slow)
    echo "$ts INF Starting tunnel" >&2
    sleep "${FAKE_CLOUDFLARED_DELAY:-1}"
    banner
    sleep "${FAKE_CLOUDFLARED_DELAY:-1}"
    echo "$ts INF Registered tunnel connection connIndex=0 location=test protocol=quic" >&2
    exec sleep 3600
    ;;
  error)
    echo "$ts INF Starting tunnel" >&2
    echo "$ts ERR failed to request quick Tunnel: no route to edge" >&2
    exit 1
    ;;
  exit-after-host)
    banner
    echo "$ts ERR connection lost" >&2
    exit 3
    ;;
  silent)
    exec sleep 3600
    ;;
  decoys)
    # None of these may move the state.
    echo "$ts INF Registered tunnel connection connIndex=0 (before any host)" >&2
    echo "$ts INF using https://api.trycloudflare.com for the request" >&2
    echo "$ts INF see https://quiet-river-ab12.example.com for help" >&2
    exec sleep 3600
    ;;
  *)
    echo "unknown FAKE_CLOUDFLARED_MODE $mode" >&2
    exit 2
    ;;
esac
