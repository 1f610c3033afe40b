#!/usr/bin/env bash
# Builds the test configuration and runs the shell for a look: a throwaway HOME, the demo runtime
# (the fake supervisor of tests/fakes, packed as the fixture archives) installed through the real
# install code, and the shell on the current display, or on a private Xvfb when there is none.
# Screenshots and the events log go to build/dev/demo/. Ends after DEMO_SECONDS (default 20), or
# at Ctrl-C, and stops the shell.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target pelmora install_demo_runtime

out=build/dev/demo
rm -rf "$out" && mkdir -p "$out"
home=$(mktemp -d /tmp/pelmora-demo-XXXXXX)
data="$home/.local/share/com.talvero.shell"
mkdir -p -m 700 "$data" "$home/run"

xvfb_pid=
shell_pid=
cleanup() {
  [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null && wait "$shell_pid" 2>/dev/null || true
  # The runtime's processes (their command lines name the throwaway HOME) end after the shell and
  # may still write there: wait for them a few seconds, then stop the rest, so the HOME can go.
  local i pid
  for i in $(seq 1 50); do
    pgrep -f -- "$home/" >/dev/null || break
    sleep 0.2
  done
  for pid in $(pgrep -f -- "$home/"); do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -f "$data/shell-events.log" ] && cp "$data/shell-events.log" "$out/"
  rm -rf "$home" || echo "Could not remove the throwaway HOME $home" >&2
  echo "Screenshots and the events log: $out"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X${n}-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    sleep 0.5
    if kill -0 "$xvfb_pid" 2>/dev/null; then
      export DISPLAY=":$n"
      break
    fi
    xvfb_pid=
  done
  echo "No display: running on a private Xvfb ($DISPLAY)"
fi

run_env=(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$home/run"
         WEBKIT_DISABLE_COMPOSITING_MODE=1)
runtime=$("${run_env[@]}" build/dev/tests/e2e/install_demo_runtime \
  build/dev/fixture-runtime/fixture.json "$data")
echo "Demo runtime installed: $runtime"

"${run_env[@]}" build/dev/pelmora 2>"$out/pelmora.stderr" &
shell_pid=$!
echo "Shell started (pid $shell_pid); its tray icon and windows are on $DISPLAY"

seconds=${DEMO_SECONDS:-20}
for i in $(seq 1 "$seconds"); do
  sleep 1
  kill -0 "$shell_pid" 2>/dev/null || { echo "The shell ended: see $out/pelmora.stderr"; break; }
  case $i in 3 | 8 | "$seconds") import -window root "$out/screen-${i}s.png" || true ;; esac
done
