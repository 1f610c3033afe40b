#!/usr/bin/env bash
# Installs what is missing, builds the test configuration and the asan configuration (AddressSanitizer
# and UndefinedBehaviorSanitizer), and runs every test (unit, end-to-end and page tests, all
# registered with CTest) in each: the dev suite and the asan suite, side by side. Ends with CTest's
# own summary of each; fails when either suite failed. Each phase prints its wall time.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_start=$SECONDS
phase() {
  echo "test: $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

# Debian packages, a Node.js for the page tests and the npm packages (fonts taken into the page
# table, the page-test driver): whatever is missing. CMake takes the Node.js it chose from
# tools/node.sh, and the test pages.node_choice checks that the page tests run on it.
bash tools/install-deps.sh
phase "packages"

cpus=$(nproc)
cmake --preset dev
cmake --build --preset dev -j "$cpus"
phase "dev build"
cmake --preset asan
cmake --build --preset asan -j "$cpus"
phase "asan build"

# Every test that shows a window brings a private Xvfb of its own (tests/support/isolated_run.py).
export WEBKIT_DISABLE_COMPOSITING_MODE=1

# The two suites side by side: most of the long tests wait on the shell's own timers (the 120 s
# rules, the idle minute) rather than work, so each suite may run as many tests as there are
# processors. Each test's line is marked with its suite as it ends; the output of failed tests and
# each suite's summary follow at the end.
progress='^ *[0-9]+/[0-9]+ Test +#'
# The suite's status goes to a file: a failed ctest must not end the group before it is written
# (errexit holds in it), and a status left by an earlier run must not stand for this one.
suite() {
  local preset=$1 dir=build/$1/Testing
  mkdir -p "$dir"
  rm -f "$dir/suite.status"
  { local code=0; ctest --preset "$preset" -j "$cpus" 2>&1 || code=$?; echo "$code" >"$dir/suite.status"; } |
    tee "$dir/suite.log" | grep --line-buffered -E "$progress" | sed -u -E "s/^ */[$preset] /; s/ \.{3,}/ /"
}
suite dev &
suite asan &
wait
phase "suites"

status=0
for preset in dev asan; do
  echo
  echo "== $preset suite =="
  grep -v -E "$progress|^ +Start +[0-9]+: " "build/$preset/Testing/suite.log" || true
  # A test that cannot have what it needs here (a display, a private mount) skips and says why in
  # its output; CTest lists it above.
  skipped=$(grep -c -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "build/$preset/Testing/suite.log" || true)
  [ "$skipped" = 0 ] || echo "$preset: $skipped tests skipped (listed above)"
  code=$(cat "build/$preset/Testing/suite.status" 2>/dev/null || echo 1)
  [ "$code" = 0 ] || status=$code
done
exit "$status"
