"""Imports: resolution, JSON modules, the __dirname/__filename prefix, TypeScript."""
import pytest

from harness import Outcome, Scenario


# Every script here ends by itself: run until they are done, within a generous bound (loading the
# TypeScript compiler takes seconds under emulation, and a loaded machine delays any script's start).
UNTIL_DONE = ["--frames", "3000", "--frame-ms", "100", "--sleep-ms", "20", "--until-no-scripts"]


def errors(o: Outcome) -> list[str]:
    return [m for m in o.log_messages() if m.startswith("[ERROR]")]


def logged(o: Outcome, name: str, text: str) -> bool:
    return f'[INFO] ["{name}"] {text}' in o.log_messages()


def check_resolution(o: Outcome):
    assert logged(o, "main", '"data.js" "index.js" "cwd lib"'), o.log_text()
    assert not errors(o)


def check_txt_not_resolved(o: Outcome):
    assert any("Error resolving module './notes.txt' from" in e for e in errors(o)), o.log_text()


def check_json(o: Outcome):
    assert logged(o, "main", '{ "a": [ 1, 2 ] }')
    report = "\n".join(errors(o))
    assert "Error loading module" in report and "bad.json': Invalid JSON input" in report, report


def check_not_utf8(o: Outcome):
    report = errors(o)
    reason = "the file is not UTF-8 text (an editor can save it as UTF-8)"
    for name in ["bin.js", "latin1.js", "latin1.json"]:
        assert [e for e in report if "Error loading module" in e and f"{name}': {reason}" in e], (name, report)


def check_dirname(o: Outcome):
    game = str(o.kivo).replace("\\", "/")
    line = next(m for m in o.log_messages() if m.startswith('[INFO] ["paths"]'))
    dirname, filename = (part.replace("\\\\", "/").replace("\\", "/")
                         for part in (line.split('"')[3], line.split('"')[5]))
    # under Wine the folder is the VM's copy, on its own drive
    assert dirname == game or (o.windows and dirname.startswith("Z:/") and dirname.endswith("/game/KIVO"))
    assert filename == dirname + "/paths.js"


def check_line_one(o: Outcome):
    report = errors(o)
    assert len(report) == 1
    assert "first.js:1)" in o.log_text(), o.log_text()


def check_typescript(o: Outcome):
    assert logged(o, "typed", '"Blue" 2 "hi there" 3'), o.log_text()
    assert logged(o, "moduled", '"mts" 7')
    assert not errors(o)


def check_typescript_lines(o: Outcome):
    text = o.log_text()
    assert "late.ts:20)" in text, text  # the TypeScript line, not the shorter generated one


def check_typescript_syntax_error(o: Outcome):
    report = "\n".join(errors(o))
    assert "Error loading module" in report and "broken.ts" in report, o.log_text()


def check_typescript_boot(o: Outcome):
    # at start-up (transpiled on the loading thread) and again at RuntimeInit
    assert o.log_messages().count('[INFO] ["t.boot"] "boot" 42') == 2, o.log_text()
    assert '[INFO] Successfully executed script t.boot.mts with the name "t.boot"' in o.log_messages()


def check_tsconfig(o: Outcome):
    text = (o.kivo / "tsconfig.json").read_bytes()
    assert text.startswith(b"{\r\n") and text.endswith(b"}\r\n")
    assert b'"moduleResolution": "bundler"' in text


def check_tsconfig_kept(o: Outcome):
    assert (o.kivo / "tsconfig.json").read_text() == "mine"


INTERFACE = "interface Big {\n" + "".join(f"  f{i}: number;\n" for i in range(8)) + "}\n"
# The call on line 20 follows a ten-line interface (lines 3 to 12) that the output drops.
LATE = ("function fail(): never { throw new Error('late'); }\nconst b = 2;\n" + INTERFACE +
        "".join("const c%d: number = %d;\n" % (i, i) for i in range(7)) + "fail();\n")

SCENARIOS = [
    Scenario("resolution", check_resolution, args=UNTIL_DONE, files={
        "KIVO/main.js": ('import a from "./m/data";\nimport b from "./m/dir";\nimport c from "KIVO/lib/x.js";\n'
                         'log(a, b, c);\n'),
        "KIVO/m/data.js": 'export default "data.js";\n',
        "KIVO/m/data.ts": 'export default "data.ts";\n',
        "KIVO/m/dir/index.js": 'export default "index.js";\n',
        "KIVO/m/dir/index.ts": 'export default "index.ts";\n',
        "KIVO/lib/x.js": 'export default "cwd lib";\n'}),
    Scenario("txt-not-resolved", check_txt_not_resolved, args=UNTIL_DONE, files={
        "KIVO/main.js": 'import t from "./notes.txt";\nlog(t);\n', "KIVO/notes.txt": "hello\n"}),
    Scenario("json", check_json, args=UNTIL_DONE, files={
        "KIVO/main.js": 'import d from "./data.json";\nlog(d);\n',
        "KIVO/data.json": '{"a": [1, 2]}',
        "KIVO/other.js": 'import d from "./bad.json";\n',
        "KIVO/bad.json": '{"a": 1,}'}),
    # a binary file as a script, a module and a JSON file saved in a legacy code page
    Scenario("not-utf8", check_not_utf8, args=UNTIL_DONE, files={
        "KIVO/bin.js": bytes(range(128, 256)),
        "KIVO/main.js": 'import "./lib/latin1.js";\n',
        "KIVO/lib/latin1.js": 'log("caf\xe9");\n'.encode("latin-1"),
        "KIVO/data.js": 'import d from "./latin1.json";\n',
        "KIVO/latin1.json": '{"name": "caf\xe9"}'.encode("latin-1")}),
    Scenario("dirname", check_dirname, args=UNTIL_DONE, files={"KIVO/paths.js": "log(__dirname, __filename);\n"}),
    Scenario("line-one", check_line_one, args=UNTIL_DONE, files={"KIVO/first.js": "null.x;\n"}),
    Scenario("typescript", check_typescript, args=UNTIL_DONE, timeout=600, files={
        "KIVO/typed.ts": ('import { greet } from "./lib.mts";\n' + INTERFACE +
                          "enum Color { Red, Green, Blue }\n"
                          "namespace N { export const two: number = 2; }\n"
                          "const x: Big | null = null;\n"
                          "log(Color[Color.Blue], N.two, greet('there'), [1, 2, 3].length);\n"),
        "KIVO/lib.mts": "export function greet(who: string): string { return `hi ${who}`; }\n",
        "KIVO/moduled.ts": 'import { seven } from "./seven.mts";\nlog("mts", seven);\n',
        "KIVO/seven.mts": "export const seven: number = 7;\n"}),
    Scenario("typescript-lines", check_typescript_lines, args=UNTIL_DONE, timeout=600,
             files={"KIVO/late.ts": LATE}),
    Scenario("typescript-syntax-error", check_typescript_syntax_error, args=UNTIL_DONE, timeout=600,
             files={"KIVO/broken.ts": "const x: = ;\n"}),
    Scenario("typescript-boot", check_typescript_boot, args=["--frames", "1"], timeout=600,
             files={"KIVO/t.boot.mts": "const answer: number = 42;\nlog('boot', answer);\n"}),
    Scenario("tsconfig-written", check_tsconfig, args=["--frames", "0"]),
    Scenario("tsconfig-kept", check_tsconfig_kept, args=["--frames", "0"], files={"KIVO/tsconfig.json": "mine"}),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_modules(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
