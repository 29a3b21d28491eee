#!/usr/bin/env bash
# afl-gcc-fast / afl-g++-fast (AFL++'s GCC plugin) for the fuzz preset, working around Debian 12's
# packaging: its plugin was built against an older 12.2.0 than the installed GCC and refuses to
# load ("GCC and plugin have incompatible versions, expected GCC 12.2.0, is 12.2.0"), though the
# two share one plugin interface. A copy of AFL++'s files under build/afl has the plugin's call
# of GCC's version check renamed to a function of ours that accepts; it is preloaded into the
# compiler. Called as `afl-compiler.sh gcc|g++ ARGS...`.
set -euo pipefail

kind=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
afl=${KESTOV_AFL_DIR:-$root/build/afl}

if [ ! -f "$afl/.ready" ]; then
  mkdir -p "$afl"
  tmp=$(mktemp -d "$afl/.prepare.XXXXXX")
  cp -r /usr/lib/afl/. "$tmp/lib"
  # Same length, so the ELF string table keeps its layout.
  sed -i 's/plugin_default_version_check/kestov_default_version_check/' "$tmp/lib/afl-gcc-pass.so"
  printf '%s\n' 'struct plugin_gcc_version;' \
    'int kestov_default_version_check(struct plugin_gcc_version* a, struct plugin_gcc_version* b)' \
    '{ (void)a; (void)b; return 1; }' > "$tmp/shim.c"
  gcc -shared -fPIC "$tmp/shim.c" -o "$tmp/libversion-shim.so"
  rm -rf "$afl/lib" "$afl/libversion-shim.so"
  mv "$tmp/lib" "$tmp/libversion-shim.so" "$afl/"
  rm -rf "$tmp"
  touch "$afl/.ready"
fi

export AFL_PATH=$afl/lib
export LD_PRELOAD=$afl/libversion-shim.so${LD_PRELOAD:+:$LD_PRELOAD}
case $kind in
  gcc) exec afl-gcc-fast "$@" ;;
  g++) exec afl-g++-fast "$@" ;;
  *) echo "afl-compiler.sh: gcc or g++, not $kind" >&2; exit 1 ;;
esac
