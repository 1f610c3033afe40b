#!/usr/bin/env bash
# Installs what is missing, builds the test configuration and the asan configuration (AddressSanitizer
# and UndefinedBehaviorSanitizer), and runs every test (unit, end-to-end and page tests, all
# registered with CTest) in each: the dev suite, then the asan suite. Ends with CTest's own summary;
# fails when either suite failed.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages, a Node.js for the page tests and the npm packages (fonts taken into the page
# table, the page-test driver): whatever is missing. CMake takes the Node.js it chose from
# tools/node.sh, and the test pages.node_choice checks that the page tests run on it.
bash tools/install-deps.sh

cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"

# Window tests need a display: use the caller's, or a private Xvfb for this run.
xvfb_pid=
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
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
export WEBKIT_DISABLE_COMPOSITING_MODE=1

# The asan suite runs whatever the dev suite gave.
status=0
ctest --preset dev -j "$(nproc)" || status=$?
ctest --preset asan -j "$(nproc)" || status=$?
exit "$status"
