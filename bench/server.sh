# Sourced by the benchmarks (after setting $here, the checkout): the server they send to. nginx
# on 127.0.0.1 when it is installed (a fixed answer, so the figures measure the client, not the
# server); otherwise the demo server of the build. Both answer GET /health with {"status":"ok"}.
# Sets $scratch, $base and $peer; everything stops and the scratch folder goes when the calling
# script exits.
#   start_bench_server BUILD_DIR
# nginx runs KESTOV_BENCH_NGINX_WORKERS workers (1 unless set), on the cores
# KESTOV_BENCH_SERVER_CPUS names when set (taskset's list), so a client can be pinned apart.
# Every client runs through "${client[@]}": on the cores KESTOV_BENCH_CLIENT_CPUS names, when set.

client=()
[ -z "${KESTOV_BENCH_CLIENT_CPUS:-}" ] || client=(taskset -c "$KESTOV_BENCH_CLIENT_CPUS")

# The build folder BUILD_DIR names: a relative one is the checkout's.
#   bench_dir BUILD_DIR
bench_dir() {
  if [ "${1#/}" != "$1" ]; then echo "$1"; else echo "$here/$1"; fi
}

stop_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  [ -z "${scratch:-}" ] || rm -rf "$scratch"
}

# nginx has no "any free port": a port the kernel just handed out is offered instead, and a few
# others if another process took it meanwhile.
start_nginx() {
  local nginx=$1
  scratch=$(mktemp -d /tmp/kestov-bench.XXXXXX)
  nginx_pid=""
  trap stop_nginx EXIT
  mkdir -p "$scratch/nginx/logs"
  for _ in 1 2 3 4 5; do
    local port
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$scratch/nginx/nginx.conf" <<CONF
worker_processes ${KESTOV_BENCH_NGINX_WORKERS:-1};
error_log stderr;
pid $scratch/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location = /health { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
CONF
    local pin=()
    [ -z "${KESTOV_BENCH_SERVER_CPUS:-}" ] || pin=(taskset -c "$KESTOV_BENCH_SERVER_CPUS")
    "${pin[@]}" "$nginx" -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -g 'daemon off;' \
      2>"$scratch/nginx/error.log" &
    nginx_pid=$!
    for _ in $(seq 1 100); do
      if curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1; then
        base="http://127.0.0.1:$port"
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  echo "nginx did not start:" >&2
  cat "$scratch/nginx/error.log" >&2
  exit 1
}

start_bench_server() {
  local build=$1
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  if [ -x "$nginx" ]; then
    start_nginx "$nginx"
    peer="nginx"
    return
  fi
  local server
  server="$(bench_dir "$build")/tests/kestov_demo_server"
  [ -x "$server" ] || { echo "build first: make build" >&2; exit 1; }
  # shellcheck source=../scripts/demo-server.sh
  . "$here/scripts/demo-server.sh"
  start_demo_server "$server"
  peer="the demo server"
}

# Installs what the benchmarks measure with (never needed by make test).
bench_tools() {
  local missing=()
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v perf >/dev/null || missing+=(linux-perf)
  [ -x /usr/bin/time ] || missing+=(time)
  [ ${#missing[@]} -eq 0 ] && return
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "bench: installing ${missing[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "bench: missing ${missing[*]} (apt-get install them)" >&2
  fi
}

# The load average, printed beside every figure: the machine is shared.
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The median of the numbers on standard input, a line each.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median of column C of the rows on standard input.
column_median() { awk -v c="$1" '{ print $c }' | median; }

# `kestov load`'s summary line "N requests, F failed, R/s over S s" on standard input -> R.
load_rate_of() { sed -n 's/^[0-9]* requests, [0-9]* failed, \([0-9.]*\)\/s over .*/\1/p'; }

# The plain GET of URL that the load and HTTP benches send, written to FILE.
#   hello_request FILE URL
hello_request() {
  cat >"$1" <<YAML
name: Hello
method: GET
url: $2
YAML
}

# The collection a cold run is measured with (bench/cli_run.sh) and its code order made from
# (scripts/startup-order.sh): in FOLDER, an environment `dev` without secrets that holds URL's
# base, and health.kv.yaml, one GET of URL with a pre-request script and two tests. Run it as
# `run FOLDER/health.kv.yaml --env dev`.
#   health_request FOLDER URL
health_request() {
  mkdir -p "$1/environments"
  cat >"$1/environments/dev.env.yaml" <<YAML
name: dev
variables:
- key: base
  value: ${2%/health}
YAML
  cat >"$1/health.kv.yaml" <<'YAML'
name: Health
method: GET
url: '{{base}}/health'
pre_request: |
  pm.variables.set("requestedAt", new Date().toISOString());
tests: |
  pm.test("status is 200", () => pm.response.to.have.status(200));
  pm.test("says ok", () => pm.expect(pm.response.json().status).to.eql("ok"));
YAML
}
