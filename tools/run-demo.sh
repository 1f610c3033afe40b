#!/usr/bin/env bash
# Builds the test configuration and runs a first start for a look: a throwaway HOME with an empty
# data folder, the download host double of tests/fakes serving the fixture runtime (the fake
# supervisor and the stand-in runtime, packed as the archives the test build's catalog pins) over
# HTTPS with the test CA the test build trusts, and the program on the current display, or on a
# private Xvfb when there is none. The setup window opens; click through it (tick the licence box,
# press "Download & set up Pelmora"), or pass --scripted to have the page's own box and button
# pressed for you (always so without a display: nobody could click). Setup downloads, verifies and
# installs the runtime, then the program restarts as the shell on it. Screenshots, the events log
# and the program's standard error go to build/dev/demo/. Ends after DEMO_SECONDS (default 60),
# or at Ctrl-C, and stops the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripted=
case "${1:-}" in
  --scripted) scripted=1 ;;
  "") ;;
  *) echo "usage: $0 [--scripted]" >&2; exit 2 ;;
esac
seconds=${DEMO_SECONDS:-60}
case "$seconds" in
  '' | *[!0-9]* | 0) echo "DEMO_SECONDS is a whole number of seconds, 1 or more (not \"$seconds\")" >&2; exit 2 ;;
esac

# The set-up says one line when everything is in place and built; what it had to do otherwise.
# install-deps names the Node.js it found on every run: that line is left out.
bash tools/install-deps.sh 2>&1 | { grep -v '^install-deps: Node.js for the page tests: ' || true; } >&2
configure=$(cmake --preset dev 2>&1) || { echo "$configure" >&2; echo "Set-up: cmake --preset dev failed (above)" >&2; exit 1; }
if cmake --build --preset dev --target pelmora -- -n 2>/dev/null | grep -q '^ninja: no work to do'; then
  echo "Set-up: the packages are in place and build/dev/pelmora is up to date; nothing to build"
else
  echo "Set-up: building pelmora in build/dev"
  cmake --build --preset dev -j "$(nproc)" --target pelmora
fi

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
  echo "Screenshots, the events log and the program's standard error: $out"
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
  [ -n "$xvfb_pid" ] || { echo "No display, and no private Xvfb could be started" >&2; exit 1; }
  if [ -z "$scripted" ]; then
    scripted=1
    echo "No display: the program runs on a private Xvfb ($DISPLAY) that nobody can see, so the setup page is pressed through for you (--scripted); the screenshots show what it drew"
  else
    echo "No display: the program runs on a private Xvfb ($DISPLAY)"
  fi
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
echo "The demo runs for $seconds s (DEMO_SECONDS=… to change that; Ctrl-C stops it sooner)"

# The installed runtime as a sentence, from the active-runtime pointer.
runtime_in_words() {
  python3 - "$data" <<'EOF'
import json, os, sys
data = sys.argv[1]
try:
    with open(os.path.join(data, "runtime-active.json")) as f:
        pointer = json.load(f)
    active = pointer["active"]
except (OSError, ValueError, KeyError, TypeError):
    print("a runtime Pelmora could not name")
    sys.exit(0)
target = ""
try:
    with open(os.path.join(data, active, "bundle.json")) as f:
        target = " for %s" % json.load(f)["target"]
except (OSError, ValueError, KeyError, TypeError):
    pass
previous = pointer.get("previous")
before = ("; it replaced %s" % previous) if isinstance(previous, str) else \
    "; no runtime was installed before it"
print("the runtime %s%s, installed in %s%s" % (active, target, os.path.join(data, active), before))
EOF
}

log="$data/shell-events.log"
# Notes of the events log, by text after the time stamp, of the restarted program (the second
# "start, pid" of this process) or of the first.
note_after_restart() {
  awk -v pid="$shell_pid" -v want="$1" '
    { text = substr($0, index($0, " ") + 1) }
    text == "start, pid " pid { starts++ ; next }
    starts >= 2 && index(text, want) == 1 { found = 1 }
    END { exit found ? 0 : 1 }' "$log" 2>/dev/null
}
setup_shown=
shell_started=
main_shown=
wizard_shown=
main_drawn=
for i in $(seq 1 "$seconds"); do
  sleep 1
  kill -0 "$shell_pid" 2>/dev/null || { echo "The program ended: see $out/pelmora.stderr"; break; }
  if [ -z "$setup_shown" ] && grep -q " bootstrap: shown " "$log" 2>/dev/null; then
    setup_shown=$i
    echo "${i}s: the setup window is on screen"
  fi
  [ "$i" = "$setup_shown" ] && { import -window root "$out/setup-${i}s.png" || true; }
  if [ -z "$shell_started" ] && [ "$(grep -c " start, pid $shell_pid\$" "$log" 2>/dev/null || true)" -ge 2 ]; then
    shell_started=$i
    echo "${i}s: setup is done, and the shell runs on $(runtime_in_words)"
  fi
  if [ -n "$shell_started" ]; then
    if [ -z "$main_shown" ] && note_after_restart "main: shown "; then
      main_shown=$i
      echo "${i}s: the main window is on screen, on its loading page until the assistant is up"
    fi
    if [ -z "$wizard_shown" ] && note_after_restart "wizard: shown "; then
      wizard_shown=$i
      echo "${i}s: the setup wizard's window is on screen"
    fi
    if [ -z "$main_drawn" ] && note_after_restart "main: the main screen is drawn"; then
      main_drawn=$i
      echo "${i}s: the main window shows the assistant UI (http://127.0.0.1:5173/)"
    fi
  fi
  [ -n "$shell_started" ] && [ "$i" = $((shell_started + 3)) ] && { import -window root "$out/shell-${i}s.png" || true; }
  [ "$i" = "$seconds" ] && { import -window root "$out/screen-${i}s.png" || true; }
done
