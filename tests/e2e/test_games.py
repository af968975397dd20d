"""The hooked path: the runtime inside a substitute game (tests/support/game), which lays out code
and data at GTA III's or San Andreas' real addresses and runs the game's frame. The runtime finds
the game by the executable's name, hooks the game's functions where the game has them and
redirects its real call sites; these rows check what that does to the frame, what scripts of
every kind reach through it, and hot reload while the game runs, on i386 and under Wine.

The substitute re3 is the same game under re3's names, compiled by clang with a PDB beside it;
the runtime finds all of it through the PDB. Its rows run under Wine only."""
import dataclasses
import functools
import json
import re
import shutil
import struct

import pytest

from harness import SHARED, Outcome, Scenario

INIT = '[INFO] New event received: "init runtime"'
RELOAD = '[INFO] New event received: "reload runtime"'
SKIPPING = "[INFO] Skipping script processing as runtime is being restarted"

# Per frame: its number, the game clock, whether it was paused, the game's own script's counter
# (one more each frame the script runs, after the frame it starts in), and with --key the frames
# its second script saw the key down.
FRAME = re.compile(r"^frame (\d+) time (\d+) paused (\d) counter (-?\d+) pressed (-?\d+)$", re.M)

# A script that logs its start and, in every turn, the game timer the game's command gives and the
# step its timer advanced by.
CLOCK = {"KIVO/clock.js": (
    'log("start");\n'
    "let last = TIMERA;\n"
    "for (;;) {\n"
    "  wait(0);\n"
    '  log("turn", native("GET_GAME_TIMER"), TIMERA - last);\n'
    "  last = TIMERA;\n"
    "}\n")}


# San Andreas' command definitions are not among the fixtures, and start-up would download them:
# it is pointed at a closed local port, so a download fails at once instead of going to the
# network. Every row carries this; those with definitions find them current and fetch nothing.
NO_DOWNLOADS = {"KIVO/.config/kivo.ini": (
    "[Definitions]\r\nApiBase=http://127.0.0.1:9\r\nRawBase=http://127.0.0.1:9\r\n"
    "EnumsBase=http://127.0.0.1:9\r\n")}


def gta3_definitions(game):
    config = game / "KIVO" / ".config"
    config.mkdir(parents=True, exist_ok=True)
    for name in ("gta3.json", "gta3.enums.mts"):
        shutil.copyfile(SHARED / "fixtures/definitions" / name, config / name)


def command(id, name, inputs=(), outputs=(), **fields):
    """A definitions entry: parameters as (name, type) pairs, outputs written to any variable."""
    entry = {"id": id, "name": name, "num_params": len(inputs) + len(outputs)}
    if inputs:
        entry["input"] = [{"name": n, "type": t} for n, t in inputs]
    if outputs:
        entry["output"] = [{"name": n, "type": t, "source": "var_any"} for n, t in outputs]
    return {**entry, **fields}


# The San Andreas commands the scripts here call, with the opcodes the test engine runs (the same
# on every game), at the oldest version the runtime takes for San Andreas.
SA_DEFINITIONS = {
    "meta": {"last_update": 1700000000000, "version": "1.58",
             "url": "https://library.quorvane.example/#/sa"},
    "extensions": [{"name": "default", "commands": [
        command("0001", "WAIT", [("time", "int")]),
        command("0019", "IS_INT_LVAR_GREATER_THAN_NUMBER", [("", "int"), ("", "int")],
                attrs={"is_condition": True}),
        command("00A0", "GET_CHAR_COORDINATES", [("self", "Char")],
                [("x", "float"), ("y", "float"), ("z", "float")],
                **{"class": "Char", "member": "GetCoordinates"}),
        command("01BD", "GET_GAME_TIMER", outputs=[("time", "int")], attrs={"is_static": True},
                **{"class": "Clock", "member": "GetGameTimer"}),
        command("03E5", "PRINT_HELP", [("key", "gxt_key")], attrs={"is_static": True},
                **{"class": "Text", "member": "PrintHelp"}),
    ]}],
    "classes": [{"name": "Char", "constructable": True, "desc": ""},
                {"name": "Clock", "constructable": False, "desc": ""},
                {"name": "Text", "constructable": False, "desc": ""}],
}


