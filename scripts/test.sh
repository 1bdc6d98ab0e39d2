#!/usr/bin/env bash
# Sets up, builds and runs every test: the optimised build (with assertions),
# the AddressSanitizer + UndefinedBehaviorSanitizer build, a short run of
# every fuzz target, and the Windows cross-builds (x64, then x86) with their
# tests under Wine. Any failure, sanitizer report or fuzz finding fails it:
# a failed configure or build stops it at once, failed tests let the later
# steps run (so one run shows every failure) and fail it at the end. At the
# end it prints how long each step took, and how many GoogleTest tests
# passed, were skipped and failed in each tree.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The state folder a run of the program would use on this machine. No test
# may write there (each test and script has a state folder of its own):
# what it holds is noted now and compared when the tests are over.
if [ -n "${XDG_STATE_HOME:-}" ]; then
  real_state="$XDG_STATE_HOME/purgix"
elif [ "$(id -u)" = 0 ]; then
  real_state=/var/lib/purgix
else
  real_state="$HOME/.local/state/purgix"
fi
state_stamp=$(mktemp)
state_listing() { if [ -d "$real_state" ]; then find "$real_state" -mindepth 1 -printf '%p\n' | sort; fi; }
state_before=$(state_listing)

jobs=$(nproc)
# No compiler cache for these builds: on a fresh checkout (as CI builds) it
# is empty, and each miss costs a second run of the preprocessor, about a
# tenth of the build; ninja already rebuilds only what changed.
export CCACHE_DISABLE=1
werror=-DPURGIX_WERROR=ON

step_names=()
step_seconds=()
step_name=""
step_start=0
summaries=()
failed_steps=()

finish_step() {
  if [ -n "$step_name" ]; then
    step_names+=("$step_name")
    step_seconds+=($((SECONDS - step_start)))
    step_name=""
  fi
}

step() {
  finish_step
  step_name="$*"
  step_start=$SECONDS
  printf '\n=== %s (%s) ===\n' "$*" "$(date +%T)"
}

# What GoogleTest reported in a tree's last CTest run: tests passed, skipped
# and failed (a test binary runs a suite, or under Wine all its tests, per
# CTest test), and the names of the skipped ones (but the stand-ins of the
# Windows trees for tests that run on Linux only, HostOnly.*).
gtest_summary() {
  local log="build/$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  local line
  line=$(tr -d '\r' <"$log" | awk -v tree="$1" '
    /^\[       OK \] .* \([0-9]+ ms\)$/ { ok++ }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      skipped++
      if ($4 ~ /^HostOnly\./) hostOnly++; else names = names "\n    skipped: " $4
    }
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { failed++; names = names "\n    failed: " $4 }
    END {
      printf "%s: GoogleTest tests passed %d, skipped %d", tree, ok, skipped
      if (hostOnly) printf " (%d of them Linux-only test files)", hostOnly
      printf ", failed %d%s", failed, names
    }')
  summaries+=("$line")
}

report() {
  local rc=$?
  if [ -n "$step_name" ] && ((rc != 0)); then step_name="$step_name (failed)"; fi
  finish_step
  printf '\n=== steps ===\n'
  local i total=0
  for i in "${!step_names[@]}"; do
    printf '%-32s %4d:%02d\n' "${step_names[$i]}" $((step_seconds[i] / 60)) $((step_seconds[i] % 60))
    total=$((total + step_seconds[i]))
  done
  printf '%-32s %4d:%02d\n' "total" $((total / 60)) $((total % 60))
  for i in "${!summaries[@]}"; do printf '%s\n' "${summaries[$i]}"; done
  for i in "${!failed_steps[@]}"; do printf 'FAILED: %s\n' "${failed_steps[$i]}"; done
}
trap report EXIT

# A test step that fails is recorded, and the run goes on. (test_jobs: how
# many tests run at once, the cores unless a tree says otherwise.)
test_jobs=$jobs
run_tests() {
  if ! ctest "$@" -j "$test_jobs"; then
    failed_steps+=("$step_name")
    step_name="$step_name (failed)"
  fi
}

# The sanitizer tree runs the guest programs the optimised tree built (and
# the records of their runs under Wine): they do not depend on the host
# build's flags, and building them twice cost nearly two minutes on two
# cores.
for preset in release asan; do
  step "configure $preset"
  guests=""
  [ "$preset" = asan ] && guests="-DPURGIX_GUEST_TREE=$PWD/build/release"
  cmake --preset "$preset" $werror $guests >/dev/null
  step "build $preset"
  cmake --build --preset "$preset" -j "$jobs"
  step "test $preset"
  # CTest starts the tests it knows to be longest first, from the times of
  # the tree's earlier runs; a fresh sanitizer tree has none and would run
  # the suites in the order they are declared, the families' long end-to-end
  # suites last, one core idle behind them. Its suites are the optimised
  # tree's, each some times slower: the optimised run's times order them.
  costs=Testing/Temporary/CTestCostData.txt
  if [ "$preset" = asan ] && [ ! -f "build/asan/$costs" ] && [ -f "build/release/$costs" ]; then
    mkdir -p "build/asan/${costs%/*}"
    cp "build/release/$costs" "build/asan/$costs"
  fi
  run_tests --preset "$preset"
  gtest_summary "$preset"
done

# Each fuzz target runs 3 s per core, 6 to 20 s: the step takes about a
# minute on up to six cores, and a machine of seven or more fuzzes each
# target as long as a developer's run of the fuzz tree (20 s), in less.
fuzz_seconds=$((jobs * 3))
((fuzz_seconds < 6)) && fuzz_seconds=6
((fuzz_seconds > 20)) && fuzz_seconds=20
step "build fuzz"
cmake --preset fuzz $werror -DPURGIX_FUZZ_SECONDS=$fuzz_seconds >/dev/null
cmake --build --preset fuzz -j "$jobs"
step "run fuzz"
if [ -n "$(find build/fuzz -maxdepth 2 -name '*_fuzz' -type f -perm -u+x 2>/dev/null)" ]; then
  run_tests --preset fuzz
else
  echo "no fuzz targets yet"
fi

# Windows: x64 first (the x86 tree's Win32 program carries its boot image,
# and the Wine runs compare with the Linux release build above).
# Their scripted runs spend most of their time waiting, not computing: each
# run of a boot-time image under Wine waits 10 seconds for a keyboard and
# counts 30 seconds down, and the family trees, links and boot tests make
# several such runs. With one test per core those waits held every core
# while the test binaries queued behind them; two more tests than cores
# let the binaries compute through the waits.
for preset in mingw-x64 mingw-x86; do
  step "configure $preset"
  cmake --preset "$preset" $werror >/dev/null
  step "build $preset"
  cmake --build --preset "$preset" -j "$jobs"
  step "test $preset (Wine)"
  test_jobs=$((jobs + 2))
  run_tests --preset "$preset"
  test_jobs=$jobs
  gtest_summary "$preset"
done
step "check the real state folder"
state_new=$( {
  state_listing | comm -13 <(printf '%s\n' "$state_before") -
  if [ -d "$real_state" ]; then find "$real_state" -mindepth 0 -newer "$state_stamp" -printf '%p\n'; fi
} | sed '/^$/d' | sort -u)
rm -f "$state_stamp"
if [ -n "$state_new" ]; then
  echo "The tests wrote into the machine's real state folder $real_state:"
  printf '%s\n' "$state_new" | sed 's/^/    /'
  failed_steps+=("$step_name")
fi
finish_step
((${#failed_steps[@]} == 0))
