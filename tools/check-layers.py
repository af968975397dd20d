#!/usr/bin/env python3
"""Checks that every folder of src/ includes only its own headers and those of the layers below
it: runtime -> (definitions, fxt, watcher, gps, hooks) -> (config, utils) -> platform, and
inside runtime: core drives js and cs, which build on record and shared; cs never sees js.
Prints each include that crosses a layer the wrong way; exits 1 when there is one."""
import pathlib
import re
import sys

LOW = {"platform", "utils", "config"}
ALLOWED = {
    "platform": set(),
    "utils": {"platform"},
    "config": {"utils", "platform"},
    "x86": {"platform"},
    "gps": LOW,
    "hooks": LOW | {"x86", "gps"},
    "fxt": LOW,
    "definitions": LOW,
    "watcher": LOW,
    "runtime/shared": LOW,
    "runtime/record": LOW | {"runtime/shared", "hooks", "x86"},
    "runtime/cs": LOW | {"runtime/record", "runtime/shared", "hooks", "x86"},
    "runtime/ts": LOW,
    "runtime/js": LOW | {"runtime/record", "runtime/shared", "runtime/ts", "definitions", "fxt",
                         "hooks", "x86", "gps"},
    "runtime/core": LOW | {"runtime/js", "runtime/cs", "runtime/record", "runtime/shared",
                           "runtime/ts", "definitions", "fxt", "hooks", "x86", "gps", "watcher"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path: str) -> str:
    parts = path.split("/")
    return "/".join(parts[:2]) if parts[0] == "runtime" else parts[0]


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in {".h", ".cpp"}:
            continue
        own = folder_of(file.relative_to(src).as_posix())
        if own not in ALLOWED:
            continue  # sdk and the deliverables' glue see everything
        for target in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            if "/" not in target:
                continue  # a header next to the file
            other = folder_of(target)
            if other != own and other not in ALLOWED[own]:
                faults.append(f"{file.relative_to(src)}: includes {target} ({own} may not see {other})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
