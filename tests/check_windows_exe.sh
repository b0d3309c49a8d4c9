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
# Usage: check_windows_exe.sh OBJDUMP WINDRES EXE FORMAT static|dynamic VERSION
set -uo pipefail
objdump=$1 windres=$2 exe=$3 format=$4 linkage=$5 version=$6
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

check "PE time stamp is 0" grep -q $'^Time/Date\t*Thu Jan  1 00:00:00 1970$' <<<"$headers"

# The manifest as windres prints it: quoted lines in a block after "1 24",
# with "" for a quote and C escapes. Python reads them back and parses the XML.
manifest_block=$(sed -n '/^1 24 /,/^END$/p' <<<"$resources")
check_manifest() {
  /usr/bin/env python3 -c '
import ast, sys, xml.dom.minidom
lines = [line.strip() for line in sys.stdin.read().splitlines()[2:-1]]
text = "".join(ast.literal_eval(line.replace("\"\"", "\\\"")) for line in lines)
document = xml.dom.minidom.parseString(text.encode())
levels = [element.getAttribute("level")
          for element in document.getElementsByTagName("requestedExecutionLevel")]
systems = {element.getAttribute("Id") for element in document.getElementsByTagName("supportedOS")}
wanted = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}
print("manifest: execution level %s, %d supported Windows versions" % (levels, len(systems)))
sys.exit(0 if levels == ["asInvoker"] and systems == wanted else 1)
' <<<"$manifest_block"
}
check "manifest (resource 24, id 1) is well-formed, asInvoker, Vista to 11" check_manifest

if [[ $linkage == static ]]; then
  imports=$(awk '/DLL Name:/ { print $3 }' <<<"$headers" | sort -u)
  echo "imports: $(paste -sd ' ' - <<<"$imports")"
  unexpected=$(grep -v -i -x -e KERNEL32.dll -e msvcrt.dll -e 'api-ms-win-.*\.dll' <<<"$imports")
  check "imports only DLLs that are part of Windows, not: $unexpected" test -z "$unexpected"
fi
echo "$passed passed, $failed failed"
((failed == 0))
