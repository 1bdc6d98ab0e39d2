#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh
# Debian 12 machine. The only place in the project that names packages.
# Idempotent: packages already present are skipped, and apt is not touched
# at all when nothing is missing.
set -euo pipefail

packages=(
  # build
  g++ gcc cmake ninja-build pkg-config ccache
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets (libFuzzer comes with clang's runtime)
  clang libclang-rt-dev
  # registry hives and their independent readers
  libhivex-dev libhivex-bin
  # second instruction decoders, used only as test oracles
  libcapstone-dev libzydis-dev
  # second CPU emulator, a test oracle for 32-bit code the host kernel cannot run
  # and for instructions the host lacks (3DNow!)
  libunicorn-dev
  # cross compilers: the Windows builds, and the Windows programs the
  # disassembler tests decode; windres and objdump for the Windows images
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  # running the Windows builds (and the machine's virtual-memory probe, a
  # Windows behaviour oracle): Wine with 32-bit support, a virtual X server;
  # Wine's 32-bit and 64-bit PE DLLs also give the export lists of the
  # emulated DLLs
  wine wine64 wine32:i386 xvfb
  # archive oracles
  python3 tar
  # independent RAR reader (lsar, unar), a test oracle
  unar
  # stop signals delivered at chosen system calls of a run (its tests)
  strace
)

# wine32 is an i386 package: the architecture must be known to dpkg first.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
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
