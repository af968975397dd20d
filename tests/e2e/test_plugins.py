"""Native plug-ins in the standalone host: loading from KIVO/KIVO_PLUGINS, and the command
interface as a plug-in uses it (a test plug-in that reports what reached it), then the companion
plug-ins as modders use them."""
import os
import struct

import pytest

from harness import Outcome, Scenario
from test_scripts import UNTIL_DONE, created, disposed, errors, frames, scripts

WINDOWS = os.environ.get("KIVO_WINDOWS") == "1"


def elf64_library() -> bytes:
    """The start of a 64-bit x86 shared object: enough for a 32-bit loader to tell its class."""
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    header = ident + struct.pack("<HHIQQQIHHHHHH", 3, 0x3E, 1, 0, 64, 0, 0, 64, 56, 0, 64, 0, 0)
    return header + bytes(256 - len(header))


def pe32_plus_library() -> bytes:
    """A 64-bit Windows DLL's headers (no sections): what a 32-bit process cannot load."""
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664, 0, 0, 0, 0, 0xF0, 0x2022)
    optional = bytearray(0xF0)
    struct.pack_into("<H", optional, 0, 0x20B)                  # PE32+
    struct.pack_into("<Q", optional, 24, 0x180000000)           # image base
    struct.pack_into("<II", optional, 32, 0x1000, 0x200)        # section and file alignment
    struct.pack_into("<HH", optional, 48, 6, 0)                 # subsystem version
    struct.pack_into("<II", optional, 56, 0x1000, 0x200)        # image and headers size
    struct.pack_into("<HH", optional, 68, 2, 0x140)             # subsystem, DLL characteristics
    struct.pack_into("<I", optional, 108, 16)                   # data directories
    image = bytes(dos) + b"PE\0\0" + coff + bytes(optional)
    return image + bytes(0x200 - len(image))


def wide_library(game):
    folder = game / "KIVO" / "KIVO_PLUGINS"
    (folder / "Wide.kivo").write_bytes(pe32_plus_library() if WINDOWS else elf64_library())


def plugin_folder_extras(game):
    """A 64-bit library, a broken file, a backup and a plug-in in a sub-folder beside Probe."""
    folder = game / "KIVO" / "KIVO_PLUGINS"
    probe = (folder / "Probe.kivo").read_bytes()
    (folder / "Probe.kivo.bak").write_bytes(probe)
    (folder / "old").mkdir()
    (folder / "old" / "Probe.kivo").write_bytes(probe)
    (folder / "Broken.kivo").write_bytes(b"this is not a library\n" * 20)


PROBE = """
log(native("IMGUI_IMAGE_BUTTON", "btn", 3, 1.5, 2.5));
log(ImGui.ButtonImage("generated", -1, 0.25, 4));
log(native("IMGUI_COLOR_PICKER", "picker"));
log(native("IMGUI_INPUT_TEXT", "name"));
native("IMGUI_TEXT", "hello");
native("IMGUI_BULLET");
import data from "./x.probe";
log(data);
showTextBox("hi there");
try { native("IMGUI_SLIDER_FLOAT", "s", 1, 2, 3); } catch (e) { log(e.message); }
native("IMGUI_END");
log("not reached");
"""


