#!/usr/bin/env bash
# Throughput and memory of `kestov load`, next to wrk on the same endpoint with the same number
# of connections. The endpoint is a local nginx answering from memory (nginx-light and wrk are
# installed with apt-get when missing and this runs as root); without nginx the demo server
# stands in. Prints both request rates and their ratio, then peak memory at 10 and 200 users,
# and the peak of a run that reaches the sample cap.
#   bench/load.sh [BUILD_DIR] [SECONDS]      (defaults: build/release, 10)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
seconds=${2:-10}
users=10
kestov="$here/$build/kestov"
server="$here/$build/tests/kestov_demo_server"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }

if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq nginx-light wrk >/dev/null || true
  fi
fi
command -v wrk >/dev/null || { echo "bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# nginx from a private configuration in a scratch folder, stopped with it on exit.
start_nginx() {
  scratch=$(mktemp -d /tmp/kestov-load.XXXXXX)
  nginx_pid=""
  trap 'if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi; rm -rf "$scratch"' EXIT
  local port
  port=$(free_port)
  mkdir -p "$scratch/nginx"
  cat >"$scratch/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $scratch/nginx/body;
  proxy_temp_path $scratch/nginx/proxy;
  fastcgi_temp_path $scratch/nginx/fastcgi;
  uwsgi_temp_path $scratch/nginx/uwsgi;
  scgi_temp_path $scratch/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location = /hello { default_type text/plain; return 200 "hello\n"; }
  }
}
CONF
  nginx -c "$scratch/nginx/nginx.conf" -p "$scratch/nginx" &
  nginx_pid=$!
  url="http://127.0.0.1:$port/hello"
  peer="nginx $(nginx -v 2>&1 | sed 's/.*nginx\///')"
  for _ in $(seq 1 100); do curl -fs "$url" >/dev/null 2>&1 && break; sleep 0.05; done
}

if command -v nginx >/dev/null; then
  start_nginx
else
  [ -x "$server" ] || { echo "build the demo server first: make build" >&2; exit 1; }
  # shellcheck source=../scripts/demo-server.sh
  . "$here/scripts/demo-server.sh"
  start_demo_server "$server"  # sets $scratch and $base, stops the server on exit
  url="$base/health"
  peer="the demo server"
fi
curl -fs "$url" >/dev/null || { echo "bench: $url does not answer" >&2; exit 1; }

cat >"$scratch/hello.kv.yaml" <<YAML
name: Hello
method: GET
url: $url
YAML

# "N requests, F failed, R/s over S s" -> R
kestov_rate() { sed -n 's/^[0-9]* requests, [0-9]* failed, \([0-9.]*\)\/s over .*/\1/p'; }
# Peak resident memory in KB of one `kestov load` run.
peak_kb() {
  /usr/bin/time -v "$kestov" load "$scratch/hello.kv.yaml" "$@" 2>"$scratch/time.txt" \
    >"$scratch/out.txt" || true
  sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$scratch/time.txt"
}

echo "endpoint: $url ($peer); $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
wrk_out=$(wrk -c "$users" -t 2 -d "${seconds}s" "$url")
wrk_rate=$(sed -n 's/^Requests\/sec:\s*//p' <<<"$wrk_out")
kestov_out=$("$kestov" load "$scratch/hello.kv.yaml" --users "$users" --seconds "$seconds" 2>/dev/null)
k_rate=$(kestov_rate <<<"$kestov_out")
echo "wrk -c $users -t 2 -d ${seconds}s:        ${wrk_rate} requests/s"
echo "kestov load --users $users --seconds $seconds: ${k_rate} requests/s"
sed 's/^/    /' <<<"$kestov_out"
awk -v k="$k_rate" -v w="$wrk_rate" 'BEGIN { printf "ratio: %.2fx wrk (goal: at least 0.7x)\n", k / w }'
# For reading the ratio: every transfer of kestov runs on one transport thread.
wrk1_rate=$(wrk -c "$users" -t 1 -d "${seconds}s" "$url" | sed -n 's/^Requests\/sec:\s*//p')
echo "wrk -c $users -t 1 -d ${seconds}s (one thread, for reference): ${wrk1_rate} requests/s"

mem_seconds=5
kb10=$(peak_kb --users 10 --seconds "$mem_seconds")
echo "peak memory, 10 users, ${mem_seconds} s:  ${kb10} KB ($(head -1 "$scratch/out.txt"))"
kb200=$(peak_kb --users 200 --seconds "$mem_seconds")
echo "peak memory, 200 users, ${mem_seconds} s: ${kb200} KB ($(head -1 "$scratch/out.txt"))"
awk -v a="$kb10" -v b="$kb200" \
  'BEGIN { printf "per extra user: %.1f KB (goal: at most 100 KB)\n", (b - a) / 190 }'

# Long enough for the 500,000-sample cap (2,500 per user) to end the run early at any rate
# above ~4,200 requests per second.
cap_kb=$(peak_kb --users 200 --seconds 120)
echo "peak memory, 200 users up to 120 s (sample cap): ${cap_kb} KB ($(head -1 "$scratch/out.txt"))"
