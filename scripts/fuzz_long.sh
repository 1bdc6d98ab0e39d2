#!/usr/bin/env bash
# Runs one fuzz target for hours and keeps what it finds. The short runs of
# the test command start from fuzz/corpus/<target>/ and write into the build
# tree; this run writes its new inputs into a folder of its own, then merges
# them into fuzz/corpus/<target>/, keeping only the inputs that reach code
# the corpus did not reach yet, so the next short run (and every developer's)
# starts where this one ended. Commit the corpus folder's new files.
#
#   scripts/fuzz_long.sh <target> [hours] [jobs]
#
#   target  a fuzz target's name (families_fuzz, entry_families_fuzz, ...;
#           ls fuzz/*_fuzz.cpp)
#   hours   how long to fuzz, 4 unless given (decimals allowed: 0.5)
#   jobs    fuzzing processes at once, 1 unless given
#
# It builds the target in the fuzz preset first, with the options and the
# dictionary the test command gives it. A crash does not end the run: each
# is written to build/fuzz/long/<target>/ (crash-*, timeout-*, oom-*), and
# the run ends with 1 when there is any, after the merge.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-}"
hours="${2:-4}"
jobs="${3:-1}"
if [[ -z "$target" || ! -f "fuzz/$target.cpp" ]]; then
  echo "usage: scripts/fuzz_long.sh <target> [hours] [jobs]; targets:" >&2
  ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|\.cpp$||; s|^|  |' >&2
  exit 2
fi
seconds=$(awk -v h="$hours" 'BEGIN { s = int(h * 3600); if (s < 1) s = 1; print s }')

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "$target"

# The program, options and corpora of the test command (dictionary,
# time-out per input, memory limit, seed folders), read from CTest so they
# are never written down twice.
mapfile -t test_args < <(ctest --test-dir build/fuzz -R "^fuzz\\.$target\$" --show-only=json-v1 | python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
for a in tests[0]["command"]:
    if not a.startswith("-max_total_time="):
        print(a)
')
if ((${#test_args[@]} == 0)); then
  echo "fuzz_long.sh: CTest of build/fuzz knows no test fuzz.$target" >&2
  exit 2
fi
program="${test_args[0]}"
options=() seeds=()
for a in "${test_args[@]:1}"; do
  if [[ "$a" == -* ]]; then options+=("$a"); else seeds+=("$a"); fi
done
# The first folder of the test command is its scratch folder in the build
# tree; the others are the checked-in corpus and the generated seeds.
seeds=("${seeds[@]:1}")

long="build/fuzz/long/$target"
found="$long/found"
mkdir -p "$found"
corpus="fuzz/corpus/$target"
mkdir -p "$corpus"
echo "== Fuzzing $target for $seconds s with $jobs job(s); new inputs go to $found"
status=0
"$program" "${options[@]}" -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=1 \
  -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$long/" "$found" "${seeds[@]}" || status=$?

echo "== Merging into $corpus what reaches new code"
before=$(find "$corpus" -type f | wc -l)
"$program" "${options[@]}" -merge=1 "$corpus" "$found"
after=$(find "$corpus" -type f | wc -l)
echo "== $corpus: $before inputs before, $after now"

if compgen -G "$long/crash-*" >/dev/null || compgen -G "$long/timeout-*" >/dev/null ||
   compgen -G "$long/oom-*" >/dev/null; then
  echo "== Findings in $long/:"
  ls "$long" | grep -E '^(crash|timeout|oom)-' | sed 's/^/  /'
  exit 1
fi
exit "$status"