def sa_definitions(game):
    config = game / "KIVO" / ".config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "sa.json").write_text(json.dumps(SA_DEFINITIONS))
    (config / "sa.enums.mts").write_text("")


@dataclasses.dataclass(frozen=True)
class Game:
    prefix: str          # of the row ids
    exe: str             # the executable's stem the runtime recognises
    title: str           # as start-up names it
    script_space: int    # the array CTheScripts::Init holds the address of
    hooked: frozenset    # what start-up rewrites when it serves JavaScript
    delegated: frozenset  # the same with compiled scripts delegated to another instance
    setup: object
    program: str = "substitute-game"  # the build's program copied as the executable
    beside: tuple = ()   # (name, build product) pairs laid beside it (Scenario.beside)
    windows_only: bool = False


GTA3 = Game("gta3", "gta3", "Grand Theft Auto III (1.0)", 0x74B248,
            frozenset({"CText::Get", "CTheScripts::Init", "CTheScripts::Process", "CGame::Process",
                       "the call of CRunningScript::ProcessOneCommand"}),
            frozenset({"CText::Get", "CTheScripts::Init", "CTheScripts::Process", "CGame::Process"}),
            gta3_definitions)
# San Andreas: the scripts' step is reached through its call inside the frame function; the
# runtime serves no compiled scripts and no custom opcodes in the game's own scripts there, so
# the call of ProcessOneCommand is never redirected.
SA = Game("sa", "gta_sa", "Grand Theft Auto: San Andreas (1.0)", 0xA49960,
          frozenset({"CText::Get", "CTheScripts::Init", "the call of CTheScripts::Process",
                     "CGame::Process"}),
          frozenset({"CText::Get", "CTheScripts::Init", "the call of CTheScripts::Process",
                     "CGame::Process"}),
          sa_definitions)
GAMES = (GTA3, SA)
# re3: GTA III's scripts, its commands served the same way; the call of ProcessOneCommand is the
# one found inside CTheScripts::Process. Where the script space is depends on where the image is.
RE3 = Game("re3", "re3", "re3 (32 bit)", None, GTA3.hooked, GTA3.delegated, gta3_definitions,
           program="substitute-re3", beside=(("re3.pdb", "substitute-re3.pdb"),), windows_only=True)


def shared_without_ini(game):
    """The shared library's INI commands have no opcodes and, merged after the game's own,
    replace those of the same names: without them the plug-in's commands keep the game's
    opcodes, which compiled and game scripts call them by."""
    path = game / "KIVO" / ".config" / "unknown_x86.json"
    library = json.loads(path.read_text(encoding="utf-8"))
    library["extensions"] = [e for e in library["extensions"] if e["name"] != "ini"]
    path.write_text(json.dumps(library), encoding="utf-8")


def on(g: Game, id, check, args=("--frames", "4"), files=None, setup=None, **options) -> Scenario:
    """The row `id` on game `g`, with its definitions and then `setup`; `check` gets the outcome
    and the game."""
    def set_up(game):
        g.setup(game)
        if setup:
            setup(game)
    return Scenario(f"{g.prefix}-{id}", functools.partial(check, g=g),
                    files={**NO_DOWNLOADS, **(files or {})}, args=list(args), exe=g.exe,
                    program=g.program, beside=dict(g.beside), windows_only=g.windows_only,
                    setup=set_up, **options)


def both(id, check, **options) -> list[Scenario]:
    return [on(g, id, check, **options) for g in GAMES]


def messages(o: Outcome) -> list[str]:
    return o.log_messages()


def frames(o: Outcome) -> list[tuple[int, int, bool, int]]:
    return [(int(n), int(t), p == "1", int(c)) for n, t, p, c, _ in FRAME.findall(o.stdout)]


def pressed(o: Outcome) -> list[int]:
    return [int(k) for *_, k in FRAME.findall(o.stdout)]


def turns(o: Outcome) -> list[tuple[int, int]]:
    """(game timer, step) of each turn clock.js logged."""
    return [(int(t), int(s)) for t, s in
            re.findall(r'^\[INFO\] \["clock"\] "turn" (\d+) (-?\d+)$', "\n".join(messages(o)), re.M)]


def patched(o: Outcome) -> set[str]:
    """The game's functions and call sites whose code the runtime rewrote as it started."""
    return set(re.findall(r"^patched (.+)$", o.stdout, re.M))


