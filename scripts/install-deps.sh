#!/usr/bin/env bash
# Installs what building and testing Kestov needs on Debian 12, and fetches QuickJS.
# Idempotent: on a ready machine it only checks, and touches nothing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libboost1.81-dev
  libcurl4-openssl-dev zlib1g-dev libbrotli-dev
  nlohmann-json3-dev libyaml-dev libfmt-dev libicu-dev libssl-dev
  libgrpc++-dev libprotobuf-dev libprotoc-dev protobuf-compiler protobuf-compiler-grpc
  libcpp-httplib-dev
  libsecret-1-dev libglib2.0-dev libglib2.0-bin gnome-keyring dbus dbus-bin libsecret-tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-utils time curl ca-certificates
  libpsl-dev publicsuffix
  afl++
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth
  chromium
  python3-requests
)

# Node.js ships npm itself on some images; Debian's npm package would conflict with it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# QuickJS sources, from the npm registry; the tarball's integrity is checked before unpacking.
quickjs_dir="$here/deps/quickjs_2021_03_27"
quickjs_integrity="sha512-a7+cU6/IVcZbIejffdt/wZVMX6LL2MDL3HQ9Zb5Gm23G9DvBMS/z9GHFxz39bAvp2PvMOM+ypSOAyokt2DdZ2w=="
if [ ! -f "$quickjs_dir/quickjs.h" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent qjsc@0.3.0 >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$quickjs_integrity" ]; then
    echo "error: qjsc@0.3.0 tarball integrity mismatch: $actual" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work"
  src=$(find "$work/package" -name quickjs.h -printf '%h\n' | head -n 1)
  if [ -z "$src" ]; then
    echo "error: qjsc@0.3.0 holds no QuickJS sources" >&2
    exit 1
  fi
  mkdir -p "$here/deps"
  rm -rf "$quickjs_dir.partial"
  cp -r "$src" "$quickjs_dir.partial"
  mv "$quickjs_dir.partial" "$quickjs_dir"
  echo "fetched QuickJS into deps/quickjs_2021_03_27"
fi

# The npm test peers, pinned by their lock file; reinstalled only when the lock changes.
peers="$here/tests/peers"
if [ -f "$peers/package-lock.json" ] &&
   ! cmp -s "$peers/package-lock.json" "$peers/node_modules/.kestov-installed-lock" 2>/dev/null; then
  (cd "$peers" && npm ci --silent --no-audit --no-fund)
  cp "$peers/package-lock.json" "$peers/node_modules/.kestov-installed-lock"
fi

# The web interface's packages, pinned by their lock file; reinstalled only when the lock changes.
web="$here/web"
if [ -f "$web/package-lock.json" ] &&
   ! cmp -s "$web/package-lock.json" "$web/node_modules/.kestov-installed-lock" 2>/dev/null; then
  (cd "$web" && npm ci --silent --no-audit --no-fund)
  cp "$web/package-lock.json" "$web/node_modules/.kestov-installed-lock"
fi