def check_probe(o: Outcome):
    m = o.log_messages()
    probe = [x for x in m if "probe" in x]
    # loading, in the order of set-up: every registration before the runtime API
    folder = [x for x in m if x.startswith("[INFO] Loading plugins from ")]
    assert len(folder) == 1 and folder[0].replace("\\", "/").endswith("/game/KIVO/KIVO_PLUGINS"), folder
    order = ["[INFO] SDK version 7", folder[0],
             "[INFO] probe: loaded",
             "[INFO] Registering unsafe command IMGUI_GET_DISPLAY_SIZE with required permission probe",
             "[WARN] Plugin attempted to register an unknown command NOT_IN_ANY_DEFINITIONS. Check your unknown_x86.json file.",
             '[INFO] Registering a custom loader for glob "*.probe"',
             "[ERROR] GetSymbolAddress failed: No locator is available",
             "[INFO] probe: symbol 0",
             "[INFO] Loaded plugin Probe.kivo",
             "[INFO] API version 0.236"]
    at = [m.index(line) for line in order]
    assert at == sorted(at), probe
    assert m.count("[INFO] Found plugin Probe.kivo") == 1, "neither the backup nor the sub-folder's copy"
    assert "[INFO] Found plugin Broken.kivo" in m
    assert "[WARN] Skipping plugin Broken.kivo: invalid platform" in m
    assert "[WARN] Skipping plugin Wide.kivo: invalid platform" in m
    refused = [x for x in m if x.startswith("[ERROR] Can't load plugin Refuser.kivo: ")]
    assert len(refused) == 1 and ("LoadLibraryExW failed" if o.windows else "dlopen failed") in refused[0], m
    assert [x for x in m if x.startswith("[ERROR] RegisterLoader failed: ")], "an invalid glob"
    # the calls
    expected = [
        "[INFO] probe: image button btn 3 1.5 2.5 end",
        '[INFO] ["probe"] true',
        "[INFO] probe: image button generated -1 0.25 4 end",
        '[INFO] ["probe"] false',
        "[INFO] probe: color picker pick",
        '[INFO] ["probe"] { "red": 1, "green": -2, "blue": 300000, "alpha": 2147483647 }',
        '[INFO] ["probe"] "name typed"',
        "[INFO] probe: text hello",
        "[INFO] Registering command IMGUI_BULLET",
        "[INFO] probe: bullet",
        '[INFO] ["probe"] { "file": "x.probe", "lines": [ 1, 2 ] }',
        "[INFO] probe: text box hi there",
        '[INFO] ["probe"] "Error in command IMGUI_SLIDER_FLOAT"',
        disposed("probe"),
    ]
    at = [m.index(line) for line in expected]
    assert at == sorted(at), probe
    assert '[INFO] ["probe"] "not reached"' not in m and "probe: the replaced handler ran" not in m
    # permissions: the token in the file name lets the command through
    size = [x for x in m if x.startswith('[INFO] ["size[pr"]')]
    assert size and size[0].startswith('[INFO] ["size[pr"] { "width": 640.5, "height": 1000000020040877'), size
    assert '[ERROR] ["nosize"] 000000: IMGUI_GET_DISPLAY_SIZE is not allowed as the script\'s file name does not include [probe]' in m
    assert '[INFO] ["nosize"] "after"' not in m
    assert [x for x in m if x.startswith("[ERROR]") and "Error loading module" in x and "none.probe" in x], m
    # the four callbacks
    assert "[INFO] probe: runtime init" in m
    assert "[INFO] probe: before scripts 100 100" in m and "[INFO] probe: after scripts 100" in m


def check_no_plugins_folder(o: Outcome):
    m = o.log_messages()
    assert "[INFO] KIVO_PLUGINS directory not found, skipping plugins loading" in m
    assert not [x for x in m if "Loading plugins" in x or "Found plugin" in x]
    assert created("plain") in m and '[INFO] ["plain"] "ran"' in m
    assert not errors(o)


# Tessel: each file's lines as the array the script gets (JSON as the log shows it).
TEXT_FILES = {
    "lines.txt": (b'a\n\nb"c\n', '[ "a", "", "b\\"c" ]'),
    "crlf.txt": (b'a\r\n\r\nb"c\r\n', '[ "a", "", "b\\"c" ]'),
    "controls.text": (b"tab\there\x01\\end", '[ "tab\\there\\u{1}\\\\end" ]'),
    "empty.txt": (b"", "[  ]"),
    "no-newline.txt": ("last line é".encode(), '[ "last line é" ]'),
}

TYPINGS = ('declare module "*.txt" {\r\n  const value: string[];\r\n  export default value;\r\n}\r\n\r\n'
           'declare module "*.text" {\r\n  const value: string[];\r\n  export default value;\r\n}\r\n')


def text_import_script() -> str:
    names = list(TEXT_FILES)
    imports = "".join(f'import f{i} from "./{name}";\n' for i, name in enumerate(names))
    logs = "".join(f'log("{name}", f{i});\n' for i, name in enumerate(names))
    return imports + logs


def check_text_imports(o: Outcome):
    m = o.log_messages()
    assert "[INFO] Tessel 1.2" in m
    assert '[INFO] Registering a custom loader for glob "*.txt"' in m
    assert '[INFO] Registering a custom loader for glob "*.text"' in m
    for name, (_, shown) in TEXT_FILES.items():
        assert f'[INFO] ["lines"] "{name}" {shown}' in m, [x for x in m if "lines" in x]
    # a missing file fails the import of the script that asks for it, and only that one
    assert [x for x in m if x.startswith("[ERROR]") and "missing.txt" in x], m
    assert (o.kivo / ".config" / "txt_loader.d.ts").read_bytes() == TYPINGS.encode()


LIBRARY, PROCEDURE = ("kernel32.dll", "GetTickCount") if WINDOWS else ("libc.so.6", "strlen")

DYNAMIC_LIBRARY = f"""
const lib = DynamicLibrary.Load("{LIBRARY}");
log("loaded", lib !== undefined && lib.valueOf() !== 0);
const address = lib.getProcedure("{PROCEDURE}");
log("found", typeof address === "number" && address !== 0);
log("missing", lib.getProcedure("no_such_procedure_here"));
lib.free();
log("no library", DynamicLibrary.Load("no_such_library_here"));
log("no file", DynamicLibrary.Load("./sub/none.kivo"));
"""