def ran(o: Outcome, count: int):
    assert o.returncode == 0, (o.returncode, o.stdout[-2000:], o.stderr[-2000:])
    assert [f[0] for f in frames(o)] == list(range(1, count + 1)), o.stdout
    m = messages(o)
    assert m[-1] == "[INFO] Exit", m[-5:]
    assert not any("panicked" in x.lower() for x in m), o.log_text()


# ---- rows -------------------------------------------------------------------------------------

# Script threads start while the game runs on, as in a game: frames take real time (a game's
# frame rate), and the rows that wait for a script's turns run enough of them.
PACED = ["--sleep-ms", "25"]


def check_hooks_placed(o: Outcome, g: Game):
    ran(o, 4)
    m = messages(o)
    assert f"[INFO] Host identified as {g.title}" in m
    # (the fixture definitions name game versions the runtime does not know: those lines are
    # the definitions' and say nothing about the hooks)
    failures = [x for x in m if x.endswith('" not found') or "Can't hook" in x
                or (x.startswith("[ERROR]") and not x.startswith("[ERROR] Unknown version"))]
    assert failures == [], o.log_text()
    # Hooked where the game has them; on GTA III the call of ProcessOneCommand redirected;
    # nothing else touched (what the runtime only calls, such as the command ranges, keeps its
    # code).
    assert patched(o) == g.hooked, o.stdout
    if g is SA:
        assert any(x.startswith("[WARN] KIVO Vesk does not support CS scripts in ") for x in m), m
        assert any(x.startswith("[WARN] This version of KIVO Vesk does not support custom opcodes "
                                "in main.scm") for x in m), m
    # The game's own script ran through the game's step, command by command, every frame.
    assert [f[3] for f in frames(o)] == [0, 1, 2, 3]
    # Its PRINT_HELP went through the hooked CText::Get to CHud::SetHelpMessage.
    assert o.stdout.splitlines().count("help: Substitute game help") == 1, o.stdout


def check_init_waits_for_unpaused_frame(o: Outcome, g: Game):
    # The scripts start before frame 2; frames 2 and 3 are paused, so the runtime initialises in
    # frame 4, and until then each frame's script step is skipped.
    ran(o, 40)
    m = messages(o)
    assert m.count(INIT) == 1 and RELOAD not in m, o.log_text()
    assert m.count(SKIPPING) == 2, o.log_text()
    clock = {n: t for n, t, _, _ in frames(o)}
    assert turns(o), o.log_text()
    assert turns(o)[0][0] >= clock[4], (turns(o), clock)


def check_clock_and_pauses(o: Outcome, g: Game):
    ran(o, 60)
    # Every turn's GET_GAME_TIMER is the game's clock in its frame; paused frames (45 to 47, the
    # clock standing still) run no turn, so no time is seen twice; the step is 1.0 x 20 ms.
    clock = [t for _, t, p, _ in frames(o) if not p]
    seen = [t for t, _ in turns(o)]
    assert seen and seen[0] < clock[43], ("the script started too late to see the pause", seen)
    assert seen == clock[clock.index(seen[0]):], (seen, clock)
    assert {s for _, s in turns(o)} == {20}, turns(o)


def check_time_step(o: Outcome, g: Game):
    ran(o, 30)
    assert turns(o), o.log_text()
    assert {s for _, s in turns(o)} == {10}, turns(o)  # 0.5 x 20 ms


def check_reload(o: Outcome, g: Game):
    ran(o, 40)
    m = messages(o)
    assert m.count(INIT) == 1 and m.count(RELOAD) == 1, o.log_text()
    assert m.index(INIT) < m.index(RELOAD)
    # The game restarted its own script too: its counter starts again.
    counters = [f[3] for f in frames(o)]
    assert counters[:22] == list(range(20)) + [0, 1], counters
    # The rescan started clock.js again, and the first one was disposed of: one turn a frame.
    assert m.count('[INFO] ["clock"] "start"') == 2, o.log_text()
    assert m.index(RELOAD) < len(m) - 1 - m[::-1].index('[INFO] ["clock"] "start"')
    seen = [t for t, _ in turns(o)]
    assert len(seen) == len(set(seen)) and seen == sorted(seen), seen


