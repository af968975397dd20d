#!/usr/bin/env bash
# Installs every Debian package the build and tests need. Safe to run twice: when all
# packages are present it only runs dpkg-query and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  qemu-user qemu-user-static
  libfmt-dev nlohmann-json3-dev
  googletest libbenchmark-dev
  libcurl4-openssl-dev libcurl4-openssl-dev:i386 libssl-dev:i386 zlib1g-dev:i386
  python3-pytest
  ccache
  # the PDB fixture: a 32-bit Windows program with CodeView debug information and its PDB
  clang-16 lld-16
  # the fuzz targets: libFuzzer and the sanitizers' run-time for clang-16
  libclang-rt-16-dev
  # the Windows stage: an emulated 32-bit machine running Wine
  qemu-system-x86 debootstrap e2fsprogs rsync
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null || true)
  grep -qx installed <<<"$status" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: root is needed to install packages" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# no recommends: qemu-user would pull in binfmt registration, which the tests must not rely on
apt-get install -y -qq --no-install-recommends "${missing[@]}"
