#!/usr/bin/env bash
# Makes docs/window.png: the real kestov-desktop under Xvfb with a copy of examples/ open, the
# dev environment chosen and "List users" sent to `kestov mock` on the environment's port, read
# back from the X server with ImageMagick's `import -window root`. The window is driven through
# WebKitWebDriver, as tests/desktop/webdriver.sh does.
#   scripts/screenshot.sh [BUILD_DIR] [OUT.png]   (defaults: build/release, docs/window.png)
# Needs, beyond scripts/install-deps.sh: ImageMagick (apt-get install imagemagick), which no
# make target uses, so install-deps.sh does not install it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
out=$(realpath -m "${2:-$here/docs/window.png}")
app="$here/$build/kestov-desktop"
kestov="$here/$build/kestov"
for program in "$app" "$kestov"; do
  [ -x "$program" ] || { echo "error: $program is missing; build it first (make build)" >&2; exit 1; }
done
for tool in Xvfb WebKitWebDriver import node; do
  command -v "$tool" >/dev/null || { echo "error: $tool is missing" >&2; exit 1; }
done
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi

# The screen is the window's own default size, so the root window is the window.
xvfb_screen=1100x750x24
# shellcheck source=../tests/desktop/xvfb.sh
. "$here/tests/desktop/xvfb.sh"

# A copy, so nothing the window writes lands in the repository. Its token is a plain value
# there, as `make demo` passes it, since this display's session has no keychain holding it.
cp -r "$here/examples" "$work/examples"
sed -i '/^- key: token$/{n;s/^  secret: true$/  value: demo-token/}' "$work/examples/environments/dev.env.yaml"
grep -q 'value: demo-token' "$work/examples/environments/dev.env.yaml" ||
  { echo "error: examples/environments/dev.env.yaml has no secret token to stand in for" >&2; exit 1; }
port=$(sed -n 's|.*value: http://127.0.0.1:\([0-9]*\).*|\1|p' "$here/examples/environments/dev.env.yaml")
"$kestov" mock "$work/examples" --port "$port" >"$work/mock.log" 2>&1 &
mock_pid=$!
trap 'kill "$mock_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 1 100); do
  grep -q '^Mock server on ' "$work/mock.log" 2>/dev/null && break
  kill -0 "$mock_pid" 2>/dev/null || { echo "error: kestov mock failed: $(cat "$work/mock.log")" >&2; exit 1; }
  sleep 0.05
done

# WebKit's sandbox cannot run as root in a container; only the window scripts turn it off.
env DISPLAY="$display" NO_AT_BRIDGE=1 XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 ASAN_OPTIONS=detect_leaks=0 \
    node - "$app" "$work/examples" "$out" <<'JS'
const { spawn } = require('node:child_process');
const net = require('node:net');
const [app, folder, out] = process.argv.slice(2);
const kLimitMs = 120_000;

const wait = async (probe, what) => {
  const start = Date.now();
  while (Date.now() - start < kLimitMs) {
    try { if (await probe()) return; } catch { /* not yet */ }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out: ${what}`);
};
const freePort = () => new Promise((resolve) => {
  const probe = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

(async () => {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  const wd = async (method, path, body) => {
    const response = await fetch(`${base}${path}`, { method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(kLimitMs) });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  let session;
  try {
    await wait(() => fetch(`${base}/status`).then((r) => r.ok), 'WebKitWebDriver');
    const created = await wd('POST', '/session', { capabilities: { alwaysMatch: {
      'webkitgtk:browserOptions': { binary: app, args: ['--automation'] } } } });
    session = `/session/${created.sessionId}`;
    const find = async (xpath) => {
      let found;
      await wait(async () => {
        const list = await wd('POST', `${session}/elements`, { using: 'xpath', value: xpath });
        found = list[0] && Object.values(list[0])[0];
        return found !== undefined;
      }, xpath);
      return found;
    };
    const click = async (xpath) => wd('POST', `${session}/element/${await find(xpath)}/click`, {});
    // The folder chooser shows as a prompt under automation; the path is typed into it.
    await click("(//button[normalize-space()='Open folder'])[last()]");
    await wait(async () => await wd('GET', `${session}/alert/text`) === 'Open collection folder', 'the chooser');
    await wd('POST', `${session}/alert/text`, { text: folder });
    await wd('POST', `${session}/alert/accept`, {});
    await click("//select[@aria-label='Environment']/option[normalize-space()='dev']");
    await click("//button[@title='users/list-users.kv.yaml']");
    await click("//button[normalize-space()='Send']");
    await find("//span[starts-with(normalize-space(), 'Status: 200')]");
    // The answer's frame reaches the X server a moment after the page has drawn it.
    await wd('POST', `${session}/execute/async`, { args: [], script:
      'const done = arguments[0]; document.fonts.ready.then(() => requestAnimationFrame(() => ' +
      'requestAnimationFrame(() => setTimeout(done, 500))));' });
    const code = await new Promise((resolve) => {
      spawn('import', ['-window', 'root', out], { stdio: 'inherit' }).on('exit', resolve);
    });
    if (code !== 0) throw new Error(`import failed (${code})`);
    console.log(`the window is in ${out}`);
  } catch (error) {
    console.error(`error: ${error.message}`);
    process.exitCode = 1;
  } finally {
    if (session) await wd('DELETE', session).catch(() => {});
    driver.kill('SIGTERM');
  }
})();
JS
