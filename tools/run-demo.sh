#!/usr/bin/env bash
# Builds the test configuration and runs a first start for a look: a throwaway HOME with an empty
# data folder, the download host double of tests/fakes serving the fixture runtime (the fake
# supervisor and the stand-in runtime, packed as the archives the test build's catalog pins) over
# HTTPS with the test CA the test build trusts, and the program on the current display, or on a
# private Xvfb when there is none. The setup window opens; click through it (tick the licence box,
# press "Download & set up Pelmora"), or pass --scripted to have the page's own box and button
# pressed for you (always so without a display: nobody could click). Setup downloads, verifies and
# installs the runtime, then the program restarts as the shell on it. With --locked, once the
# assistant UI is drawn the stand-in's wizard service locks the account (a line in its control
# file): the setup wizard shows the lock screen, whose "Sign in" the service opens in the browser
# and approves by itself after two looks of the page, and the account opens again (scripted, the
# demo presses "Sign in" with the keyboard). Screenshots, the events log and the program's
# standard error go to build/dev/demo/. Ends after DEMO_SECONDS (default 60), or at Ctrl-C, and
# stops the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripted=
locked=
for arg in "$@"; do
  case "$arg" in
    --scripted) scripted=1 ;;
    --locked) locked=1 ;;
    *) echo "usage: $0 [--scripted] [--locked]" >&2; exit 2 ;;
  esac
done
seconds=${DEMO_SECONDS:-60}
case "$seconds" in
  '' | *[!0-9]* | 0) echo "DEMO_SECONDS is a whole number of seconds, 1 or more (not \"$seconds\")" >&2; exit 2 ;;
esac

# The set-up says one line when everything is in place and built; what it had to do otherwise.
# install-deps names the Node.js it found on every run: that line is left out.
bash tools/install-deps.sh 2>&1 | { grep -v '^install-deps: Node.js for the page tests: ' || true; } >&2
# Configured once; after that the build itself runs CMake again when a CMake file changed. Ninja's
# dry run cannot tell (the globs' check always runs first), so the build runs and its steps are
# shown only when there are any.
if [ ! -f build/dev/build.ninja ]; then
  echo "Set-up: configuring build/dev (cmake --preset dev)"
  configure=$(cmake --preset dev 2>&1) || { echo "$configure" >&2; echo "Set-up: cmake --preset dev failed (above)" >&2; exit 1; }
fi
build_steps() {
  local line built=
  while IFS= read -r line; do
    case "$line" in
      *"] Re-checking globbed directories..." | "ninja: no work to do.") continue ;;
    esac
    [ -n "$built" ] || echo "Set-up: something changed since the last build: building pelmora in build/dev"
    built=1
    printf '%s\n' "$line"
  done
  if [ -n "$built" ]; then
    echo "Set-up: build/dev/pelmora is built"
  else
    echo "Set-up: the packages are in place and build/dev/pelmora is up to date; nothing to build"
  fi
}
cmake --build --preset dev -j "$(nproc)" --target pelmora 2>&1 | build_steps ||
  { echo "Set-up: the build of pelmora failed (above)" >&2; exit 1; }

out=build/dev/demo
rm -rf "$out" && mkdir -p "$out"
home=$(mktemp -d /tmp/pelmora-demo-XXXXXX)
data="$home/.local/share/com.talvero.shell"
mkdir -p -m 700 "$data" "$home/run"

