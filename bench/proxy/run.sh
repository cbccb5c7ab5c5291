#!/bin/sh
# Proxy benchmark, run by hand (not by the test command):
#   bench/proxy/run.sh [ROUNDS] [THREADS] [SECONDS]
# Starts nginx serving a 1 KiB file on loopback (the upstream), Morvane's proxy with one site and no
# policy in front of it, and nginx as a plain reverse proxy with upstream keep-alive in front of the
# same upstream, each proxy with THREADS worker threads. wrk (64 connections) runs against each in
# turn for ROUNDS rounds. Prints requests/s and p99 latency of direct, nginx and Morvane, the ratio
# Morvane/nginx, then Morvane's resident memory with 10,000 idle kept-alive client connections.
set -eu
ROUNDS=${1:-3}
THREADS=${2:-2}
SECONDS_EACH=${3:-8}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "needs $tool (Debian packages nginx, wrk, python3)"; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DMORVANE_BENCH=ON >/dev/null
cmake --build "$BUILD" -j4 --target bench_proxy_server >/dev/null

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers run as another user
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
UP=$(free_port); NG=$(free_port); MV=$(free_port)
mkdir -p "$WORK/www" "$WORK/up" "$WORK/ng"
head -c 1024 /dev/zero | tr '\0' 'a' > "$WORK/www/file.txt"

nginx_conf() {  # dir workers body
  cat > "$1/nginx.conf" <<CONF
daemon off;
worker_processes $2;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $1/body; proxy_temp_path $1/proxy; fastcgi_temp_path $1/fcgi;
  uwsgi_temp_path $1/uwsgi; scgi_temp_path $1/scgi;
  keepalive_requests 100000000;
  $3
}
CONF
}
nginx_conf "$WORK/up" 4 "server { listen 127.0.0.1:$UP; root $WORK/www; }"
nginx_conf "$WORK/ng" "$THREADS" "upstream app { server 127.0.0.1:$UP; keepalive 128; }
  server { listen 127.0.0.1:$NG; location / { proxy_pass http://app; proxy_http_version 1.1;
    proxy_set_header Connection \"\"; proxy_set_header Host \$host; } }"
nginx -p "$WORK/up" -c "$WORK/up/nginx.conf" & PIDS="$PIDS $!"
nginx -p "$WORK/ng" -c "$WORK/ng/nginx.conf" & PIDS="$PIDS $!"
MORVANE_LOG=warn "$BUILD/bench_proxy_server" "$MV" "http://127.0.0.1:$UP" "$THREADS" 2>"$WORK/morvane.log" &
MVPID=$!; PIDS="$PIDS $MVPID"

wait_port() { for i in $(seq 1 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; exit 1; }
wait_port "$UP"; wait_port "$NG"; wait_port "$MV"

run_wrk() {  # port -> "rps p99_ms"
  wrk -t2 -c64 -d"${SECONDS_EACH}s" --latency -H "Host: bench.local" "http://127.0.0.1:$1/file.txt" | python3 -c '
import re, sys
t = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)", t)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
print(f"{rps:.0f} {p99:.2f} {bad.group(1) if bad else 0}")'
}

# Warm the connection pools.
curl -s -o /dev/null -H "Host: bench.local" "http://127.0.0.1:$MV/file.txt"
wrk -t2 -c64 -d2s -H "Host: bench.local" "http://127.0.0.1:$MV/file.txt" >/dev/null
wrk -t2 -c64 -d2s "http://127.0.0.1:$NG/file.txt" >/dev/null

printf "%-6s %-8s %12s %10s %8s\n" round target "requests/s" "p99 ms" "non-2xx"
SUM_NG=0; SUM_MV=0
for r in $(seq 1 "$ROUNDS"); do
  for t in direct nginx morvane; do
    case $t in direct) p=$UP;; nginx) p=$NG;; morvane) p=$MV;; esac
    set -- $(run_wrk "$p")
    printf "%-6s %-8s %12s %10s %8s\n" "$r" "$t" "$1" "$2" "$3"
    [ "$t" = nginx ] && SUM_NG=$((SUM_NG + $1))
    [ "$t" = morvane ] && SUM_MV=$((SUM_MV + $1))
  done
done
python3 -c "print(f'Morvane/nginx requests/s over $ROUNDS rounds, $THREADS worker threads each: {$SUM_MV/$SUM_NG:.2f}')"

# Resident memory with 10,000 idle kept-alive connections (1,000 from each of ten loopback
# addresses: the connection guard allows 1,024 per client address).
python3 - "$MV" "$MVPID" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
time.sleep(1)
before = rss()
socks = []
req = b"GET /file.txt HTTP/1.1\r\nHost: bench.local\r\n\r\n"
for i in range(10000):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + i // 1000}", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    got = b""
    while b"\r\n\r\n" not in got:
        part = s.recv(4096)
        if not part:
            raise SystemExit("a connection was closed before its answer")
        got += part
time.sleep(2)
after = rss()
print(f"resident memory: {before} KiB before, {after} KiB with {len(socks)} idle kept-alive connections: "
      f"{(after - before) * 1024 / len(socks) / 1024:.1f} KiB per connection")
PY
