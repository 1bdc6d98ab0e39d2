#!/usr/bin/env bash
# Runs one fuzz target for hours and keeps what it finds. Every run of a
# target starts from its corpus in two folders:
#   fuzz/corpus/<target>/       a few inputs chosen to reach together every
#                               edge the long runs reached, and the inputs
#                               added by hand (any file not named by its
#                               SHA-1): the short runs of the test command
#                               read only this folder, so their start stays
#                               quick however long the corpus grew;
#   fuzz/long_corpus/<target>/  the other inputs the long runs kept, that
#                               reach no new edge but reach known ones more
#                               or less often (libFuzzer's features), the
#                               smallest first up to 2 MiB for the two
#                               folders together; only this script reads it.
# This run writes its new inputs into a folder of its own, then chooses
# both folders anew from the old corpus and its finds, so the next short run
# (and every developer's) starts where this one ended. Commit both folders.
#
#   scripts/fuzz_long.sh <target> [hours] [jobs]
#
#   target  a fuzz target's name (families_fuzz, entry_families_fuzz, ...;
#           ls fuzz/*_fuzz.cpp)
#   hours   how long to fuzz, 4 unless given (decimals allowed: 0.5); 0
#           chooses the two folders anew from what they and earlier runs'
#           finds hold, without fuzzing
#   jobs    fuzzing processes at once, 1 unless given
#
# It builds the target in the fuzz preset first, with the options and the
# dictionary the test command gives it. A crash does not end the run: each
# is written to build/fuzz/long/<target>/ (crash-*, timeout-*, oom-*), and
# the run ends with 1 when there is any, after the corpus is chosen.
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
seconds=$(awk -v h="$hours" 'BEGIN { s = int(h * 3600); if (h > 0 && s < 1) s = 1; print s }')
# The byte budget of a target's two corpus folders together.
limit=$((2 * 1024 * 1024))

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
corpus="fuzz/corpus/$target"
more="fuzz/long_corpus/$target"
mkdir -p "$corpus" "$more"
program="${test_args[0]}"
options=() folders=()
for a in "${test_args[@]:1}"; do
  if [[ "$a" == -* ]]; then options+=("$a"); else folders+=("$a"); fi
done
# The first folder of the test command is its scratch folder in the build
# tree; the others are the checked-in corpus (which this run reads with the
# rest of it, below) and the generated seeds.
seeds=()
for a in "${folders[@]:1}"; do
  [[ "$(realpath "$a")" == "$(realpath "$corpus")" ]] || seeds+=("$a")
done

long="build/fuzz/long/$target"
found="$long/found"
mkdir -p "$found"
status=0
if ((seconds > 0)); then
  echo "== Fuzzing $target for $seconds s with $jobs job(s); new inputs go to $found"
  "$program" "${options[@]}" -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$long/" "$found" "$corpus" "$more" "${seeds[@]}" ||
    status=$?
fi

count() { find "$@" -type f | wc -l; }
bytes() { find "$@" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
echo "== Choosing $corpus and $more from them and $found"
before="$(count "$corpus") + $(count "$more") inputs, $(bytes "$corpus" "$more") bytes"
choice="$long/choice"
rm -rf "$choice"
mkdir -p "$choice/edges" "$choice/features"
# The fewest inputs that reach every feature (libFuzzer's: edges and how
# often each ran), then the fewest of those that reach every edge; libFuzzer
# names each by its SHA-1.
"$program" "${options[@]}" -set_cover_merge=1 "$choice/features" "$corpus" "$more" "$found"
"$program" "${options[@]}" -set_cover_merge=1 -use_counters=0 "$choice/edges" "$choice/features"
# Inputs added by hand keep their names and their place; a chosen copy of
# one under its SHA-1 is not kept twice.
declare -A hand=()
while IFS= read -r -d '' f; do
  name=$(basename "$f")
  [[ "$name" =~ ^[0-9a-f]{40}$ ]] || hand[$(sha1sum <"$f" | cut -c1-40)]=1
done < <(find "$corpus" -maxdepth 1 -type f -print0)
find "$corpus" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
find "$more" -type f -delete
for f in "$choice/edges"/*; do
  if [[ -e "$f" && -z "${hand[$(basename "$f")]:-}" ]]; then cp "$f" "$corpus/"; fi
done
used=$(bytes "$corpus")
while read -r size f; do
  name=$(basename "$f")
  [[ -n "${hand[$name]:-}" || -e "$corpus/$name" ]] && continue
  ((used + size <= limit)) || break
  cp "$f" "$more/"
  used=$((used + size))
done < <(find "$choice/features" -type f -printf '%s %p\n' | sort -n -k1,1 -k2,2)
echo "== $corpus and $more: $before before; $(count "$corpus") + $(count "$more") inputs, $(bytes "$corpus" "$more") bytes now"

if compgen -G "$long/crash-*" >/dev/null || compgen -G "$long/timeout-*" >/dev/null ||
   compgen -G "$long/oom-*" >/dev/null; then
  echo "== Findings in $long/:"
  ls "$long" | grep -E '^(crash|timeout|oom)-' | sed 's/^/  /'
  exit 1
fi
exit "$status"
