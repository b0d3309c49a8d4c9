#!/usr/bin/env python3
"""Checks the application manifest of a Windows build, as windres prints
the resource (`windres -i EXE -O rc`, the block from "1 24" to "END"),
read on standard input: well-formed XML that asks for asInvoker and names
Windows Vista to 11 as supported. Exit status 0 when it does, 1 when not.

windres prints the manifest as quoted lines, with "" for a quote and C
escapes; they are read back into the XML text first.
"""

from __future__ import annotations

import ast
import sys
import xml.dom.minidom
from typing import List, Set

SUPPORTED = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


def manifest_text(block: str) -> str:
    """The XML of a windres block: its lines but the first two (the
    resource's header and BEGIN) and the last (END), each a C string."""
    lines = [line.strip() for line in block.splitlines()[2:-1]]
    return "".join(ast.literal_eval(line.replace('""', '\\"')) for line in lines)


def main() -> int:
    document = xml.dom.minidom.parseString(manifest_text(sys.stdin.read()).encode())
    levels: List[str] = [element.getAttribute("level")
                         for element in document.getElementsByTagName("requestedExecutionLevel")]
    systems: Set[str] = {element.getAttribute("Id") for element in document.getElementsByTagName("supportedOS")}
    print("manifest: execution level %s, %d supported Windows versions" % (levels, len(systems)))
    return 0 if levels == ["asInvoker"] and systems == SUPPORTED else 1


if __name__ == "__main__":
    sys.exit(main())
