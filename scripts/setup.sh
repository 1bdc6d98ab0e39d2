#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a fresh Debian 12
# machine. The only place in the project that names packages. Idempotent:
# packages already present are skipped, and apt is not touched at all when
# nothing is missing.
#
#   scripts/setup.sh                  everything: the build, every test and its
#                                     oracles, the cross-builds, the demo
#   scripts/setup.sh --demo           what scripts/demo.sh needs over clean
#                                     files: the build tree and the demo's hive
#                                     reader (no Wine, no cross compilers)
#   scripts/setup.sh --demo-families  that and the mingw-w64 compilers that
#                                     build the goat programs a family demo
#                                     infects
set -euo pipefail

# The build tree: the compilers and build tools, and the libraries its
# configure step requires (the tests' and benchmarks' libraries, the second
# decoders and the second CPU emulator, which only tests link); Python runs
# the table generators; the hive tools read the demo's hive.
build=(
  # build
  g++ gcc cmake ninja-build pkg-config ccache python3
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # registry hives and their independent readers
  libhivex-dev libhivex-bin
  # second instruction decoders, used only as test oracles
  libcapstone-dev libzydis-dev
  # second CPU emulator, a test oracle for 32-bit code the host kernel cannot run
  # and for instructions the host lacks (3DNow!)
  libunicorn-dev
)
cross=(
  # cross compilers: the Windows builds, the Windows programs the tests run
  # and decode, the families' goat programs; windres and objdump for the
  # Windows images
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
)
oracles=(
  # fuzz targets (libFuzzer comes with clang's runtime)
  clang libclang-rt-dev
  # running the Windows builds, and Windows behaviour oracles: Wine with
  # 32-bit support, a virtual X server; Wine's 32-bit and 64-bit PE DLLs
  # are also what the export facts of the emulated DLLs
  # (core/removers/generic/api/gen/export_facts.txt) were read from, which a
  # test compares with the installed ones
  wine wine64 wine32:i386 xvfb
  # archive oracles
  tar
  # independent RAR reader (lsar, unar), a test oracle
  unar
  # fault injection: the crash and stop-signal tests kill or signal a run
  # at chosen system calls
  strace
)

case "${1:-}" in
  "") packages=("${build[@]}" "${cross[@]}" "${oracles[@]}") ;;
  --demo) packages=("${build[@]}") ;;
  --demo-families) packages=("${build[@]}" "${cross[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [--demo | --demo-families]" >&2
    exit 2
    ;;
esac

# wine32 is an i386 package: the architecture must be known to dpkg first.
if [[ " ${packages[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" != 0 ]; then sudo dpkg --add-architecture i386; else dpkg --add-architecture i386; fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
