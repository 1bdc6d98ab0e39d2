#!/usr/bin/env bash
# Sets up, builds and runs every test: the optimised build (with assertions),
# the AddressSanitizer + UndefinedBehaviorSanitizer build, a short run of
# every fuzz target, and the Windows cross-builds (x64, then x86) with their
# tests under Wine. Any failure, sanitizer report or fuzz finding fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
werror=-DPURGIX_WERROR=ON

step() { printf '\n=== %s (%s) ===\n' "$*" "$(date +%T)"; }

for preset in release asan; do
  step "configure $preset"
  cmake --preset "$preset" $werror >/dev/null
  step "build $preset"
  cmake --build --preset "$preset" -j "$jobs"
  step "test $preset"
  ctest --preset "$preset" -j "$jobs"
done

step "fuzz"
cmake --preset fuzz $werror >/dev/null
cmake --build --preset fuzz -j "$jobs"
if [ -n "$(find build/fuzz -maxdepth 2 -name '*_fuzz' -type f -perm -u+x 2>/dev/null)" ]; then
  ctest --preset fuzz -j "$jobs"
else
  echo "no fuzz targets yet"
fi

# Windows: x64 first (the x86 tree's Win32 program carries its boot image,
# and the Wine runs compare with the Linux release build above).
for preset in mingw-x64 mingw-x86; do
  step "configure $preset"
  cmake --preset "$preset" $werror >/dev/null
  step "build $preset"
  cmake --build --preset "$preset" -j "$jobs"
  step "test $preset (Wine)"
  ctest --preset "$preset" -j "$jobs"
done
step "done"