def check_script_space(o: Outcome, g: Game):
    # The table names the place in CTheScripts::Init that holds the address; scripts and
    # plug-ins are given the array itself.
    ran(o, 30)
    m = messages(o)
    assert f'[INFO] ["probe[m"] "space" {g.script_space}' in m, o.log_text()
    assert f"[INFO] probe: script space {g.script_space}" in m, o.log_text()


def check_key_through_redirected_call(o: Outcome, g: Game):
    # The game's own script asks IS_KEY_PRESSED, a command only the runtime knows: on GTA III it
    # reaches the runtime through the redirected call of ProcessOneCommand, and reads its
    # argument and sets its condition through the game's functions. The key goes down before
    # frame 3.
    ran(o, 6)
    assert pressed(o) == [0, 0, 1, 2, 3, 4], o.stdout
    assert [f[3] for f in frames(o)] == [0, 1, 2, 3, 4, 5]


def check_text_box(o: Outcome, g: Game):
    # showTextBox calls the game's CHud::SetHelpMessage at its address, in the game's encoding.
    ran(o, 30)
    assert "help: Hellø from a script" in o.stdout.splitlines(), (o.stdout, o.log_text())


# The game's commands from JavaScript, through `native` and the classes generated from the
# definitions: the game's WAIT (its time is the game's business: the script's turn ends and it
# goes on in the next frame, one frame step of 20 ms later), a condition both ways, a command with three outputs (the engine answers
# (h, 2h, 10) for a character it did not create), and PRINT_HELP looking its key up in the game.
COMMANDS = {"KIVO/cmds.js": (
    "const before = Clock.GetGameTimer();\n"
    'log("waited", native("WAIT", 200), native("GET_GAME_TIMER") - before);\n'
    'log("greater", native("IS_INT_LVAR_GREATER_THAN_NUMBER", 5, 3), '
    'native("IS_INT_LVAR_GREATER_THAN_NUMBER", 3, 5));\n'
    'log("at", new Char(7).getCoordinates(), native("GET_CHAR_COORDINATES", 4));\n'
    'Text.PrintHelp("HELP2");\n'
    'log("done");\n')}


def check_commands(o: Outcome, g: Game):
    ran(o, 40)
    m = messages(o)
    assert [x for x in m if x.startswith('[INFO] ["cmds"]')] == [
        '[INFO] ["cmds"] "waited" undefined 20',
        '[INFO] ["cmds"] "greater" true false',
        '[INFO] ["cmds"] "at" { "x": 7, "y": 14, "z": 10 } { "x": 4, "y": 8, "z": 10 }',
        '[INFO] ["cmds"] "done"'], o.log_text()
    assert o.stdout.splitlines().count("help: Second help text") == 1, o.stdout


# ---- GTA III's bytecode -----------------------------------------------------------------------

def op(opcode: int) -> bytes:
    return struct.pack("<H", opcode)


def i32(value: int) -> bytes:
    return struct.pack("<Bi", 1, value)


def i8(value: int) -> bytes:
    return struct.pack("<Bb", 4, value)


def glob(index: int) -> bytes:
    """A global variable: its byte offset in the script space."""
    return struct.pack("<BH", 2, index * 4)


def local(index: int) -> bytes:
    return struct.pack("<BH", 3, index)


def label(value: str) -> bytes:
    """GTA III's text: 8 bytes inline, without a code (so at most 7 characters, then zeros)."""
    assert len(value) < 8
    return value.encode().ljust(8, b"\0")


WAIT, GOTO, ADD_VAL_TO_INT_VAR, SET_VAR_INT = 0x0001, 0x0002, 0x0008, 0x0004
ADD_VAL_TO_INT_LVAR, IS_INT_LVAR_GREATER_THAN_NUMBER, GOTO_IF_FALSE = 0x000A, 0x0019, 0x004D
GOSUB, RETURN, PRINT_HELP = 0x0050, 0x0051, 0x03E5
# the runtime's own commands, and the INI plug-in's from the definitions
INT_ADD, TERMINATE_THIS_CUSTOM_SCRIPT, WRITE_INT_TO_INI_FILE = 0x0A8E, 0x0A93, 0x0AF1


def helper_cs(key: str) -> bytes:
    """A compiled script: PRINT_HELP of the key, then WAIT for longer than any run."""
    return op(PRINT_HELP) + label(key) + op(WAIT) + i32(1_000_000)


