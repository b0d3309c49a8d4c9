"""Where computeSplit is in a shipped program, and its bytes.

The shipped programs are stripped (and CPack strips the packaged copy
again), so the function is found through the object file the build compiled
src/split_rule.cpp into: the rule's library is never compiled to
link-time-optimisation bitcode (CMakeLists.txt), so the object holds
computeSplit's machine code. The bytes of that symbol must hold no
relocation (computeSplit calls nothing and reads no global), so the linker
copies them unchanged; and they must occur exactly once in the program's
executable sections. The bytes proved are then read from the program itself,
at that one place.

Why this cannot point at the wrong bytes: the proof is about the bytes the
program holds, not the object's; the object only names them. If the linker
had changed them (a relocation, an inlined or merged copy), they would not be
found and the proof stops; if they occurred twice, it stops too, since
which copy runs would not be known. Whether main calls this copy is not part
of the proof: the program's end-to-end tests run it.
"""

from __future__ import annotations

import io
import struct
import tarfile
import zipfile
from typing import Dict, List, Tuple

from elftools.elf.constants import P_FLAGS
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection
import pefile

from machine import ProofError

SYMBOLS = ("_Z12computeSplitiiiii", "__Z12computeSplitiiiii")


class NotFound(ProofError):
    pass


# --- The object file ---


