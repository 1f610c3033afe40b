#!/usr/bin/env bash
# Builds the test configuration and runs a first start for a look: a throwaway HOME with an empty
# data folder, the download host double of tests/fakes serving the fixture runtime (the fake
# supervisor and the stand-in runtime, packed as the archives the test build's catalog pins) over
# HTTPS with the test CA the test build trusts, and the program on the current display, or on a
# private Xvfb when there is none. The setup window opens; click through it (tick the licence box,
# press "Download & set up Pelmora"), or pass --scripted to have the page's own box and button
# pressed for you. Setup downloads, verifies and installs the runtime, then the program restarts as
# the shell on it. Screenshots and the events log go to build/dev/demo/. Ends after DEMO_SECONDS
# (default 60), or at Ctrl-C, and stops the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripted=
case "${1:-}" in
  --scripted) scripted=1 ;;
  "") ;;
  *) echo "usage: $0 [--scripted]" >&2; exit 2 ;;
esac

bash tools/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target pelmora

out=build/dev/demo
rm -rf "$out" && mkdir -p "$out"
home=$(mktemp -d /tmp/pelmora-demo-XXXXXX)
data="$home/.local/share/com.talvero.shell"
mkdir -p -m 700 "$data" "$home/run"

xvfb_pid=
shell_pid=
host_pid=
cleanup() {
  [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null && wait "$shell_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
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

# The download host double on the port the test build sends its download host's port 443 to. It
# ends when its input closes.
coproc HOST { exec python3 tests/fakes/download_host.py --root build/dev/fixture-runtime \
  --ca-dir build/dev/test-ca --host downloads.pelmora.app --port 18443; }
host_pid=$HOST_PID
read -r first <&"${HOST[0]}"
[ "$first" = "port 18443" ] || { echo "The download host did not start: $first" >&2; exit 1; }
echo "Download host double serving the fixture runtime on 127.0.0.1:18443"

run_env=(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$home/run"
         WEBKIT_DISABLE_COMPOSITING_MODE=1)
[ -n "$scripted" ] && run_env+=(PELMORA_SCRIPTED_SETUP=1)
"${run_env[@]}" build/dev/pelmora 2>"$out/pelmora.stderr" &
shell_pid=$!
if [ -n "$scripted" ]; then
  echo "Setup started (pid $shell_pid) on $DISPLAY; the page is pressed through for you"
else
  echo "Setup started (pid $shell_pid) on $DISPLAY: tick the licence box and press the button"
fi

seconds=${DEMO_SECONDS:-60}
log="$data/shell-events.log"
setup_shown=
shell_shown=
for i in $(seq 1 "$seconds"); do
  sleep 1
  kill -0 "$shell_pid" 2>/dev/null || { echo "The program ended: see $out/pelmora.stderr"; break; }
  if [ -z "$setup_shown" ] && grep -q " bootstrap: shown " "$log" 2>/dev/null; then
    setup_shown=$i
    echo "The setup window is on screen"
  fi
  [ "$i" = "$setup_shown" ] && { import -window root "$out/setup-${i}s.png" || true; }
  starts=$(grep -c " start, pid $shell_pid\$" "$log" 2>/dev/null || true)
  if [ -z "$shell_shown" ] && [ "${starts:-0}" -ge 2 ] && grep -q " main: shown " "$log"; then
    shell_shown=$i
    echo "Setup is done: the shell runs on the installed runtime ($(cat "$data/runtime-active.json"))"
  fi
  [ -n "$shell_shown" ] && [ "$i" = $((shell_shown + 3)) ] && { import -window root "$out/shell-${i}s.png" || true; }
  [ "$i" = "$seconds" ] && { import -window root "$out/screen-${i}s.png" || true; }
done
