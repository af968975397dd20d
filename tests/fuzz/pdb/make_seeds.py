#!/usr/bin/env python3
"""Writes the PDB target's seeds: small MSF 7.0 files with a debug information stream, global
and module symbol records and section headers (valid), and one whose modules all name the same
stream (what the reader's budget refuses). Run from anywhere; writes into corpus/ beside it."""
import pathlib
import struct

MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1a\x44\x53\0\0\0"
BLOCK = 512


def record(kind, body):
    return struct.pack("<HH", len(body) + 2, kind) + body


def public(name, section, offset):
    return record(0x110E, struct.pack("<IIH", 0, offset, section) + name + b"\0")


def data(name, section, offset):
    return record(0x110D, struct.pack("<IIH", 0, offset, section) + name + b"\0")


def procedure(name, section, offset):
    return record(0x1110, b"\0" * 28 + struct.pack("<IHB", offset, section, 0) + name + b"\0")


def module(stream, size, name):
    fixed = bytearray(64)
    struct.pack_into("<HI", fixed, 34, stream, size)
    out = bytes(fixed) + name + b"\0" + name + b".obj\0"
    return out + b"\0" * (-len(out) % 4)


def dbi(records_stream, modules, sections_stream):
    module_info = b"".join(modules)
    debug_header = struct.pack("<11H", *[0xFFFF] * 5, sections_stream, *[0xFFFF] * 5)
    header = bytearray(64)
    struct.pack_into("<iiI", header, 0, -1, 19990903, 1)
    struct.pack_into("<H", header, 20, records_stream)
    struct.pack_into("<i", header, 24, len(module_info))
    struct.pack_into("<i", header, 48, len(debug_header))
    return bytes(header) + module_info + debug_header


def msf(streams):
    """streams: list of bytes (None for a nil stream); laid out after the superblock, the block
    map and the directory."""
    blocks = [b""]  # 0: the superblock, filled last
    lists = []
    for stream in streams:
        ids = []
        if stream:
            for at in range(0, len(stream), BLOCK):
                ids.append(len(blocks))
                blocks.append(stream[at:at + BLOCK])
        lists.append(ids)
    directory = struct.pack("<I", len(streams))
    directory += b"".join(struct.pack("<I", 0xFFFFFFFF if s is None else len(s)) for s in streams)
    directory += b"".join(struct.pack("<I", b) for ids in lists for b in ids)
    directory_ids = []
    for at in range(0, len(directory), BLOCK):
        directory_ids.append(len(blocks))
        blocks.append(directory[at:at + BLOCK])
    block_map = len(blocks)
    blocks.append(b"".join(struct.pack("<I", b) for b in directory_ids))
    blocks[0] = MAGIC + struct.pack("<IIIIII", BLOCK, 1, len(blocks) + 1, len(directory), 0, block_map)
    return b"".join(b.ljust(BLOCK, b"\0") for b in blocks)


def sections(*addresses):
    out = b""
    for address in addresses:
        header = bytearray(40)
        struct.pack_into("<I", header, 12, address)
        out += header
    return out


def main():
    corpus = pathlib.Path(__file__).resolve().parent / "corpus"
    corpus.mkdir(exist_ok=True)

    globals_ = public(b"CTheScripts::Process", 1, 0x10) + data(b"ScriptParams", 2, 0x20)
    module_records = procedure(b"CRunningScript::ProcessOneCommand", 1, 0x40)
    module_stream = b"\4\0\0\0" + module_records
    valid = msf([None, b"", b"",
                 dbi(4, [module(5, len(module_stream), b"game")], 6),
                 globals_, module_stream, sections(0x1000, 0x5000)])
    (corpus / "valid.pdb").write_bytes(valid)

    # Many modules naming one stream of many records.
    shared = b"\4\0\0\0" + public(b"x", 1, 0) * 200
    many = msf([None, b"", b"",
                dbi(0xFFFF, [module(4, len(shared), b"m")] * 64, 5),
                shared, sections(0x1000)])
    (corpus / "shared_stream.pdb").write_bytes(many)


if __name__ == "__main__":
    main()
