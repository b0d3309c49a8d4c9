#!/usr/bin/env bash
# Checks that the packages are reproducible: clones HEAD into a new folder
# elsewhere (its path has a space in it, and it is on another kind of file
# system: a tmpfs or a disk, whichever the first build was not on) and
# builds the release packages there again, later, with another umask, time
# zone and locale than this shell's, and nothing else set by hand; then
# compares every file of the second build/packages with the first, byte for
# byte. Run it after the target workflows of a clean checkout (as .ci/run
# does): the first build is this checkout's build/packages.
#
# Usage: tests/reproducible.sh [PRESET...]
#   PRESET   the package presets to rebuild, any of those .ci/targets names
#            (default: each one); with release, the source archive is made
#            again too, as the package workflow makes it beside release
set -euo pipefail
cd "$(dirname "$0")/.."
first=$PWD/build/packages
presets=("$@")
if ((${#presets[@]} == 0)); then
  mapfile -t presets < <(awk '!/^#/ && NF && $2 != "-" { print $2 }' .ci/targets)
fi
[[ -f $first/SHA256SUMS ]] || { echo "no packages in $first: run the target workflows first"; exit 1; }

# Another umask than the first build's, which the mode of the package folder
# it made tells (CI makes it with 077), and a time zone and locale that are
# neither UTC nor CI's.
if [[ $(stat -c %a "$first") == 700 ]]; then
  second_umask=0022
else
  second_umask=0077
fi
# And another kind of file system: a tmpfs where the first build was on
# disk, a disk where it was on a tmpfs (what a file system reports of its
# folders must not reach the packages).
first_kind=$(stat -f -c %T "$first")
if [[ $first_kind == tmpfs ]]; then
  places=(/var/tmp "$HOME" "$PWD/..")
else
  places=(/tmp /dev/shm "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}")
fi
second=
for place in "${places[@]}"; do
  kind=$(stat -f -c %T "$place" 2>/dev/null) || continue
  if [[ -w $place && $kind != "$first_kind" && ($first_kind == tmpfs || $kind == tmpfs) ]]; then
    second=$(mktemp -d "$place/gorvi-second-build-XXXXXX")
    break
  fi
done
[[ -n $second ]] || { echo "no file system of another kind than $first_kind for the second build in: ${places[*]}"; exit 1; }
trap 'rm -rf "$second"' EXIT
git clone -q --no-hardlinks "$PWD" "$second/another folder/gorvi"
cd "$second/another folder/gorvi"
echo "first build on $first_kind; second build in $PWD, on $(stat -f -c %T .): umask $second_umask," \
  "TZ=Asia/Kathmandu, LC_ALL=C"
(
  umask "$second_umask"
  export TZ=Asia/Kathmandu LC_ALL=C
  unset SOURCE_DATE_EPOCH
  for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
    cpack --preset "$preset" >/dev/null
  done
  if [[ " ${presets[*]} " == *" release "* ]]; then
    cmake --build --preset source-package >/dev/null
  fi
)
again=$PWD/build/packages

differ=0
shopt -s nullglob
for path in "$again"/*; do
  name=$(basename "$path")
  # SHA256SUMS sums what each build holds, which for a subset of the
  # presets is less than the first build's; the packages it names are
  # compared themselves.
  [[ -f $path && $name != SHA256SUMS ]] || continue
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
