#!/usr/bin/env bash
# Checks a Linux build of gorvi without running it: that it is an ELF
# executable of the target's own architecture (class, byte order, machine),
# and, when linked statically, that it needs no program interpreter and no
# shared library.
#
# Usage: check_linux_exe.sh READELF EXE CLASS BYTE_ORDER MACHINE static|dynamic
#   CLASS       ELF32 or ELF64
#   BYTE_ORDER  little or big
#   MACHINE     the "Machine:" of readelf -h (AArch64, Intel 80386, ...)
set -uo pipefail
readelf=$1 exe=$2 class=$3 byte_order=$4 machine=$5 linkage=$6
passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}
field() { awk -F': +' -v key="$1" '$1 ~ "^ *" key "$" { print $2 }' <<<"$header"; }

header=$("$readelf" -h "$exe") || { echo "FAIL $exe is not an ELF file"; exit 1; }
echo "$exe: $(field Class), $(field Data), $(field Machine), $(field Type)"
check "class is $class" test "$(field Class)" = "$class"
check "byte order is $byte_order endian" grep -q "$byte_order endian" <<<"$(field Data)"
check "machine is $machine" test "$(field Machine)" = "$machine"
check "an executable" grep -q '^EXEC\|^DYN' <<<"$(field Type)"

if [[ $linkage == static ]]; then
  program_headers=$("$readelf" -l -d "$exe")
  lacks() { ! grep -q "$1" <<<"$program_headers"; }
  check "no program interpreter" lacks INTERP
  check "no shared library needed" lacks NEEDED
fi
echo "$passed passed, $failed failed"
((failed == 0))
