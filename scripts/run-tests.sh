#!/usr/bin/env bash
# Runs CTest in the given build folder inside a private D-Bus session with a fresh, unlocked
# gnome-keyring, so the secret-store tests meet the real Secret Service and never the user's
# own keyring: HOME and the XDG folders point into a scratch folder that is removed at the end.
set -euo pipefail
build=${1:?usage: run-tests.sh BUILD_DIR [CTEST ARGS...]}
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ -z "${KESTOV_IN_TEST_SESSION:-}" ]; then
  for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "error: $tool is missing; run scripts/install-deps.sh" >&2
      exit 1
    fi
  done
  scratch=$(mktemp -d /tmp/kestov-tests.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/home" "$scratch/data" "$scratch/run" "$scratch/config" "$scratch/cache"
  chmod 700 "$scratch/run"
  status=0
  # Not exec: the trap must still remove the scratch folder when the session ends.
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
      KESTOV_IN_TEST_SESSION="$scratch" HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" \
      XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config" \
      XDG_CACHE_HOME="$scratch/cache" \
      dbus-run-session -- "${BASH_SOURCE[0]}" "$build" "$@" || status=$?
  exit "$status"
fi

# Inside the private session, which only the branch above may start: a marker inherited from
# elsewhere must never lead to unlocking a keyring in someone's real session.
if [ "$HOME" != "$KESTOV_IN_TEST_SESSION/home" ] || [ ! -d "$KESTOV_IN_TEST_SESSION/run" ]; then
  echo "error: KESTOV_IN_TEST_SESSION is set outside the private test session" >&2
  exit 1
fi

# The daemon creates the login keyring under XDG_DATA_HOME,
# unlocked with this throwaway password, and leaves when the session bus goes away.
printf 'kestov-test' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null

# Prove the keyring stores and finds items before any test relies on it; a broken setup must
# fail here loudly rather than show up as skipped or confusing secret-store tests.
probe=(service dev.kestov.probe account "probe-$$")
ready=""
for _ in $(seq 1 50); do
  if printf 'ok' | secret-tool store --label='kestov probe' "${probe[@]}" 2>/dev/null &&
     [ "$(secret-tool lookup "${probe[@]}" 2>/dev/null)" = "ok" ]; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "error: the private gnome-keyring stores no secrets (secret-tool store/lookup failed)" >&2
  exit 1
fi
secret-tool clear "${probe[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$here/$build"
exec ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
