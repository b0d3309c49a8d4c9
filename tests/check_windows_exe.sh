#!/usr/bin/env bash
# Checks a Windows build of gorvi without running it: the executable's format
# (pei-i386 for 32-bit, pei-x86-64 for 64-bit); its version resource (the
# project's version as FileVersion and ProductVersion, with ProductName and
# FileDescription); its application manifest (resource type 24, id 1: well-
# formed XML that asks for asInvoker and names the supported Windows
# versions); that its PE time stamp is 0, so that builds are reproducible;
# and, when linked statically, that it imports only DLLs that every Windows
# has, so no MinGW runtime DLL has to sit beside it.
#
# Usage: check_windows_exe.sh OBJDUMP WINDRES EXE FORMAT static|dynamic VERSION [PYTHON]
#   PYTHON   a Python 3 for the manifest check (without one it is skipped)
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
objdump=$1 windres=$2 exe=$3 format=$4 linkage=$5 version=$6 python=${7-}
# The tools' messages are read below: in English, whatever the locale.
export LC_ALL=C

headers=$("$objdump" -p "$exe")
echo "$exe: $(grep 'file format' <<<"$headers")"
check "format is $format" grep -q "file format $format\$" <<<"$headers"

resources=$("$windres" -i "$exe" -O rc)
IFS=. read -r major minor patch <<<"$version"
check "binary FILEVERSION $version" grep -q "FILEVERSION $major, $minor, $patch, 0" <<<"$resources"
check "binary PRODUCTVERSION $version" grep -q "PRODUCTVERSION $major, $minor, $patch, 0" <<<"$resources"
for field in "FileVersion\", \"$version\"" "ProductVersion\", \"$version\"" \
    'ProductName", "gorvi"' 'FileDescription", "gorvi: '; do
  check "version string $field" grep -qF "VALUE \"$field" <<<"$resources"
done

# The time stamp read as the number it is, not as a date in the local time
# zone: the COFF header follows the "PE\0\0" signature at the offset that
# the DOS header holds at 0x3c, and its TimeDateStamp is at byte 4 of it.
# Both fields are little-endian.
little_endian_u32() {
  od -An -tu1 -j "$1" -N4 "$exe" | awk '{ print $1 + 256 * ($2 + 256 * ($3 + 256 * $4)) }'
}
time_stamp=$(little_endian_u32 $(($(little_endian_u32 60) + 8)))
echo "PE time stamp: $time_stamp"
check "PE time stamp is 0" test "$time_stamp" = 0

# The manifest as windres prints it, the block after "1 24", read by
# check_manifest.py.
manifest_block=$(sed -n '/^1 24 /,/^END$/p' <<<"$resources")
case_begin "manifest (resource 24, id 1) is well-formed, asInvoker, Vista to 11"
if [[ -z $python ]]; then
  skip "the manifest check needs Python 3 (Debian: python3)"
else
  "$python" -B "$(dirname "${BASH_SOURCE[0]}")/check_manifest.py" <<<"$manifest_block" || fail "does not hold"
  case_end
fi

if [[ $linkage == static ]]; then
  imports=$(awk '/DLL Name:/ { print $3 }' <<<"$headers" | sort -u)
  echo "imports: $(paste -sd ' ' - <<<"$imports")"
  unexpected=$(grep -v -i -x -e KERNEL32.dll -e msvcrt.dll -e 'api-ms-win-.*\.dll' <<<"$imports")
  check "imports only DLLs that are part of Windows, not: $unexpected" test -z "$unexpected"
fi
harness_end
