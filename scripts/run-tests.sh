#!/usr/bin/env bash
# Runs CTest in the given build folder inside a private D-Bus session with an unlocked
# gnome-keyring, so the secret-store tests meet the real Secret Service and never the
# user's own keyring.
set -euo pipefail
build=${1:?usage: run-tests.sh BUILD_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ -z "${KESTOV_IN_TEST_SESSION:-}" ]; then
  scratch=$(mktemp -d /tmp/kestov-tests.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  export KESTOV_IN_TEST_SESSION=1 HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" \
         XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  exec dbus-run-session -- "$0" "$@"
fi

# A fresh login keyring, unlocked with a throwaway password.
printf 'kestov-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
printf 'kestov-test' | gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$here/$build"
exec ctest --output-on-failure -j "$(nproc)" --timeout 300
