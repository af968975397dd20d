#!/usr/bin/env python3
"""Checks the instruction-length decoder against objdump over the whole code section of real
binaries: the i386 C library and, when it has been built, our own win32 library.

    check_decoder.py [--emulator PROGRAM] DECODE_LENGTHS WIN32_LIBRARY

Every instruction objdump lists is decoded by decode_lengths at the same address, and the two
lengths must agree. Skipped, because they are not decoded code:
- an instruction objdump prints as "(bad)" or ".byte" (bytes it gave up on or cut at a symbol),
  and the one just before it (its length there is only the distance to those bytes);
- everything under the symbols of the data sections the PE linker merges into .text (exception
  tables and constructor lists): decoded as code they run across the symbols that split them. A binary or objdump that is missing is skipped with a line saying so;
when nothing could be checked the exit status is 77 (ctest's skip)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

SKIP = 77
LINE = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
LABEL = re.compile(r"^[0-9a-f]+ <(.*)>:$")
DATA_SYMBOLS = re.compile(r"^(\.gcc_except_table|\.ctors|\.dtors|__CTOR_LIST__|__DTOR_LIST__)")


def text_section(objdump, binary):
    """(file offset, vma, size) of .text, from the section headers."""
    out = subprocess.run([objdump, "-h", binary], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[1] == ".text":
            return int(fields[5], 16), int(fields[3], 16), int(fields[2], 16)
    raise RuntimeError(f"{binary} has no .text section")


def instructions(objdump, binary):
    """(address, length) of each instruction objdump decoded, bad ones and their predecessor left
    out, and the count skipped."""
    out = subprocess.run([objdump, "-d", "-z", "--no-show-raw-insn", "-j", ".text", binary],
                         check=True, capture_output=True, text=True).stdout
    listed = []
    in_data = False
    for line in out.splitlines():
        label = LABEL.match(line)
        if label:
            in_data = DATA_SYMBOLS.match(label.group(1)) is not None
            continue
        match = LINE.match(line)
        if match:
            text = match.group(2)
            listed.append((int(match.group(1), 16), in_data or "(bad)" in text or text.startswith(".byte")))
    checked, skipped = [], 0
    for (address, bad), (following, next_bad) in zip(listed, listed[1:]):
        if bad or next_bad:
            skipped += 1
            continue
        checked.append((address, following - address))
    return checked, skipped


def check(helper, objdump, binary):
    if shutil.which(objdump) is None:
        print(f"skipped {binary}: {objdump} is not installed")
        return None
    if not os.path.isfile(binary):
        print(f"skipped {binary}: not there (not built yet?)")
        return None
    started = time.monotonic()
    offset, vma, size = text_section(objdump, binary)
    listed, skipped = instructions(objdump, binary)
    feed = f"{offset:x} {vma:x} {size:x}\n" + "".join(f"{a:x} {n}\n" for a, n in listed)
    result = subprocess.run(helper + [binary], input=feed, capture_output=True, text=True)
    print(result.stdout, end="")
    print(result.stderr, end="", file=sys.stderr)
    print(f"{binary}: {len(listed)} instructions compared, {skipped} skipped as data or next to it, "
          f"{time.monotonic() - started:.1f} s")
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("helper")
    parser.add_argument("win32_library")
    args = parser.parse_args()
    helper = ([args.emulator] if args.emulator else []) + [args.helper]
    results = [
        check(helper, "objdump", "/usr/lib/i386-linux-gnu/libc.so.6"),
        check(helper, "i686-w64-mingw32-objdump", args.win32_library),
    ]
    ran = [r for r in results if r is not None]
    if not ran:
        return SKIP
    return 0 if all(ran) else 1


if __name__ == "__main__":
    sys.exit(main())