xvfb_pid=
shell_pid=
host_pid=
cleanup() {
  echo "Stopping: the program, then its runtime's processes and the download host double"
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
  echo "Stopped. Screenshots, the events log and the program's standard error: $out"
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

# The installed runtime as a person would name it, from the active-runtime pointer: what it is,
# the folder it went into, and what it replaced.
runtime_in_words() {
  python3 - "$data" <<'EOF'
import json, os, sys
data = sys.argv[1]
try:
    with open(os.path.join(data, "runtime-active.json")) as f:
        pointer = json.load(f)
    active = pointer["active"]
    folder = os.path.join(data, active)
except (OSError, ValueError, KeyError, TypeError):
    print("a runtime Pelmora could not name")
    sys.exit(0)
if os.path.exists(os.path.join(folder, "standin", "standin_runtime.py")):
    what = "the stand-in runtime of tests/fakes (its services under the fake supervisor)"
else:
    what = "the fake runtime of tests/fakes"
previous = pointer.get("previous")
before = ("it replaced the one in %s" % previous) if isinstance(previous, str) else \
    "the first runtime installed there"
print("%s, which setup downloaded and installed in the data folder (%s; %s)"
      % (what, folder, before))
EOF
}

log="$data/shell-events.log"
# Whether the restarted program (the second "start, pid" of this process in the events log) has
# noted a line beginning with the text given, at least the number of times given (default 1).
note_after_restart() {
  awk -v pid="$shell_pid" -v want="$1" -v times="${2:-1}" '
    { text = substr($0, index($0, " ") + 1) }
    text == "start, pid " pid { starts++ ; next }
    starts >= 2 && index(text, want) == 1 { found++ }
    END { exit (starts >= 2 && found >= times) ? 0 : 1 }' "$log" 2>/dev/null
}
restarted() {
  awk -v pid="$shell_pid" '
    substr($0, index($0, " ") + 1) == "start, pid " pid { starts++ }
    END { exit starts >= 2 ? 0 : 1 }' "$log" 2>/dev/null
}
# The stand-in's state folder beside the installed runtime, where its control file lies.
standin_state() {
  python3 -c 'import json, os, sys; print(os.path.join(sys.argv[1], json.load(open(os.path.join(sys.argv[1], "runtime-active.json")))["active"] + ".fake-state"))' "$data"
}
# The lock of the account, as the stand-in's control file gives it (written whole: a temporary
# file and a rename).
lock_account() {
  local state
  state=$(standin_state) && mkdir -p "$state" &&
    printf '%s\n' '{"standin": {"wizard": {"state": {"step": "done", "lock": {"state": "locked", "reason": "signed_out"}}}}}' >"$state/fake-control.json.tmp" &&
    mv "$state/fake-control.json.tmp" "$state/fake-control.json"
}
signin_started() {
  local state
  state=$(standin_state 2>/dev/null) || return 1
  grep -q '"path": *"/api/signin/start"' "$state/standin/wizard-requests.jsonl" 2>/dev/null
}
# "Sign in", the lock screen's first stop after its title, pressed with the keyboard.
press_sign_in() {
  local window
  window=$(xdotool search --all --onlyvisible --pid "$shell_pid" --name '^Pelmora setup$' 2>/dev/null | head -n 1)
  [ -n "$window" ] && xdotool windowfocus --sync "$window" && xdotool key --delay 120 Tab Return
}

setup_shown=
shell_started=
main_shown=
wizard_shown=
main_drawn=
wizard_hidden=
lock_sent=
lock_shown=
signin_begun=
reopened=
echo "Waiting for the setup window"
for i in $(seq 1 "$seconds"); do
  sleep 1
  kill -0 "$shell_pid" 2>/dev/null || { echo "The program ended: see $out/pelmora.stderr"; break; }
  if [ -z "$setup_shown" ] && grep -q " bootstrap: shown " "$log" 2>/dev/null; then
    setup_shown=$i
    echo "${i}s: the setup window is on screen"
    import -window root "$out/setup-${i}s.png" || true
  fi
  if [ -z "$shell_started" ] && restarted; then
    shell_started=$i
    echo "${i}s: setup is done; the program restarted as the shell, on $(runtime_in_words)"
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
    if [ -z "$wizard_hidden" ] && note_after_restart "wizard: hidden, setup finished"; then
      wizard_hidden=$i
      echo "${i}s: setup is finished and the assistant UI drawn: the setup wizard's window is hidden"
    fi
    [ "$i" = $((shell_started + 3)) ] && { import -window root "$out/shell-${i}s.png" || true; }
  fi
  if [ -n "$locked" ] && [ -n "$wizard_hidden" ]; then
    if [ -z "$lock_sent" ] && lock_account; then
      lock_sent=$i
      echo "${i}s: locking the account through the stand-in's control file, $(standin_state)/fake-control.json"
    fi
    if [ -n "$lock_sent" ] && [ -z "$lock_shown" ] && note_after_restart "main: the main screen is not drawn any more"; then
      lock_shown=$i
      if [ -n "$scripted" ]; then
        echo "${i}s: the account is locked: the main window is gone and the setup wizard shows the lock screen; \"Sign in\" is pressed for you"
      else
        echo "${i}s: the account is locked: the main window is gone and the setup wizard shows the lock screen; press \"Sign in\""
      fi
    fi
    # The lock screen is drawn a moment after the wizard comes: its picture, then the press, again
    # every 10 s while no sign-in began (a loaded machine may not have drawn it yet).
    [ -n "$lock_shown" ] && [ "$i" = $((lock_shown + 2)) ] && { import -window root "$out/locked-${i}s.png" || true; }
    if [ -n "$scripted" ] && [ -n "$lock_shown" ] && [ -z "$signin_begun" ] && [ "$i" -ge $((lock_shown + 2)) ] &&
      [ $(((i - lock_shown - 2) % 10)) = 0 ]; then
      press_sign_in || echo "${i}s: \"Sign in\" could not be pressed (no setup wizard window found)"
    fi
    if [ -n "$lock_shown" ] && [ -z "$signin_begun" ] && signin_started; then
      signin_begun=$i
      echo "${i}s: the sign-in began: the stand-in's wizard service opened its page (the stand-in's accounts UI) in the browser and approves it by itself after two looks of the page"
    fi
    if [ -n "$signin_begun" ] && [ -z "$reopened" ] && note_after_restart "main: the main screen is drawn" 2; then
      reopened=$i
      echo "${i}s: the account is open again: the main window shows the assistant UI"
      import -window root "$out/reopened-${i}s.png" || true
    fi
  fi
  [ "$i" = "$seconds" ] && { import -window root "$out/screen-${i}s.png" || true; }
done