def cs_image() -> bytes:
    """Adds 5 to local 0 in three turns, writes the sum to cs.ini in a subroutine, shows a help
    text and ends itself. Labels are negative: offsets in the script's own image (so the loop
    starts after a first WAIT, not at offset 0)."""
    image = op(WAIT) + i8(0)
    loop = len(image)
    image += op(INT_ADD) + local(0) + i32(5) + local(0) + op(WAIT) + i8(0)
    image += op(ADD_VAL_TO_INT_LVAR) + local(1) + i8(1)
    image += op(IS_INT_LVAR_GREATER_THAN_NUMBER) + local(1) + i8(2) + op(GOTO_IF_FALSE) + i32(-loop)
    tail = op(PRINT_HELP) + label("HELP2") + op(TERMINATE_THIS_CUSTOM_SCRIPT)
    subroutine = len(image) + len(op(GOSUB) + i32(0)) + len(tail)
    image += op(GOSUB) + i32(-subroutine) + tail
    image += op(WRITE_INT_TO_INI_FILE) + local(0) + label("cs.ini") + label("sums") + label("loop")
    return image + op(RETURN)


def check_compiled_script(o: Outcome, g: Game):
    # Beside the game's script: its game commands run through the game's own ProcessOneCommand
    # and command ranges (PRINT_HELP looks the text up as the game's script does), the runtime's
    # own and the plug-in's by their opcodes.
    ran(o, 40)
    m = messages(o)
    assert any(x.startswith("[INFO] Found CS script") and x.endswith("x[fs].cs") for x in m), o.log_text()
    assert not [x for x in m if x.startswith("[ERROR]") and not x.startswith("[ERROR] Unknown version")], m
    lines = o.stdout.splitlines()
    assert lines.count("help: Second help text") == 1, o.stdout
    assert lines.index("help: Substitute game help") < lines.index("help: Second help text")
    assert (o.game / "cs.ini").read_text().split() == ["[sums]", "loop=15"], "three turns of 5"


# The game's own script (with --script, beside the first): the runtime's INT_ADD and the
# plug-in's command by their opcodes, two of the game's commands, then an opcode nobody has.
GAME_SCRIPT = (op(INT_ADD) + i32(2) + i32(3) + glob(4)
               + op(WRITE_INT_TO_INI_FILE) + glob(4) + label("g.ini") + label("s") + label("sum")
               + op(SET_VAR_INT) + glob(5) + i32(7) + op(ADD_VAL_TO_INT_VAR) + glob(5) + i8(1)
               + op(0x0999) + op(SET_VAR_INT) + glob(6) + i32(1))


def check_game_script(o: Outcome, g: Game):
    ran(o, 6)
    m = messages(o)
    assert (o.game / "g.ini").read_text().split() == ["[s]", "sum=5"]
    assert re.search(r"^globals 5 8 0 0$", o.stdout, re.M), o.stdout
    unknown = [x for x in m if "Unknown opcode" in x]
    assert len(unknown) == 1 and unknown[0].startswith("[ERROR]") and unknown[0].endswith(
        "Unknown opcode 0999"), m
    # The engine ends a script whose command failed, as the game stops running it; the game and
    # its other script go on.
    assert [f[3] for f in frames(o)] == [0, 1, 2, 3, 4, 5]


def check_delegated(o: Outcome, g: Game):
    # Another instance serves compiled scripts: the game's step is only called, never
    # redirected, and JavaScript's game commands still run through it.
    ran(o, 30)
    m = messages(o)
    assert "[INFO] Found another instance of KIVO. Compiled scripts support is delegated." in m
    assert not any("does not support CS scripts" in x for x in m), m
    assert patched(o) == g.delegated, o.stdout
    clock = [t for _, t, _, _ in frames(o)]
    seen = [t for t, _ in turns(o)]
    assert seen and seen == clock[clock.index(seen[0]):], (seen, clock)
    assert [f[3] for f in frames(o)] == list(range(30))


# ---- hot reload ------------------------------------------------------------------------------

# 60 frames of 100 ms of real time: the change comes at frame 5, and the watcher polls every
# second, so its reaction lands well inside the run even under emulation.
WATCHED = ["--frames", "60", "--sleep-ms", "100"]
RUNNING = {"KIVO/a.js": 'log("v1");\nfor (;;) wait(1000);\n'}


