#!/usr/bin/env bash
# Whole-transfer benchmark on loopback inside a fresh network namespace:
#   bench/recv/run-bench.sh [BUILD_DIR]
# installs the peers (scripts/packages.d/bench.txt) and runs itself through
# tools/netns-run; started through tools/netns-run itself, it uses the peers
# already installed.
# Receives one 2 GiB file and a tree of 20,000 files of 1-20 KB (~210 MB),
# alternating in every round with what a user would pick instead on the same
# files: cp -r, and when installed scp and rsync over ssh (to an sshd of our
# own on 127.0.0.1), curl from an nginx of our own (one connection; 4 ranges
# in parallel for the big file), tar through a socket (socat), and
# magic-wormhole and wormhole-william (with a mailbox server and a transit
# relay of our own on 127.0.0.1; every wormhole run is checked to have gone
# directly, not through the relay). Prints each run, then the median per tool
# and its ratio to ours. Ours is timed from the start of the receive until
# every file is verified and flushed to disk; every peer's time includes the
# same flush of the same files (ours flushes files from 1 MiB on). Only ours
# verifies what it received.
#
# Every run writes into a folder of its own. On a disk, outputs are deleted
# only between rounds, followed by a pause: on ext4, creating files right
# after deleting a large tree is several times slower for a minute or more.
# On tmpfs each output goes right after its run, so memory holds one at a time.
#
# Environment: BENCH_DIR (default /tmp/brimlock-bench), BIG_MIB (2048),
# SMALL_FILES (20000), ROUNDS (5), PAUSE (seconds after deleting, 60),
# DATA ("big tree"), WORKERS (receive worker counts for ours, "default";
# e.g. "default 1 6"), BEFORE (another build's brimlock-e2e, timed as "before"
# alongside, for before/after figures in one run), PEERS ("cp scp rsync curl
# curl4 tar magic-wormhole wormhole-william", those installed; the packages are in
# scripts/packages.d/bench.txt, installed by scripts/setup bench).
# BRIMLOCK_E2E_THREADS sets the runtime threads of both driver processes.
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
DRIVER=$BUILD/tests/e2e/brimlock-e2e
STANDIN=$BUILD/tools/pair-standin/brimlock-pair-standin
DIR=${BENCH_DIR:-/tmp/brimlock-bench}
BIG_MIB=${BIG_MIB:-2048}
SMALL_FILES=${SMALL_FILES:-20000}
ROUNDS=${ROUNDS:-5}
PAUSE=${PAUSE:-60}
DATA=${DATA:-"big tree"}
WORKERS=${WORKERS:-default}
PEERS=${PEERS:-"cp scp rsync curl curl4 tar magic-wormhole wormhole-william"}

if ip -o link | grep -qv ': lo:'; then
  # Not yet in a namespace of our own: packages can still be fetched here.
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  bash "$here/scripts/setup" bench
  exec "$here/tools/netns-run" "$0" "$@"
fi
# wormhole-william has no setting for its transit relay: its compiled-in
# relay name is pointed at ours through /etc/hosts, in a mount namespace of
# this run's own.
if [ -z "${BENCH_MOUNTNS:-}" ]; then
  BENCH_MOUNTNS=1 exec unshare -m --propagation private -- "$0" "$@"
fi

mkdir -p "$DIR/src" "$DIR/out"
ON_TMPFS=0
[ "$(stat -f -c %T "$DIR")" = tmpfs ] && ON_TMPFS=1
if [ ! -f "$DIR/src/big/big.bin" ] || [ "$(stat -c %s "$DIR/src/big/big.bin")" != $((BIG_MIB * 1048576)) ]; then
  mkdir -p "$DIR/src/big"
  head -c $((BIG_MIB * 1048576)) /dev/urandom > "$DIR/src/big/big.bin"