def function_in_object(path: str, machines: Tuple[str, ...]) -> bytes:
    """computeSplit's bytes in an object file (ELF or COFF) for one of the
    machines named (ELF's e_machine, or COFF's as pefile names it)."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:4] == b"\x7fELF":
        machine = ELFFile(io.BytesIO(data))["e_machine"]
    elif len(data) >= 2:
        # pefile's names of the COFF machine types, as instruction sets name
        # theirs.
        machine = pefile.MACHINE_TYPE.get(struct.unpack_from("<H", data)[0], "an unknown COFF machine")
    else:
        machine = "no object"
    if machine not in machines:
        raise NotFound("the object file %s is for %s, not %s" % (path, machine, " or ".join(machines)))
    if data[:4] == b"\x7fELF":
        return function_in_elf_object(data)
    return function_in_coff_object(data)


def function_in_elf_object(data: bytes) -> bytes:
    elf = ELFFile(io.BytesIO(data))
    symbols = elf.get_section_by_name(".symtab")
    if symbols is None:
        raise NotFound("the object file has no symbol table")
    for symbol in symbols.iter_symbols():
        if symbol.name in SYMBOLS and symbol["st_info"]["type"] == "STT_FUNC":
            index = symbol["st_shndx"]
            start, size = symbol["st_value"], symbol["st_size"]
            section = elf.get_section(index)
            for relocations in elf.iter_sections():
                if isinstance(relocations, RelocationSection) and relocations["sh_info"] == index:
                    for relocation in relocations.iter_relocations():
                        if start <= relocation["r_offset"] < start + size:
                            raise NotFound("a relocation at %#x inside computeSplit in the object"
                                           % relocation["r_offset"])
            return section.data()[start:start + size]
    raise NotFound("no computeSplit in the object file")


def function_in_coff_object(data: bytes) -> bytes:
    """A COFF object (MinGW-w64): its symbol table gives the section and the
    offset of computeSplit, and the function runs to the next symbol in that
    section or the section's end (trailing padding included, which the
    linker copies as it is)."""
    (_, section_count, _, symbol_table, symbol_count, optional_size,
     _) = struct.unpack_from("<HHIIIHH", data, 0)
    sections = []
    for number in range(section_count):
        fields = struct.unpack_from("<8sIIIIIIHHI", data, 20 + optional_size + 40 * number)
        sections.append({"raw_size": fields[3], "raw_at": fields[4], "relocations_at": fields[5],
                         "relocation_count": fields[7]})
    strings_at = symbol_table + 18 * symbol_count
    symbols: List[Tuple[str, int, int]] = []
    index = 0
    while index < symbol_count:
        record = data[symbol_table + 18 * index:symbol_table + 18 * (index + 1)]
        raw_name, value, section_number, _, _, aux = struct.unpack("<8sIhHBB", record)
        if raw_name[:4] == b"\0\0\0\0":
            offset = struct.unpack_from("<I", raw_name, 4)[0]
            name = data[strings_at + offset:data.index(b"\0", strings_at + offset)].decode()
        else:
            name = raw_name.rstrip(b"\0").decode()
        symbols.append((name, value, section_number))
        index += 1 + aux
    for name, value, section_number in symbols:
        if name in SYMBOLS and section_number > 0:
            section = sections[section_number - 1]
            later = [v for _, v, n in symbols if n == section_number and v > value]
            end = min(later) if later else section["raw_size"]
            for number in range(section["relocation_count"]):
                offset = struct.unpack_from("<I", data, section["relocations_at"] + 10 * number)[0]
                if value <= offset < end:
                    raise NotFound("a relocation at %#x inside computeSplit in the object" % offset)
            return data[section["raw_at"] + value:section["raw_at"] + end]
    raise NotFound("no computeSplit in the object file")


# --- The program ---


def code_sections(data: bytes) -> List[Tuple[int, int, bytes]]:
    """The executable parts of a program: (file offset, address, bytes)."""
    if data[:4] == b"\x7fELF":
        elf = ELFFile(io.BytesIO(data))
        return [(segment["p_offset"], segment["p_vaddr"],
                 data[segment["p_offset"]:segment["p_offset"] + segment["p_filesz"]])
                for segment in elf.iter_segments()
                if segment["p_type"] == "PT_LOAD" and segment["p_flags"] & P_FLAGS.PF_X]
    image = pefile.PE(data=data, fast_load=True)
    executable = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    return [(section.PointerToRawData, image.OPTIONAL_HEADER.ImageBase + section.VirtualAddress,
             data[section.PointerToRawData:section.PointerToRawData + section.SizeOfRawData])
            for section in image.sections if section.Characteristics & executable]


def locate(program_data: bytes, function_bytes: bytes) -> Tuple[int, int]:
    """The one place of function_bytes in the program's code: (file offset,
    address)."""
    found = []
    for file_offset, address, code in code_sections(program_data):
        at = code.find(function_bytes)
        while at >= 0:
            found.append((file_offset + at, address + at))
            at = code.find(function_bytes, at + 1)
    if len(found) != 1:
        raise NotFound("computeSplit's %d bytes occur %d times in the program's code, not once"
                       % (len(function_bytes), len(found)))
    return found[0]


# --- Packages ---


def programs_in_packages(paths: List[str]) -> Dict[str, bytes]:
    """The program in each package: name -> bytes. A .tar.gz holds
    bin/gorvi, a .zip gorvi.exe, a .deb usr/bin/gorvi in its data.tar.*;
    each exactly once."""
    programs = {}
    for path in paths:
        name = path.rsplit("/", 1)[-1]
        if name.endswith(".tar.gz"):
            with tarfile.open(path) as archive:
                programs[name] = tar_member(archive, name, "/bin/gorvi")
        elif name.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                members = [m for m in archive.namelist() if m.endswith("/gorvi.exe")]
                if len(members) != 1:
                    raise NotFound("%s holds %d programs gorvi.exe, not one" % (name, len(members)))
                programs[name] = archive.read(members[0])
        elif name.endswith(".deb"):
            with open(path, "rb") as file:
                data = deb_member(file.read(), "data.tar")
            with tarfile.open(fileobj=io.BytesIO(data)) as archive:
                programs[name] = tar_member(archive, name, "usr/bin/gorvi")
    return programs


def tar_member(archive: tarfile.TarFile, name: str, ending: str) -> bytes:
    """The one regular file of a tar archive whose name ends so."""
    members = [m for m in archive.getmembers() if m.name.endswith(ending) and m.isfile()]
    if len(members) != 1:
        raise NotFound("%s holds %d programs ...%s, not one" % (name, len(members), ending))
    extracted = archive.extractfile(members[0])
    if extracted is None:
        raise NotFound("%s: %s cannot be read" % (name, members[0].name))
    return extracted.read()


def deb_member(data: bytes, prefix: str) -> bytes:
    """The member of a .deb (an ar archive) whose name starts with prefix."""
    at = 8
    while at < len(data):
        name = data[at:at + 16].decode().strip().rstrip("/")
        size = int(data[at + 48:at + 58].decode().strip())
        if name.startswith(prefix):
            return data[at + 60:at + 60 + size]
        at += 60 + size + size % 2
    raise NotFound("no %s in the .deb" % prefix)
