#!/usr/bin/env bash
# account_call of a 1 MB and an 8 MB reply through the test host's bridge (bench/account_call.mjs),
# in a private D-Bus session with a throwaway unlocked keyring that holds the account token.
#   bench/account_call.sh [BUILD_DIR] [ROUNDS]      (defaults: build/release, 8)
# Pin it with taskset; the host and the team server inherit the cores.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
rounds=${2:-8}
host="$here/$build/tests/kestov_test_host"
[ -x "$host" ] || { echo "build first: the kestov_test_host target of $build" >&2; exit 1; }

if [ -z "${KESTOV_BENCH_SESSION:-}" ]; then
  scratch=$(mktemp -d /tmp/kestov-account-bench.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/home" "$scratch/data" "$scratch/run"
  chmod 700 "$scratch/run"
  status=0
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL KESTOV_BENCH_SESSION="$scratch" \
      HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" \
      dbus-run-session -- "${BASH_SOURCE[0]}" "$build" "$rounds" || status=$?
  exit "$status"
fi
[ "$HOME" = "$KESTOV_BENCH_SESSION/home" ] || { echo "error: not in the bench's own session" >&2; exit 1; }
printf 'kestov-bench' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
probe=(service dev.kestov.probe account "bench-$$")
for _ in $(seq 1 50); do
  if printf 'ok' | secret-tool store --label='kestov probe' "${probe[@]}" 2>/dev/null; then break; fi
  sleep 0.1
done
secret-tool clear "${probe[@]}" 2>/dev/null || true
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
node "$here/bench/account_call.mjs" "$host" "$rounds"