def check_dynamic_libraries(o: Outcome):
    m = o.log_messages()
    assert "[INFO] Zodran plugin 2.0" in m
    assert "[INFO] Registering unsafe command LOAD_DYNAMIC_LIBRARY with required permission dll" in m
    assert f"[INFO] Loading dynamic library {LIBRARY}" in m
    for line in ['"loaded" true', '"found" true', '"missing" undefined', '"no library" undefined',
                 '"no file" undefined']:
        assert f'[INFO] ["lib[dll"] {line}' in m, [x for x in m if "lib" in x]
    # a name with a folder goes through the path rules (relative to KIVO)
    assert "[INFO] Loading dynamic library ./sub/none.kivo" in m
    # without the token in its file name the script is refused at its first call and ends
    assert ('[ERROR] ["nolib"] 000000: LOAD_DYNAMIC_LIBRARY is not allowed as the script\'s file name '
            'does not include [dll]') in m
    assert '[INFO] ["nolib"] "after"' not in m and disposed("nolib") in m


INI = """
const file = "KIVO/data/settings.ini";
log("write int", IniFile.WriteInt(-5, file, "Main", "count"));
log("write floats", IniFile.WriteFloat(0.5, file, "Main", "half"), IniFile.WriteFloat(1e20, file, "Main", "huge"));
log("write text", IniFile.WriteString("two words", file, "Other", "name"));
log("int", IniFile.ReadInt(file, "main", "COUNT"));
log("floats", IniFile.ReadFloat(file, "Main", "half"), IniFile.ReadFloat(file, "Main", "huge"));
log("text", IniFile.ReadString(file, "Other", "name"));
log("missing", IniFile.ReadInt(file, "Main", "nothing"), IniFile.ReadString(file, "Nowhere", "name"),
    IniFile.ReadFloat("KIVO/data/none.ini", "Main", "half"));
log("lowest", IniFile.ReadInt(file, "Edge", "lowest"), IniFile.ReadString(file, "Edge", "lowest"));
"""


def ini_file(game):
    folder = game / "KIVO" / "data"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.ini").write_text("; kept\r\n[Edge]\r\nlowest=-2147483648\r\n")


def check_ini_files(o: Outcome):
    m = o.log_messages()
    assert "[INFO] Parvin plugin 1.2" in m
    assert "[INFO] Registering unsafe command READ_INT_FROM_INI_FILE with required permission fs" in m
    expected = ['"write int" true', '"write floats" true true', '"write text" true', '"int" -5',
                '"floats" 0.5 100000002004087730000', '"text" "two words"',
                '"missing" undefined undefined undefined', '"lowest" undefined "-2147483648"']
    for line in expected:
        assert f'[INFO] ["ini[fs]"] {line}' in m, [x for x in m if "ini" in x]
    text = (o.kivo / "data" / "settings.ini").read_text()
    assert text.startswith("; kept"), text
    for entry in ["count=-5", "half=0.5", "huge=1e+20", "name=two words"]:
        assert entry in text, text
    assert '[ERROR] ["noini"] 000000: READ_INT_FROM_INI_FILE is not allowed as the script\'s file name does not include [fs]' in m
    assert '[INFO] ["noini"] "after"' not in m


SCENARIOS = [
    Scenario("plugin-interface", check_probe,
             files={**scripts(**{"probe.js": PROBE,
                                 "size[probe].js": 'log(native("IMGUI_GET_DISPLAY_SIZE"));\n',
                                 "nosize.js": 'native("IMGUI_GET_DISPLAY_SIZE");\nlog("after");\n',
                                 "bad.js": 'import d from "./none.probe";\nlog(d);\n'}),
                    "KIVO/x.probe": "", "KIVO/none.probe": ""},
             plugins=["Probe.kivo", "Refuser.kivo"],
             setup=lambda game: (plugin_folder_extras(game), wide_library(game)),
             args=UNTIL_DONE),
    Scenario("text-imports", check_text_imports,
             files={**scripts(**{"lines.js": text_import_script(),
                                 "missing.js": 'import m from "./missing.txt";\nlog(m);\n'}),
                    **{f"KIVO/{name}": content for name, (content, _) in TEXT_FILES.items()}},
             plugins=["Tessel.kivo"], args=UNTIL_DONE),
    Scenario("dynamic-libraries", check_dynamic_libraries,
             files=scripts(**{"lib[dll].js": DYNAMIC_LIBRARY,
                              "nolib.js": f'DynamicLibrary.Load("{LIBRARY}");\nlog("after");\n'}),
             plugins=["Zodran.kivo"], args=UNTIL_DONE),
    Scenario("ini-files", check_ini_files,
             files=scripts(**{"ini[fs].js": INI,
                              "noini.js": 'IniFile.ReadInt("KIVO/data/settings.ini", "Edge", "lowest");\nlog("after");\n'}),
             plugins=["Parvin.kivo"], setup=ini_file, args=UNTIL_DONE),
    Scenario("no-plugins-folder", check_no_plugins_folder,
             files=scripts(**{"plain.js": 'log("ran");\n'}), args=UNTIL_DONE),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_plugins(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
