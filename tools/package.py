#!/usr/bin/python3
"""Zips the release package for players: dist/kivo-vesk-<version>-win32.zip.

    package.py [--bin DIR] [--out DIR]     (defaults: build/win32/bin, dist)

The version is the top-level CMakeLists.txt's project(... VERSION ...), read here and nowhere
typed again. The zip unpacks straight into a game's folder: the runtime beside the game's
executable, the KIVO folder with the companion plug-ins, an empty KIVO_TEXT and one example
script, and README.txt for players (CR LF, as Windows editors expect).

It carries no command definitions: the runtime downloads the ones of the game it finds itself
in at start-up and updates them when outdated, whereas a copy in the zip would be the standalone
host's, useless in a game, and unzipping it over an installed runtime would put back an older
file over a newer download.

Same inputs, same bytes: the entries come in a fixed order with a fixed time stamp and fixed
permissions. The zip is written beside its final name and renamed, so an interrupted run never
leaves a half-written package under that name.
"""
from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import re
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
PLAYER_README = ROOT / "tools" / "package-readme.txt"
# The notices of what the binaries carry: ours for the libraries the build takes from the system,
# then the licences fetched with the engine and the compiler (each named by what precedes it).
NOTICES = ROOT / "tools" / "package-notices.txt"
FETCHED_NOTICES = [
    ("QuickJS 2021-03-27 - the JavaScript engine", ROOT / ".deps" / "quickjs" / "LICENSE"),
    ("TypeScript - the compiler that transpiles .ts scripts", ROOT / ".deps" / "typescript" / "LICENSE.txt"),
    ("Third-party notices of TypeScript", ROOT / ".deps" / "typescript" / "ThirdPartyNoticeText.txt"),
]
EXAMPLE = ROOT / "examples" / "KIVO" / "01-hello.js"
PLUGINS = ("Tessel.kivo", "Parvin.kivo", "Zodran.kivo")
# The earliest time a zip entry can carry; any fixed value would do.
STAMP = (1980, 1, 1, 0, 0, 0)


def project_version(root: pathlib.Path = ROOT) -> str:
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"\bproject\s*\(\s*kivo_vesk\b[^)]*?\bVERSION\s+([0-9]+(?:\.[0-9]+)*)", text)
    if not found:
        raise SystemExit("package: no project(kivo_vesk VERSION ...) in CMakeLists.txt")
    return found.group(1)


def package_name(version: str) -> str:
    return f"kivo-vesk-{version}-win32.zip"


def player_readme(version: str) -> bytes:
    text = PLAYER_README.read_text(encoding="utf-8").replace("{version}", version)
    lines = text.replace("\r\n", "\n").split("\n")
    return "\r\n".join(lines).encode("ascii")


def crlf(text: str) -> str:
    return "\r\n".join(text.replace("\r\n", "\n").split("\n"))


def notices() -> bytes:
    parts = [NOTICES.read_text(encoding="utf-8")]
    for title, path in FETCHED_NOTICES:
        parts.append(f"{'=' * 78}\n{title}\n\n{path.read_text(encoding='utf-8-sig').strip()}\n\n")
    return crlf("".join(parts)).encode("utf-8")


def entries(bin_dir: pathlib.Path, version: str) -> list[tuple[str, bytes | None]]:
    """Archive name and content of every entry, in archive order; None marks a folder."""
    return [
        ("README.txt", player_readme(version)),
        ("THIRD-PARTY-NOTICES.txt", notices()),
        ("kivo_vesk.asi", (bin_dir / "kivo_vesk.asi").read_bytes()),
        ("KIVO/", None),
        ("KIVO/" + EXAMPLE.name, EXAMPLE.read_bytes()),
        ("KIVO/KIVO_PLUGINS/", None),
        *((f"KIVO/KIVO_PLUGINS/{name}", (bin_dir / name).read_bytes()) for name in PLUGINS),
        ("KIVO/KIVO_TEXT/", None),
    ]


def write_zip(path: pathlib.Path, items: list[tuple[str, bytes | None]]) -> None:
    partial = path.with_name(path.name + ".partial")
    with zipfile.ZipFile(partial, "w") as archive:
        for name, content in items:
            info = zipfile.ZipInfo(name, date_time=STAMP)
            info.create_system = 3  # Unix, so that the permissions below are read
            if content is None:
                info.external_attr = (0o040755 << 16) | 0x10  # a folder, also for Windows
                archive.writestr(info, b"")
            else:
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, content, compresslevel=9)
    os.replace(partial, path)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", type=pathlib.Path, default=ROOT / "build" / "win32" / "bin",
                        help="the win32 build's bin folder")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "dist")
    args = parser.parse_args(argv)
    version = project_version()
    missing = [name for name in ("kivo_vesk.asi", *PLUGINS) if not (args.bin / name).is_file()]
    missing += [str(path) for _, path in FETCHED_NOTICES if not path.is_file()]
    if missing:
        print(f"package: not built in {args.bin}: {', '.join(missing)}", file=sys.stderr)
        return 1
    items = entries(args.bin, version)
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / package_name(version)
    write_zip(path, items)
    data = path.read_bytes()
    print(f"{path}: {len(items)} entries, {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
