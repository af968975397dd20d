#!/usr/bin/env python3
"""Checks that every folder of src/ includes only its own headers and those of the folders
src/layers.json allows it (the table the build's link check reads too): runtime -> (definitions,
fxt, watcher, gps, hooks) -> (config, utils) -> platform, and inside runtime: core drives js and
cs, which build on record and shared; cs never sees js.
Prints each include that crosses a layer the wrong way; exits 1 when there is one."""
import json
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path: str) -> str:
    parts = path.split("/")
    return "/".join(parts[:2]) if parts[0] == "runtime" else parts[0]


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    table = json.loads((src / "layers.json").read_text(encoding="utf-8"))
    allowed = {folder: set(uses) for folder, uses in table["layers"].items()}
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in {".h", ".cpp"}:
            continue
        relative = file.relative_to(src).as_posix()
        if "/" not in relative:
            continue  # the build's own files
        own = folder_of(relative)
        if own in table["open"]:
            continue  # the SDK sees everything
        if own not in allowed:
            faults.append(f"{relative}: its folder {own} is in no layer of layers.json")
            continue
        for target in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            if "/" not in target:
                continue  # a header next to the file
            other = folder_of(target)
            if other != own and other not in allowed[own]:
                faults.append(f"{file.relative_to(src)}: includes {target} ({own} may not see {other})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
