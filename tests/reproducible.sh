#!/usr/bin/env bash
# Checks that the packages are reproducible: clones HEAD into a new folder
# elsewhere and builds the release packages there again, later, with another
# umask, time zone and locale, and nothing else set by hand; then compares
# every file of the second build/packages with the first, byte for byte.
# Run it after the package workflows of a clean checkout (as .ci/run does):
# the first build is this checkout's build/packages.
#
# Usage: tests/reproducible.sh [PRESET...]
#   PRESET   the package presets to rebuild (default: every one that .ci/run
#            makes); the source archive is always made again
set -euo pipefail
cd "$(dirname "$0")/.."
first=$PWD/build/packages
presets=("$@")
((${#presets[@]})) || presets=(release linux-x86 linux-arm64 windows-x86 windows-x64)
[[ -f $first/SHA256SUMS ]] || { echo "no packages in $first: run the package workflows first"; exit 1; }

second=$(mktemp -d /tmp/gorvi-second-build-XXXXXX)
trap 'rm -rf "$second"' EXIT
git clone -q --no-hardlinks "$PWD" "$second/elsewhere/gorvi"
cd "$second/elsewhere/gorvi"
echo "second build in $PWD: umask 0077, TZ=Asia/Kathmandu, LC_ALL=C.UTF-8"
(
  umask 0077
  export TZ=Asia/Kathmandu LC_ALL=C.UTF-8
  unset SOURCE_DATE_EPOCH
  for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
    cpack --preset "$preset" >/dev/null
  done
  cmake --build --preset source-package >/dev/null
)
again=$PWD/build/packages

differ=0
shopt -s nullglob
for path in "$again"/*; do
  [[ -f $path ]] || continue
  name=$(basename "$path")
  if [[ ! -f $first/$name ]]; then
    echo "DIFFERS $name: only in the second build"
    differ=1
  elif cmp -s "$path" "$first/$name"; then
    echo "same    $name ($(stat -c %s "$path") bytes)"
  else
    echo "DIFFERS $name: $(cmp "$path" "$first/$name" | head -n 1)"
    differ=1
  fi
done
((differ == 0)) && echo "every package is the same, byte for byte"
((differ == 0))
