"""`Memory` against real memory and real functions: the standalone host's test targets (functions
of each calling convention and a block of known bytes, their addresses written by
`--test-targets`), read, written and called from a script, on i386 and under Wine."""
import pytest

from harness import Outcome, Scenario
from test_scripts import UNTIL_DONE, disposed, errors, scripts

# (label, expression, what the script logs: the value as JSON, or "throws " and the message)
CASES = [
    ("read -1", "Memory.Read(t.bytes, 1)", "-1"),
    ("read u8", "Memory.ToU8(Memory.Read(t.bytes, 1))", "255"),
    ("read i16", "Memory.Read(t.bytes, 2)", "32767"),
    ("read i32", "Memory.Read(t.bytes + 8, 4)", str(0x12345678)),
    ("read size 3", "Memory.Read(t.bytes, 3)", "throws Can't read memory at {bytes}"),
    ("read null", "Memory.Read(0, 4)", "throws Can't read memory at 0"),
    ("write size 3", "(Memory.Write(t.bytes + 16, 3, 0x41), [Memory.Read(t.bytes + 16, 4), Memory.Read(t.bytes + 19, 1)])",
     "[4276545,0]"),
    ("write i64", "(Memory.Write(t.bytes + 20, 8, -2), Memory.Read(t.bytes + 20, 8))", "-2"),
    ("write null", "Memory.Write(0, 4, 1)", "throws Can't write memory at 0"),
    ("write size 0", "Memory.Write(t.bytes, 0, 1)", "throws Can't write memory at {bytes}"),
    ("float bits", "[Memory.FromFloat(1.0), Memory.ToFloat(0x3F800000), Memory.ToFloat(-1073741824)]",
     "[1065353216,1,-2]"),
    ("float read", "Memory.ReadFloat(t.bytes + 4)", "1"),
    ("float write", "(Memory.WriteFloat(t.bytes + 24, 2.5), Memory.ReadFloat(t.bytes + 24))", "2.5"),
    ("unsigned float bits", "Memory.ToFloat(3221225472)", "throws RangeError"),
    ("integers", "[Memory.ToI8(200), Memory.ToU8(-1), Memory.ToU16(65537.9), Memory.ToI32(-2.7), Memory.ToU32(4294967296)]",
     "[-56,255,1,-2,0]"),
    ("integer NaN", "Memory.ToI16(NaN)", "throws Can't convert NaN to an integer"),
    ("address range", "Memory.Read(-1, 1)", "throws RangeError"),
    ("read i32 helper", "Memory.ReadI32(t.bytes + 8)", str(0x12345678)),
    ("utf8", '(Memory.Write(t.bytes + 20, 1, 0), Memory.WriteUtf8(t.bytes + 16, "abcd"), Memory.WriteUtf8(t.bytes + 16, "xyz"), Memory.ReadUtf8(t.bytes + 16))',
     '"xyzd"'),
    ("utf16", '(Memory.WriteUtf16(t.bytes + 16, "é😀"), Memory.Write(t.bytes + 22, 2, 0), Memory.ReadUtf16(t.bytes + 16))',
     '"é😀"'),
    ("utf8 null", "Memory.ReadUtf8(0)", "throws address is null"),
    ("cdecl", "Memory.CallFunctionReturn(t.add3, 3, 3, 1, 2, 3)", "123"),
    ("cdecl wrapper", "Memory.Fn.Cdecl(t.add3)(4, 5, 6)", "456"),
    ("stdcall", 'Memory.CallFunctionReturn(t.describe, 2, 0, 1, "x")', "1001"),
    ("stdcall saw", "Memory.ReadUtf8(t.seen)", '"1 x"'),
    ("count", 'Memory.CallFunctionReturn(t.describe, 3, 0, 1, "x")', "throws CALL_FUNCTION: expected 3 arguments, got 2"),
    ("seventeen", "Memory.CallFunction(t.add3, 17, 1, " + ", ".join(["0"] * 17) + ")",
     "throws unsupported number of arguments 17, 16 max"),
    ("long texts", 'Memory.CallFunction(t.describe, 2, 0, 1, "y".repeat(2048))',
     "throws CALL_FUNCTION: the text arguments need more than 2048 bytes"),
    ("thiscall", "Memory.CallMethodReturn(t.fieldPlus, t.object, 1, 0, 8)", "50"),
    ("thiscall wrapper", "Memory.Fn.Thiscall(t.fieldPlus, t.object)(-2)", "40"),
    ("float result", "Memory.CallFunctionReturnFloat(t.half, 1, 1, 5)", "2.5"),
    ("allocate", "(() => { const a = Memory.Allocate(8); const r = Memory.Read(a, 8); Memory.Free(a); return r; })()", "0"),
    ("image base", "Memory.GetImageBase() > 0", "true"),
    ("translate", 'Memory.Translate("CText::Get")', "0"),
]

TABLE = "const cases = [\n" + "".join(
    f"  [{label!r}, () => {expression}],\n" for label, expression, _ in CASES) + "];\n"

SCRIPT = 'import t from "../targets.json";\n' + TABLE + """
for (const [label, run] of cases) {
  try {
    log(label, JSON.stringify(run()));
  } catch (e) {
    log(label, "throws " + (e instanceof RangeError ? "RangeError" : e.message));
  }
}
"""

WATCH = """
import t from "../targets.json";
Memory.Watch(() => Memory.Read(t.bytes + 28, 1), (now, before) => {
  log("changed", before, now);
  return false;  // one change is enough
}, 0);
setTimeout(() => { Memory.Write(t.bytes + 28, 1, 9); Memory.Write(t.bytes + 28, 1, 7); }, 100);
setTimeout(() => Memory.Write(t.bytes + 28, 1, 8), 300);
"""

NO_TOKEN = """
log(Memory.ToU8(-1));
Memory.Read(4096, 4);
log("after");
"""


def targets(o: Outcome) -> dict:
    import json
    return json.loads((o.game / "targets.json").read_text())


def check_memory(o: Outcome):
    m = o.log_messages()
    bytes_at = targets(o)["bytes"]
    for label, _, shown in CASES:
        shown = shown.replace("{bytes}", str(bytes_at))
        if shown.startswith("throws "):
            line = f'[INFO] ["m[mem]"] "{label}" "{shown}"'
        else:
            line = f'[INFO] ["m[mem]"] "{label}" "{shown.replace(chr(34), chr(92) + chr(34))}"'
        assert line in m, (line, [x for x in m if "m[mem]" in x])
    # without the token: the conversions work, the first read ends the script
    assert '[INFO] ["nomem"] 255' in m
    assert ('[ERROR] ["nomem"] 000000: READ_MEMORY is not allowed as the script\'s file name does not '
            'include [mem]') in m
    assert '[INFO] ["nomem"] "after"' not in m and disposed("nomem") in m
    assert len(errors(o)) == 1, errors(o)
    # a watcher sees what a frame left, once
    assert [x for x in m if x.startswith('[INFO] ["watch[m"]')] == ['[INFO] ["watch[m"] "changed" 0 7']


SCENARIOS = [
    Scenario("memory-api", check_memory,
             files=scripts(**{"m[mem].js": SCRIPT, "watch[mem].js": WATCH, "nomem.js": NO_TOKEN}),
             args=[*UNTIL_DONE, "--test-targets", "targets.json"]),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_memory(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
