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
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
readelf=$1 exe=$2 class=$3 byte_order=$4 machine=$5 linkage=$6
# readelf's field names and values are read below: in English, whatever the
# locale.
export LC_ALL=C
field() { awk -F': +' -v key="$1" '$1 ~ "^ *" key "$" { print $2 }' <<<"$header"; }

header=$("$readelf" -h "$exe") || { echo "FAIL $exe is not an ELF file"; exit 1; }
echo "$exe: $(field Class), $(field Data), $(field Machine), $(field Type)"
check "class is $class" test "$(field Class)" = "$class"
check "byte order is $byte_order endian" grep -q "$byte_order endian" <<<"$(field Data)"
check "machine is $machine" test "$(field Machine)" = "$machine"
check "an executable" grep -q '^EXEC\|^DYN' <<<"$(field Type)"

if [[ $linkage == static ]]; then
  program_headers=$("$readelf" -l -d "$exe")
  # shellcheck disable=SC2317 # called through check
  lacks() { ! grep -q "$1" <<<"$program_headers"; }
  check "no program interpreter" lacks INTERP
  check "no shared library needed" lacks NEEDED
fi
harness_end