fi
if [ ! -d "$DIR/src/tree" ] || [ "$(find "$DIR/src/tree" -type f | wc -l)" != "$SMALL_FILES" ]; then
  rm -rf "$DIR/src/tree"
  python3 - "$DIR/src/tree" "$SMALL_FILES" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(21)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(rnd.randint(1000, 20000)))
PY
fi
rm -rf "$DIR/out"/*
RESULTS=$DIR/results.tsv
: > "$RESULTS"

PIDS=()
SENDER_PID=
cleanup() {
  [ -n "$SENDER_PID" ] && kill "$SENDER_PID" 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

"$STANDIN" --listen 127.0.0.1:0 > "$DIR/standin.out" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$DIR/standin.out" ] && break; sleep 0.05; done
export BRIMLOCK_PAIR_URL=$(head -n1 "$DIR/standin.out")

have() { [[ " $PEERS " == *" $1 "* ]]; }
drop() {  # removes whole names from PEERS
  PEERS=" $PEERS "
  for w; do PEERS=${PEERS// $w / }; done
}

# sshd for scp and rsync (openssh-server, rsync), nginx for curl, socat for tar.
SSH=()
if [ -x /usr/sbin/sshd ] && { have scp || have rsync; }; then
  mkdir -p "$DIR/ssh" /run/sshd
  [ -f "$DIR/ssh/host" ] || ssh-keygen -q -t ed25519 -N '' -f "$DIR/ssh/host"
  [ -f "$DIR/ssh/client" ] || ssh-keygen -q -t ed25519 -N '' -f "$DIR/ssh/client"
  cp "$DIR/ssh/client.pub" "$DIR/ssh/authorized_keys"
  cat > "$DIR/ssh/sshd_config" <<CFG
Port 2222
ListenAddress 127.0.0.1
HostKey $DIR/ssh/host
AuthorizedKeysFile $DIR/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
StrictModes no
PidFile $DIR/ssh/sshd.pid
Ciphers aes128-gcm@openssh.com
Subsystem sftp internal-sftp
CFG
  /usr/sbin/sshd -f "$DIR/ssh/sshd_config" -D &
  PIDS+=($!)
  SSH=(ssh -F /dev/null -i "$DIR/ssh/client" -c aes128-gcm@openssh.com -o StrictHostKeyChecking=no
       -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p 2222)
else
  drop scp rsync
fi
if [ -x /usr/sbin/nginx ] && { have curl || have curl4; }; then
  mkdir -p "$DIR/nginx"
  cat > "$DIR/nginx/nginx.conf" <<CFG
daemon off;
pid $DIR/nginx/nginx.pid;
error_log $DIR/nginx/error.log;
events {}
http {
  access_log off;
  sendfile on;
  client_body_temp_path $DIR/nginx;
  proxy_temp_path $DIR/nginx;
  fastcgi_temp_path $DIR/nginx;
  uwsgi_temp_path $DIR/nginx;
  scgi_temp_path $DIR/nginx;
  server { listen 127.0.0.1:8088; root $DIR/src; }
}
CFG
  /usr/sbin/nginx -c "$DIR/nginx/nginx.conf" &
  PIDS+=($!)
else
  drop curl curl4
fi
command -v socat > /dev/null || drop tar
# magic-wormhole and wormhole-william: a mailbox server and a transit relay
# on loopback. Direct connections need an address other than loopback, which
# wormhole-william never offers: one end of a veth pair inside this namespace.
WH_RELAY=(--relay-url ws://127.0.0.1:4000/v1)
WH_TRANSIT=(--transit-helper tcp:127.0.0.1:4001)
command -v wormhole > /dev/null || drop magic-wormhole
command -v wormhole-william > /dev/null || drop wormhole-william
if ! command -v twist3 > /dev/null ||
   ! /usr/bin/python3 -c 'import wormhole_mailbox_server, wormhole_transit_relay' 2> /dev/null; then
  drop magic-wormhole wormhole-william
fi
if have magic-wormhole || have wormhole-william; then
  mkdir -p "$DIR/wormhole"
  printf '127.0.0.1 localhost\n127.0.0.1 transit.magic-wormhole.io\n' > "$DIR/wormhole/hosts"
  mount --bind "$DIR/wormhole/hosts" /etc/hosts
  ip link add bw0 type veth peer name bw1
  ip addr add 10.99.28.1/24 dev bw0
  ip link set bw0 up
  ip link set bw1 up
  rm -f "$DIR/wormhole/mailbox.sqlite"
  twist3 wormhole-mailbox --port=tcp:4000:interface=127.0.0.1 --channel-db="$DIR/wormhole/mailbox.sqlite" \
    > "$DIR/wormhole/mailbox.log" 2>&1 &
  PIDS+=($!)
  # One JSON line per relayed pair; "happy" means bytes went through the relay.
  : > "$DIR/wormhole/relay.json"
  twist3 transitrelay --port=tcp:4001:interface=127.0.0.1 --log-fd=3 3>> "$DIR/wormhole/relay.json" \
    > "$DIR/wormhole/relay.log" 2>&1 &
  PIDS+=($!)
  sleep 2
fi
sleep 0.5

# Each peer: receives $DIR/src/$data into the fresh folder $1.
peer_cp() { cp -r "$DIR/src/$data" "$1/"; }
peer_scp() {
  scp -q -r -F /dev/null -i "$DIR/ssh/client" -c aes128-gcm@openssh.com -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -P 2222 "root@127.0.0.1:$DIR/src/$data" "$1/"
}
peer_rsync() { rsync -a -e "${SSH[*]}" "root@127.0.0.1:$DIR/src/$data" "$1/"; }
peer_curl() {
  (cd "$DIR/src" && find "$data" -type f) |
    sed "s|.*|url = \"http://127.0.0.1:8088/&\"\noutput = \"$1/&\"|" > "$DIR/curl.cfg"
  curl -s --fail --create-dirs -K "$DIR/curl.cfg"
}
peer_curl4() {  # the big file as 4 ranges on 4 connections, written in place
  local f=$data/big.bin size q pids=()
  size=$(stat -c %s "$DIR/src/$f"); q=$(( (size + 3) / 4 ))
  mkdir -p "$1/$data"
  for i in 0 1 2 3; do
    curl -s --fail -r "$((i * q))-$(( (i + 1) * q - 1 ))" "http://127.0.0.1:8088/$f" |
      dd of="$1/$f" bs=1M oflag=seek_bytes seek=$((i * q)) conv=notrunc status=none &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
}
peer_magic-wormhole() {
  cd "$1" && wormhole "${WH_RELAY[@]}" "${WH_TRANSIT[@]}" receive --hide-progress --accept-file "$2" \
    > "$DIR/wormhole/recv.out" 2>&1
}
peer_wormhole-william() {
  cd "$1" && echo y | wormhole-william receive "${WH_RELAY[@]}" --hide-progress "$2" > "$DIR/wormhole/recv.out" 2>&1
}
peer_tar() {
  socat -u TCP-LISTEN:9099,bind=127.0.0.1,reuseaddr - | tar -x -C "$1" &
  local rx=$!
  sleep 0.05
  tar -c -C "$DIR/src" "$data" | socat -u - TCP:127.0.0.1:9099,retry=50,interval=0.02
  wait $rx
}

# The wormholes: a sender per run, started (and its zip built) before the
# timed receive, as ours indexes before its receive is timed.
WH_CODE=1
wormhole_sender() {  # $1: the send command; waits for its code
  "$@" > "$DIR/wormhole/send.out" 2>&1 &
  SENDER_PID=$!
  for _ in $(seq 12000); do
    grep -q 'Wormhole code is' "$DIR/wormhole/send.out" 2>/dev/null && return 0
    kill -0 "$SENDER_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$DIR/wormhole/send.out" >&2
  exit 1
}
wormhole_relayed() { grep -c '"mood": "happy"' "$DIR/wormhole/relay.json" || true; }

# Ours: a sender per run (its indexing is not timed), then the timed receive.
start_sender() {
  "$1" share --lan 127.0.0.1 "$DIR/src/$data" > "$DIR/sender.out" &
  SENDER_PID=$!
  for _ in $(seq 6000); do grep -q '^CODE \|^ERROR ' "$DIR/sender.out" 2>/dev/null && break; sleep 0.05; done
  code=$(grep '^CODE ' "$DIR/sender.out" | cut -d' ' -f2)
  [ -n "$code" ] || { cat "$DIR/sender.out" >&2; exit 1; }
}
stop_sender() { kill "$SENDER_PID"; wait "$SENDER_PID" 2>/dev/null || true; SENDER_PID=; }
# The sender's CPU seconds so far (all its threads) and its peak memory in KiB.
TICKS=$(getconf CLK_TCK)
sender_cpu() { awk -v t="$TICKS" '{ sub(/.*\) /, ""); print ($12 + $13) / t }' "/proc/$SENDER_PID/stat"; }
sender_peak() { awk '/^VmHWM:/ { print $2 }' "/proc/$SENDER_PID/status"; }

# What ours flushes to disk before it reports a file done: every file from
# 1 MiB on. Each peer's timed run ends with the same.
flush_like_ours() { find "$1" -type f -size +1023k -exec sync {} +; }

tools=()
for w in $WORKERS; do tools+=("ours:$w"); done
[ -n "${BEFORE:-}" ] && tools+=("before:default")
for p in $PEERS; do tools+=("$p"); done

# One timed run of $tool on $data in round $round.
run_one() {
  local tool=$1 out="$DIR/out/r$round-$data-${1//:/-}" scpu=nan speak=0 s0
  mkdir -p "$out"
  sync
  if [[ $tool == ours:* || $tool == before:* ]]; then
    local w=${tool#*:} env_w=() driver=$DRIVER
    [ "$w" != default ] && env_w=(BRIMLOCK_CONNS=$w)
    [[ $tool == before:* ]] && driver=$BEFORE
    start_sender "$driver"
    sync
    s0=$(sender_cpu)
    /usr/bin/time -f '%e %U %S %M' -o "$DIR/time.out" env "${env_w[@]}" "$driver" recv "$code" "$out" > "$DIR/recv.out"
    scpu=$(awk -v a="$s0" -v b="$(sender_cpu)" 'BEGIN { print b - a }')
    speak=$(sender_peak)
    stop_sender
    grep -q '^OK ' "$DIR/recv.out" || { cat "$DIR/recv.out"; exit 1; }
  elif [[ $tool == *wormhole* ]]; then
    local code=$((WH_CODE++))-bench-code relayed
    relayed=$(wormhole_relayed)
    if [ "$tool" = magic-wormhole ]; then
      wormhole_sender wormhole "${WH_RELAY[@]}" "${WH_TRANSIT[@]}" send --hide-progress --code "$code" "$DIR/src/$data"
    else
      wormhole_sender wormhole-william send "${WH_RELAY[@]}" --hide-progress --code "$code" "$DIR/src/$data"
    fi
    sync
    /usr/bin/time -f '%e %U %S %M' -o "$DIR/time.out" bash -c "$(declare -f "peer_$tool" flush_like_ours); \
      $(declare -p DIR WH_RELAY WH_TRANSIT); peer_$tool '$out' '$code' && flush_like_ours '$out'" ||
      { cat "$DIR/wormhole/recv.out" >&2; exit 1; }
    wait "$SENDER_PID" || { cat "$DIR/wormhole/send.out" >&2; exit 1; }
    SENDER_PID=
    sleep 0.2  # the relay writes its line once both of a pair's connections closed
    if [ "$(wormhole_relayed)" != "$relayed" ]; then
      echo "$tool: went through the transit relay, not directly" >&2
      exit 1
    fi
  else
    [ "$tool" = curl4 ] && [ "$data" != big ] && return 0
    /usr/bin/time -f '%e %U %S %M' -o "$DIR/time.out" bash -c "$(declare -f "peer_$tool" flush_like_ours); \
      $(declare -p DIR data SSH); peer_$tool '$out' && flush_like_ours '$out'"
  fi
  if [ "$round" = 1 ] && ! diff -rq "$DIR/src/$data" "$out/$data" > /dev/null; then
    echo "$tool: $data not received byte-identical" >&2
    exit 1
  fi
  read -r wall user sys rss < "$DIR/time.out"
  awk -v d="$data" -v t="$tool" -v r="$round" -v w="$wall" -v c="$(awk "BEGIN{print $user + $sys}")" -v m="$rss" \
    -v sc="$scpu" -v sm="$speak" \
    'BEGIN { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", d, t, r, w, c, m, sc, sm >> "'"$RESULTS"'";
             printf "%-5s r%-2s %-16s %8.2f s %8.2f cpu_s %8.1f peak_MiB", d, r, t, w, c, m / 1024;
             if (sc != "nan") printf "   sender %6.2f cpu_s %8.1f peak_MiB", sc, sm / 1024;
             printf "\n" }'
  # A single big file costs nothing much to delete, nor does anything on
  # tmpfs; trees on a disk wait for the round's end.
  if [ "$data" = big ] || [ "$ON_TMPFS" = 1 ]; then rm -rf "$out"; fi
  return 0
}

for round in $(seq "$ROUNDS"); do
  n=${#tools[@]}
  for data in $DATA; do
    for i in $(seq 0 $((n - 1))); do
      run_one "${tools[$(( (i + round - 1) % n ))]}"   # a different tool goes first each round
    done
  done
  if [ "$round" -lt "$ROUNDS" ]; then
    rm -rf "$DIR/out"/*
    sync
    if [ "$ON_TMPFS" = 1 ]; then
      :
    elif [ "$PAUSE" -gt 0 ]; then
      sleep "$PAUSE"
    else
      echo "  (PAUSE=0: the next round's tree rows may be skewed by the deletion just made)"
    fi
  fi
done
python3 - "$RESULTS" "$DIR/src" <<'PY'
import collections, math, os, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    data, tool, _, wall, cpu, rss, scpu, speak = line.rstrip("\n").split("\t")
    rows[(data, tool)].append((float(wall), float(cpu), int(rss) / 1024, float(scpu), int(speak) / 1024))
def size(data):
    total = files = 0
    for root, _, names in os.walk(os.path.join(sys.argv[2], data)):
        for n in names:
            total += os.path.getsize(os.path.join(root, n))
            files += 1
    return total, files
med = lambda v, i: statistics.median(x[i] for x in v)
print("\nmedians of %s runs; ratio = peer's wall time / ours (above 1: ours is faster);"
      % "/".join(sorted({str(len(v)) for v in rows.values()})))
print("cpu_s and peak_MiB of the receiving process; snd_ of ours' sending process during the receive")
print("%-5s %-16s %8s %9s %10s %8s %9s %7s %8s %9s" % ("data", "tool", "wall_s", "MB/s", "files/s", "cpu_s",
      "peak_MiB", "ratio", "snd_cpu", "snd_MiB"))
for data in dict.fromkeys(d for d, _ in rows):
    total, files = size(data)
    ours = rows.get((data, "ours:default"))
    ours = med(ours, 0) if ours else float("nan")
    for (d, tool), v in rows.items():
        if d == data:
            w = med(v, 0)
            snd = "%8.2f %9.1f" % (med(v, 3), med(v, 4)) if not math.isnan(v[0][3]) else ""
            print("%-5s %-16s %8.2f %9.0f %10.0f %8.2f %9.1f %7.2f %s" % (data, tool, w, total / 1e6 / w,
                  files / w, med(v, 1), med(v, 2), w / ours, snd))
PY
# Last: deleting the round's trees takes a while.
rm -rf "$DIR/out"/*
