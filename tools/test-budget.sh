#!/usr/bin/env bash
# Runs the README's test command (tools/test.sh) from a clean clone of this repository's HEAD with
# the processors limited to each count given (default: 8 and 2), and prints, per count, the wall
# time of each phase (packages, dev build, asan build, both suites), the whole command's, and the
# slowest tests of each suite with their processor seconds where the test records them.
#
#   bash tools/test-budget.sh [COUNT...]
#
# The processors used are FIRST..FIRST+COUNT-1, FIRST from PELMORA_BUDGET_FIRST_CPU (default 0), so a
# run can be given processors that the rest of the machine has been moved off.
#
# Each run goes in a folder of its own under build/budget/ (kept for reading: the clone, its builds
# and logs). The shared folder beside the repository (../shared) is copied beside each clone, as CI
# has it. A count larger than this machine's processors is cut to what it has.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(8 2)
have=$(nproc --all)
first=${PELMORA_BUDGET_FIRST_CPU:-0}
out=$top/build/budget
mkdir -p "$out"

report() {
  local count=$1 dir=$2 wall=$3 status=$4
  echo
  echo "== $count processors: the test command took $((wall / 60)) min $((wall % 60)) s (exit $status) =="
  printf '%-12s %8s\n' phase seconds
  sed -n -E 's/^test: (.*) took ([0-9]+) s$/\1\t\2/p' "$dir/test.log" |
    while IFS=$'\t' read -r name secs; do printf '%-12s %8s\n' "$name" "$secs"; done
  for preset in dev asan; do
    local log=$dir/repo/build/$preset/Testing/suite.log
    [ -f "$log" ] || continue
    echo "-- slowest tests, $preset suite (wall s) --"
    grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" |
      sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+).* ([0-9.]+) sec$/\2 \1/' |
      sort -rn | sed -n 1,12p
    local cpu=$dir/cpu-$preset.log
    if [ -s "$cpu" ]; then
      echo "-- most processor seconds, $preset suite (user+system, wall) --"
      python3 - "$cpu" <<'EOF'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
rows.sort(key=lambda r: r["user"] + r["system"], reverse=True)
for r in rows[:12]:
    words = [w for w in r["command"] if not w.startswith("-")]
    name = " ".join(w.rsplit("/", 1)[-1] for w in words[1:3])
    print("%7.1f %7.1f  %s" % (r["user"] + r["system"], r["wall"], name))
print("%7.1f  in all, %d isolated tests" % (sum(r["user"] + r["system"] for r in rows), len(rows)))
EOF
    fi
  done
}

for count in "${counts[@]}"; do
  [ "$((first + count))" -le "$have" ] || count=$((have - first))
  dir=$out/cpus-$count
  [ "$first" = 0 ] || dir=$dir-from-$first
  rm -rf "$dir"
  mkdir -p "$dir"
  git clone -q "$top" "$dir/repo"
  [ -d "$top/../shared" ] && cp -r "$top/../shared" "$dir/shared"
  # The npm packages come from the registry's cache after the first clone; nothing else is shared.
  start=$SECONDS
  status=0
  (
    cd "$dir/repo"
    # Every isolated test appends its processor seconds here (tests/support/isolated_run.py).
    export PELMORA_TEST_CPU_LOG=$dir/cpu.log
    taskset -c "$first-$((first + count - 1))" bash tools/test.sh
  ) >"$dir/test.log" 2>&1 || status=$?
  wall=$((SECONDS - start))
  # The two suites share the one log; split it by the build folder each test ran in.
  if [ -f "$dir/cpu.log" ]; then
    grep '"cwd": "[^"]*/build/dev/' "$dir/cpu.log" >"$dir/cpu-dev.log" || true
    grep '"cwd": "[^"]*/build/asan/' "$dir/cpu.log" >"$dir/cpu-asan.log" || true
  fi
  report "$count" "$dir" "$wall" "$status"
done