def disposed(o: Outcome) -> list[str]:
    return re.findall(r'^\[INFO\] script "(.*)" has been disposed$', "\n".join(messages(o)), re.M)


def check_js_saved(o: Outcome, g: Game):
    ran(o, 60)
    m = messages(o)
    assert disposed(o) == ["a"], o.log_text()
    assert m.count('[INFO] ["a"] "v1"') == 1
    assert m.index('[INFO] script "a" has been disposed') < m.index('[INFO] ["a"] "v2"')


def check_js_deleted(o: Outcome, g: Game):
    ran(o, 60)
    assert disposed(o) == ["a"], o.log_text()


def check_cs_saved(o: Outcome, g: Game):
    # The saved script starts again from its new bytes.
    ran(o, 60)
    assert disposed(o) == ["helper"], o.log_text()
    lines = o.stdout.splitlines()
    assert lines.count("help: Second help text") == 1 and lines.count("help: Substitute game help") == 2, o.stdout
    assert lines.index("help: Second help text") < len(lines) - 1 - lines[::-1].index("help: Substitute game help")


def check_cs_deleted(o: Outcome, g: Game):
    ran(o, 60)
    assert disposed(o) == ["helper"], o.log_text()


def check_sa_without_definitions(o: Outcome):
    # Without its definitions the runtime turns JavaScript off (and compiled scripts are not
    # served on San Andreas), so it hooks only the text lookup; the game runs on unharmed.
    ran(o, 4)
    m = messages(o)
    assert "[INFO] Host identified as Grand Theft Auto: San Andreas (1.0)" in m
    assert any(x.startswith("[ERROR] Failed to download metadata file") and x.endswith("sa.json")
               for x in m), o.log_text()
    assert "[WARN] Support for both CS and JS scripts has been disabled." in m
    assert not any(x.endswith('" not found') or "Can't hook" in x for x in m), o.log_text()
    assert INIT not in m
    assert patched(o) == {"CText::Get"}, o.stdout
    assert [f[3] for f in frames(o)] == [0, 1, 2, 3]
    # PRINT_HELP's narrow text came through the hooked CText::Get.
    assert o.stdout.splitlines().count("help: Substitute game help") == 1, o.stdout


def check_texts(o: Outcome, g: Game):
    # A dictionary in KIVO_TEXT answers the game's own lookup: the game's script shows our text
    # for its key, in the game's encoding (wide on GTA III, narrow on San Andreas), and a key we
    # do not define still comes from the game.
    ran(o, 4)
    assert "[INFO] FXT files successfully loaded" in messages(o), o.log_text()
    lines = o.stdout.splitlines()
    assert lines.count("help: Ours, with ø and €") == 1, o.stdout
    assert "help: Substitute game help" not in lines, o.stdout


TEXTS = {"KIVO/KIVO_TEXT/ours.fxt": "# our wording\nHELP1 Ours, with ø and €\nOTHER unused\n"}


def check_re3_without_pdb(o: Outcome):
    # Without re3.pdb the runtime knows none of re3's names: the text lookup is left alone, and
    # installation stops at the first datum it looks up. The game runs on untouched.
    ran(o, 4)
    m = messages(o)
    assert "[INFO] Host identified as re3 (32 bit)" in m
    assert [x for x in m if x.startswith("[ERROR]") and not x.startswith("[ERROR] Unknown version")] == [
        '[ERROR] "ScriptParams" not found'], o.log_text()
    assert patched(o) == set(), o.stdout
    assert [f[3] for f in frames(o)] == [0, 1, 2, 3]
    assert o.stdout.splitlines().count("help: Substitute game help") == 1, o.stdout

