#!/usr/bin/env bash
# Whole-transfer benchmark on loopback inside a fresh network namespace:
#   tools/netns-run bench/recv/run-bench.sh [BUILD_DIR]
# Sends one 2 GiB file and a tree of 20,000 files of 10 KiB (200 MiB) with
# the default worker count and with 1, 6 and 16 workers, and prints wall
# time, throughput, receiver CPU (user+sys) and peak memory. Baselines on
# the same files: cp -r, and when present scp (chacha20-poly1305, to a local
# sshd) and curl (from a local nginx).
# Environment: BENCH_DIR (default /tmp/brimlock-bench), BIG_MIB (2048),
# SMALL_FILES (20000), SMALL_KIB (10), RUNS ("default 1 6 16");
# BRIMLOCK_E2E_THREADS sets the runtime threads of both driver processes
# (default: one per logical processor).
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
DRIVER=$BUILD/tests/e2e/brimlock-e2e
STANDIN=$BUILD/tools/pair-standin/brimlock-pair-standin
DIR=${BENCH_DIR:-/tmp/brimlock-bench}
BIG_MIB=${BIG_MIB:-2048}
SMALL_FILES=${SMALL_FILES:-20000}
SMALL_KIB=${SMALL_KIB:-10}
RUNS=${RUNS:-"default 1 6 16"}

if ip -o link | grep -qv ': lo:'; then
  echo "run me through tools/netns-run (only loopback may be visible)" >&2
  exit 1
fi

mkdir -p "$DIR/src"
if [ ! -f "$DIR/src/big/big.bin" ] || [ "$(stat -c %s "$DIR/src/big/big.bin")" != $((BIG_MIB * 1048576)) ]; then
  mkdir -p "$DIR/src/big"
  head -c $((BIG_MIB * 1048576)) /dev/urandom > "$DIR/src/big/big.bin"
fi
if [ ! -d "$DIR/src/tree" ] || [ "$(find "$DIR/src/tree" -type f | wc -l)" != "$SMALL_FILES" ]; then
  rm -rf "$DIR/src/tree"
  python3 - "$DIR/src/tree" "$SMALL_FILES" "$SMALL_KIB" <<'PY'
import os, sys
root, n, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(kib * 1024))
PY
fi

"$STANDIN" --listen 127.0.0.1:0 > "$DIR/standin.out" &
STANDIN_PID=$!
trap 'kill $STANDIN_PID 2>/dev/null || true; [ -n "${SENDER_PID:-}" ] && kill $SENDER_PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$DIR/standin.out" ] && break; sleep 0.05; done
export BRIMLOCK_PAIR_URL=$(head -n1 "$DIR/standin.out")

# Baselines, each timed on the same files into a fresh folder.
baseline() {
  local name=$1 out=$2
  shift 2
  rm -rf "$out"
  sync
  /usr/bin/time -f '%e' -o "$DIR/time.out" "$@"
  sync
  python3 -c "w=$(cat "$DIR/time.out"); print('%-6s %-10s %9.2f %10.1f' % ('$data','$name',w,$total/1048576/w))"
}

# A local sshd and nginx when installed (openssh-server, nginx).
SSHD= NGINX=
if [ -x /usr/sbin/sshd ] && command -v scp > /dev/null; then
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
Ciphers chacha20-poly1305@openssh.com
Subsystem sftp internal-sftp
CFG
  /usr/sbin/sshd -f "$DIR/ssh/sshd_config" -D &
  SSHD=$!
fi
if [ -x /usr/sbin/nginx ]; then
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
  NGINX=$!
fi
trap 'kill $STANDIN_PID ${SSHD:-} ${NGINX:-} 2>/dev/null || true; [ -n "${SENDER_PID:-}" ] && kill $SENDER_PID 2>/dev/null || true' EXIT
sleep 0.5

printf '%-6s %-10s %9s %10s %9s %9s\n' data workers wall_s MiB/s cpu_s peak_MiB
bytes_of() { du -sb --apparent-size "$1" | cut -f1; }

for data in big tree; do
  total=$(bytes_of "$DIR/src/$data")
  for conns in $RUNS; do
    "$DRIVER" share --lan 127.0.0.1 "$DIR/src/$data" > "$DIR/sender.out" &
    SENDER_PID=$!
    for _ in $(seq 6000); do grep -q '^CODE ' "$DIR/sender.out" 2>/dev/null && break; sleep 0.05; done
    code=$(grep '^CODE ' "$DIR/sender.out" | cut -d' ' -f2)
    rm -rf "$DIR/dst"
    env_conns=()
    [ "$conns" != default ] && env_conns=(BRIMLOCK_CONNS=$conns)
    /usr/bin/time -f '%e %U %S %M' -o "$DIR/time.out" env "${env_conns[@]}" "$DRIVER" recv "$code" "$DIR/dst" > "$DIR/recv.out"
    grep -q '^OK ' "$DIR/recv.out" || { cat "$DIR/recv.out"; exit 1; }
    read -r wall user sys rss < "$DIR/time.out"
    kill $SENDER_PID; wait $SENDER_PID 2>/dev/null || true; SENDER_PID=
    python3 -c "
w,u,s,r,t=$wall,$user,$sys,$rss,$total
print('%-6s %-10s %9.2f %10.1f %9.2f %9.1f' % ('$data','$conns',w,t/1048576/w,u+s,r/1024))"
  done
  diff -rq "$DIR/src/$data" "$DIR/dst/$data" > /dev/null && echo "  ($data received byte-identical)"
  baseline "cp -r" "$DIR/cp" cp -r "$DIR/src/$data" "$DIR/cp"
  if [ -n "$SSHD" ]; then
    baseline scp "$DIR/scp" scp -q -r -c chacha20-poly1305@openssh.com -F /dev/null -i "$DIR/ssh/client" \
      -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -P 2222 \
      "root@127.0.0.1:$DIR/src/$data" "$DIR/scp"
  fi
  if [ -n "$NGINX" ]; then
    mkdir -p "$DIR/curl"
    (cd "$DIR/src" && find "$data" -type f) | sed "s|.*|url = \"http://127.0.0.1:8088/&\"\noutput = \"$DIR/curl/&\"|" > "$DIR/curl.cfg"
    baseline curl "$DIR/curl" curl -s --create-dirs -K "$DIR/curl.cfg"
  fi
done
