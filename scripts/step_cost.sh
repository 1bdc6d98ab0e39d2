#!/usr/bin/env bash
# Host instructions per single-stepped guest instruction of a stepping
# family, counted under callgrind: the step-cost benchmark scans the
# family's never-ending program once at a small step limit and once at a
# larger one (each in a process of its own, PURGIX_STEP_COST_ONCE=1), and
# the difference of the two runs' instruction totals over the difference
# of their steps is the cost of one step. The machine's creation, the way
# to the entry point and the process's own start are the same in both runs
# and drop out.
#
#   scripts/step_cost.sh                 Parite and Kriz
#   scripts/step_cost.sh Kriz            one family
#   BUILD=build/asan scripts/step_cost.sh    another build tree
#
# Needs valgrind and python3, and the benchmark built
# (cmake --build --preset release --target step_cost_bench).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build/release}"
bench="$build/bench/step_cost_bench"
small=4096
large=65536
if [[ ! -x "$bench" ]]; then
  echo "step_cost.sh: $bench is not built (cmake --build --preset release --target step_cost_bench)." >&2
  exit 2
fi
if ! command -v valgrind >/dev/null; then
  echo "step_cost.sh: valgrind is needed (apt-get install valgrind)." >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Runs one scan of family $1 at step limit $2 under callgrind; prints the
# instruction total and the steps the scan took.
measure() {
  local family="$1" limit="$2"
  local out="$work/$family.$limit"
  PURGIX_STEP_COST_ONCE=1 valgrind --tool=callgrind --callgrind-out-file="$out.cg" \
    "$bench" --benchmark_filter="^StepCost/$family/limit:$limit/" --benchmark_format=json \
    >"$out.json" 2>"$out.log"
  python3 - "$out.cg" "$out.json" <<'EOF'
import json, re, sys
total = None
with open(sys.argv[1]) as f:
    for line in f:
        m = re.match(r"(summary|totals):\s+(\d+)", line)
        if m:
            total = int(m.group(2))
runs = json.load(open(sys.argv[2]))["benchmarks"]
if total is None or len(runs) != 1 or "error_message" in runs[0]:
    sys.exit("no figure: " + sys.argv[2])
print(total, int(runs[0]["steps"]))
EOF
}

families=("$@")
[[ ${#families[@]} -eq 0 ]] && families=(Parite Kriz)
for family in "${families[@]}"; do
  read -r insnsSmall stepsSmall < <(measure "$family" "$small")
  read -r insnsLarge stepsLarge < <(measure "$family" "$large")
  python3 - "$family" "$insnsSmall" "$stepsSmall" "$insnsLarge" "$stepsLarge" <<'EOF'
import sys
family, i0, s0, i1, s1 = sys.argv[1], *map(int, sys.argv[2:])
if s1 <= s0:
    print(f"{family}: the scan at the larger limit took no more steps ({s0} and {s1})")
else:
    print(f"{family}: {(i1 - i0) / (s1 - s0):.1f} host instructions per stepped guest instruction"
          f" ({s1 - s0} steps, {i1 - i0} instructions)")
EOF
done