ROWS = [
    *both("hooks-placed", check_hooks_placed),
    *both("init-on-first-unpaused-frame", check_init_waits_for_unpaused_frame, files=CLOCK,
          args=["--frames", "40", "--init-at", "2", "--paused", "2", "--paused", "3", *PACED]),
    *both("clock-and-pauses", check_clock_and_pauses, files=CLOCK,
          args=["--frames", "60", "--pause-from", "45", "--pause-frames", "3", *PACED]),
    *both("time-step", check_time_step, files=CLOCK,
          args=["--frames", "30", "--time-step", "0.5", *PACED]),
    *both("reload", check_reload, files=CLOCK,
          args=["--frames", "40", "--init-at", "1", "--init-at", "21", *PACED]),
    *both("script-space", check_script_space, args=["--frames", "30", *PACED], plugins=["Probe.kivo"],
          files={"KIVO/probe[mem].js": 'log("space", Memory.Translate("CTheScripts::ScriptSpace"));\n'}),
    *both("text-box", check_text_box, args=["--frames", "30", *PACED],
          files={"KIVO/box.js": 'showTextBox("Hellø from a script");\n'}),
    *both("commands", check_commands, files=COMMANDS, args=["--frames", "40", *PACED]),
    *both("delegated", check_delegated, files={**CLOCK, "III.KIVO.asi": b""},
          args=["--frames", "30", *PACED]),
    *both("js-saved", check_js_saved, files=RUNNING,
          args=[*WATCHED, "--edit", '5:KIVO/a.js=log("v2");\nfor (;;) wait(1000);\n']),
    *both("js-deleted", check_js_deleted, files=RUNNING, args=[*WATCHED, "--remove", "5:KIVO/a.js"]),
    # San Andreas runs neither compiled scripts nor custom opcodes in its own scripts.
    on(GTA3, "key-through-redirected-call", check_key_through_redirected_call,
       args=["--frames", "6", "--key", "3:32"], linux_only=True),  # Windows' keyboard is real
    on(GTA3, "compiled-script", check_compiled_script, args=["--frames", "40", *PACED],
       files={"KIVO/x[fs].cs": cs_image()}, plugins=["Parvin.kivo"], setup=shared_without_ini),
    on(GTA3, "game-script", check_game_script, args=["--frames", "6", "--script", "extra.scm"],
       files={"extra.scm": GAME_SCRIPT}, plugins=["Parvin.kivo"], setup=shared_without_ini),
    on(GTA3, "cs-saved", check_cs_saved, files={"KIVO/helper.cs": helper_cs("HELP2"),
                                                "helper.new": helper_cs("HELP1")},
       args=[*WATCHED, "--copy", "5:KIVO/helper.cs=helper.new"]),
    on(GTA3, "cs-deleted", check_cs_deleted, files={"KIVO/helper.cs": helper_cs("HELP2")},
       args=[*WATCHED, "--remove", "5:KIVO/helper.cs"]),
    *both("texts", check_texts, files=TEXTS),
    Scenario("sa-without-definitions", check_sa_without_definitions, files={**NO_DOWNLOADS, **CLOCK},
             args=["--frames", "4"], exe="gta_sa", program="substitute-game"),
    # re3, everything through its PDB: the hooks, the clock and pauses the runtime reads, what
    # scripts of every kind reach, the game's own script reaching the runtime's commands through
    # the call found in CTheScripts::Process.
    on(RE3, "hooks-placed", check_hooks_placed),
    on(RE3, "clock-and-pauses", check_clock_and_pauses, files=CLOCK,
       args=["--frames", "60", "--pause-from", "45", "--pause-frames", "3", *PACED]),
    on(RE3, "time-step", check_time_step, files=CLOCK, args=["--frames", "30", "--time-step", "0.5", *PACED]),
    on(RE3, "text-box", check_text_box, args=["--frames", "30", *PACED],
       files={"KIVO/box.js": 'showTextBox("Hellø from a script");\n'}),
    on(RE3, "commands", check_commands, files=COMMANDS, args=["--frames", "40", *PACED]),
    on(RE3, "compiled-script", check_compiled_script, args=["--frames", "40", *PACED],
       files={"KIVO/x[fs].cs": cs_image()}, plugins=["Parvin.kivo"], setup=shared_without_ini),
    on(RE3, "game-script", check_game_script, args=["--frames", "6", "--script", "extra.scm"],
       files={"extra.scm": GAME_SCRIPT}, plugins=["Parvin.kivo"], setup=shared_without_ini),
    on(RE3, "texts", check_texts, files=TEXTS),
    Scenario("re3-without-pdb", check_re3_without_pdb, files=NO_DOWNLOADS,
             args=["--frames", "4"], exe="re3", program="substitute-re3", setup=gta3_definitions,
             windows_only=True),
]


@pytest.mark.parametrize("scenario", ROWS, ids=lambda s: s.id)
def test_games(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
