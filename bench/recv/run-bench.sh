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
# in parallel for the big file), and tar through a socket (socat). Prints each
# run, then the median per tool and its ratio to ours. Ours is timed from the
# start of the receive until every file is verified and flushed to disk; the
# peers neither verify nor flush.
#
# Every run writes into a folder of its own. Outputs are deleted only between
# rounds, followed by a pause: on ext4, creating files right after deleting a
# large tree is several times slower for a minute or more.
#
# Environment: BENCH_DIR (default /tmp/brimlock-bench), BIG_MIB (2048),
# SMALL_FILES (20000), ROUNDS (5), PAUSE (seconds after deleting, 60),
# DATA ("big tree"), WORKERS (receive worker counts for ours, "default";
# e.g. "default 1 6"), BEFORE (another build's brimlock-e2e, timed as "before"
# alongside, for before/after figures in one run), PEERS ("cp scp rsync curl curl4 tar", those installed).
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
PEERS=${PEERS:-"cp scp rsync curl curl4 tar"}

if ip -o link | grep -qv ': lo:'; then
  # Not yet in a namespace of our own: packages can still be fetched here.
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  bash "$here/scripts/setup" bench
  exec "$here/tools/netns-run" "$0" "$@"
fi

mkdir -p "$DIR/src" "$DIR/out"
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
  PEERS=${PEERS//scp/}; PEERS=${PEERS//rsync/}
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
  PEERS=${PEERS//curl4/}; PEERS=${PEERS//curl/}
fi
command -v socat > /dev/null || PEERS=${PEERS//tar/}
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
peer_tar() {
  socat -u TCP-LISTEN:9099,bind=127.0.0.1,reuseaddr - | tar -x -C "$1" &
  local rx=$!
  sleep 0.05
  tar -c -C "$DIR/src" "$data" | socat -u - TCP:127.0.0.1:9099,retry=50,interval=0.02
  wait $rx
}

# Ours: a sender per run (its indexing is not timed), then the timed receive.
start_sender() {
  "$1" share --lan 127.0.0.1 "$DIR/src/$data" > "$DIR/sender.out" &
  SENDER_PID=$!
  for _ in $(seq 6000); do grep -q '^CODE \|^ERROR ' "$DIR/sender.out" 2>/dev/null && break; sleep 0.05; done
  code=$(grep '^CODE ' "$DIR/sender.out" | cut -d' ' -f2)
  [ -n "$code" ] || { cat "$DIR/sender.out" >&2; exit 1; }
}
stop_sender() { kill "$SENDER_PID"; wait "$SENDER_PID" 2>/dev/null || true; SENDER_PID=; }

tools=()
for w in $WORKERS; do tools+=("ours:$w"); done
[ -n "${BEFORE:-}" ] && tools+=("before:default")
for p in $PEERS; do tools+=("$p"); done

# One timed run of $tool on $data in round $round.
run_one() {
  local tool=$1 out="$DIR/out/r$round-$data-${1//:/-}"
  mkdir -p "$out"
  sync
  if [[ $tool == ours:* || $tool == before:* ]]; then
    local w=${tool#*:} env_w=() driver=$DRIVER
    [ "$w" != default ] && env_w=(BRIMLOCK_CONNS=$w)
    [[ $tool == before:* ]] && driver=$BEFORE
    start_sender "$driver"
    sync
    /usr/bin/time -f '%e %U %S %M' -o "$DIR/time.out" env "${env_w[@]}" "$driver" recv "$code" "$out" > "$DIR/recv.out"
    stop_sender
    grep -q '^OK ' "$DIR/recv.out" || { cat "$DIR/recv.out"; exit 1; }
  else
    [ "$tool" = curl4 ] && [ "$data" != big ] && return 0
    /usr/bin/time -f '%e %U %S %M' -o "$DIR/time.out" bash -c "$(declare -f "peer_$tool"); $(declare -p DIR data SSH); peer_$tool '$out'"
  fi
  if [ "$round" = 1 ] && ! diff -rq "$DIR/src/$data" "$out/$data" > /dev/null; then
    echo "$tool: $data not received byte-identical" >&2
    exit 1
  fi
  read -r wall user sys rss < "$DIR/time.out"
  awk -v d="$data" -v t="$tool" -v r="$round" -v w="$wall" -v c="$(awk "BEGIN{print $user + $sys}")" -v m="$rss" \
    'BEGIN { printf "%s\t%s\t%s\t%s\t%s\t%s\n", d, t, r, w, c, m >> "'"$RESULTS"'";
             printf "%-5s r%-2s %-12s %8.2f s %8.2f cpu_s %8.1f peak_MiB\n", d, r, t, w, c, m / 1024 }'
  # A single big file costs nothing much to delete; trees wait for the round's end.
  [ "$data" = big ] && rm -rf "$out"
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
    if [ "$PAUSE" -gt 0 ]; then
      sleep "$PAUSE"
    else
      echo "  (PAUSE=0: the next round's tree rows may be skewed by the deletion just made)"
    fi
  fi
done
python3 - "$RESULTS" "$DIR/src" <<'PY'
import collections, os, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    data, tool, _, wall, cpu, rss = line.split("\t")
    rows[(data, tool)].append((float(wall), float(cpu), int(rss) / 1024))
def size(data):
    total = files = 0
    for root, _, names in os.walk(os.path.join(sys.argv[2], data)):
        for n in names:
            total += os.path.getsize(os.path.join(root, n))
            files += 1
    return total, files
med = lambda v, i: statistics.median(x[i] for x in v)
print("\nmedians of %s runs; ratio = peer's wall time / ours (above 1: ours is faster)"
      % "/".join(sorted({str(len(v)) for v in rows.values()})))
print("%-5s %-12s %8s %9s %10s %8s %9s %7s" % ("data", "tool", "wall_s", "MB/s", "files/s", "cpu_s", "peak_MiB", "ratio"))
for data in dict.fromkeys(d for d, _ in rows):
    total, files = size(data)
    ours = rows.get((data, "ours:default"))
    ours = med(ours, 0) if ours else float("nan")
    for (d, tool), v in rows.items():
        if d == data:
            w = med(v, 0)
            print("%-5s %-12s %8.2f %9.0f %10.0f %8.2f %9.1f %7.2f" % (data, tool, w, total / 1e6 / w,
                  files / w, med(v, 1), med(v, 2), w / ours))
PY
# Last: deleting the round's trees takes a while.
rm -rf "$DIR/out"/*
