"""The globals scripts see, in the standalone host: log output, exit, runScript, events sent by
scripts, the text box and the version objects."""
import pytest

from harness import Outcome, Scenario
from test_scripts import LISTENER, created, errors, frames, scripts

# (expression list as the script writes it, the logged text after the name prefix)
LOG_CASES = [
    ('"a", 1, true, null, undefined', '"a" 1 true null undefined'),
    ('"say \\"hi\\"\\\\", "t\\tr\\rn\\n0\\0", "\\x01\\x7f", "é→😀"',
     '"say \\"hi\\"\\\\" "t\\tr\\rn\\n0\\0" "\\u{1}\\u{7f}" "é→😀"'),
    ('[1, [2]], [], {}', '[ 1, [ 2 ] ] [  ] {  }'),
    ('{ a: 1, "b c": [true, { d: null }] }', '{ "a": 1, "b c": [ true, { "d": null } ] }'),
    ('(() => { const o = { a: 1 }; o.self = o; return o; })()', '{ "a": 1, "self": [Circular] }'),
    ('(() => { const a = [1]; a.push(a); return a; })()', '[ 1, [Circular] ]'),
    ('(() => { const x = { v: 1 }; return [x, x]; })()', '[ { "v": 1 }, { "v": 1 } ]'),
    ('function f() {}, () => 1, { m() {} }', 'function () function () { "m": function () }'),
    ('1.5, -0, NaN, 10n, Symbol("s")', '1.5 0 NaN 10 Symbol(s)'),
    ('', ''),
]


def check_log_shapes(o: Outcome):
    m = o.log_messages()
    for index, (_, expected) in enumerate(LOG_CASES):
        line = f'[INFO] ["shapes"] {index} {expected}'.rstrip() if expected else '[INFO] ["shapes"] '
        assert line in m, f"case {index}: {line!r} not among {[x for x in m if 'shapes' in x]}"
    assert not errors(o)


def log_script() -> str:
    lines = []
    for index, (values, expected) in enumerate(LOG_CASES):
        lines.append(f"log({index}, {values});" if values else "log();")
    return "\n".join(lines) + "\n"


def check_exit_not_caught(o: Outcome):
    # exit always exits: neither a catch nor a finally block of the script runs
    m = o.log_messages()
    assert '[INFO] ["caught"] Exit reason: not yet' in m
    assert not [x for x in m if x.startswith('[INFO] ["caught"]') and "Exit reason" not in x], m
    assert '[INFO] script "caught" has been disposed' in m
    assert not errors(o)


RUN_SCRIPT = """
const tries = [
  () => KIVO.runScript("notes.txt"),
  () => KIVO.runScript("./old.cs"),
  () => KIVO.runScript("./lib/kid.js", { b: true }),
  () => KIVO.runScript("./lib/kid.js", { u: undefined }),
  () => KIVO.runScript("./lib/kid.js", { a: [1] }),
];
for (const t of tries) {
  try { t(); log("no error"); } catch (e) { log(e.message); }
}
KIVO.runScript("./lib/kid.js", { n: 1.5, s: "text" });
log("spawned");
"""

KID = 'log(typeof n, n, typeof s, s);\n'


def check_run_script(o: Outcome):
    m = o.log_messages()
    said = [x[len('[INFO] ["parent"] '):] for x in m if x.startswith('[INFO] ["parent"] ')]
    assert said == [
        '"A spawned script\'s extension must be one of: .mjs, .js, .ts, .mts, .cs, .s"',
        '"Can\'t spawn a CS script because compiled scripts are delegated or disabled"',
        '"Unknown argument type bool in spawn"',
        '"Unknown argument type undefined in spawn"',
        '"Unknown argument type array in spawn"',
        '"spawned"',
    ]
    kid = m.index('[INFO] ["kid"] "number" 1.5 "string" "text"')
    assert m.index('[INFO] ["parent"] "spawned"') < kid, "the child runs after its parent's turn"
    assert m.count(created("kid")) == 1, "only the successful call starts a script"
    assert not errors(o)


EVENTS = LISTENER + """try {
  KIVO.lastEvents = [{ name: "a", data: "1" }, { data: "2" }, { name: "c" }];
} catch (e) {
  log(e.message);
}
"""


def check_event_without_name(o: Outcome):
    m = o.log_messages()
    assert '[INFO] ["sender"] "An event needs a name text"' in m
    assert '[INFO] ["sender"] [ { "name": "a", "data": 1 } ]' in m, "the earlier element was queued"


TEXT_BOX = 'showTextBox("Hello, player");\ntry { showTextBox(); } catch (e) { log(e.message); }\n'


def check_text_box_printed(o: Outcome):
    assert "[text box] Hello, player" in o.stdout.splitlines()
    assert '[INFO] ["box"] "Error calling function with 0 argument(s) while 1..1 expected"' in o.log_messages()


def check_text_box_without_host(o: Outcome):
    m = o.log_messages()
    failed = [x for x in errors(o) if "help-message" in x]
    assert failed == ["[ERROR] Can't show a text box: the host has no help-message function"], errors(o)
    assert "[text box]" not in o.stdout


VERSIONS = """
const v = (x) => x === undefined ? "none" : [x.major, x.minor, x.patch, x.pre, x.build, String(x)].join(",");
log(v(KIVO.version), v(KIVO.apiVersion), v(KIVO.hostVersion));
log(KIVO.version);
"""


def check_versions(o: Outcome):
    host = "1,5,1,,0,1.5.1.0" if o.windows else "none"
    m = o.log_messages()
    assert f'[INFO] ["ver"] "1,5,1,,,1.5.1" "0,236,,,,0.236" "{host}"' in m
    assert '[INFO] ["ver"] { "major": "1", "minor": "5", "patch": "1", "pre": undefined, "build": undefined }' in m


def check_host_version_file(o: Outcome):
    assert '[INFO] ["ver"] "1,5,1,,,1.5.1" "0,236,,,,0.236" "1,0,0,,7,1.0.0.7"' in o.log_messages()


TRACE = 'KIVO.debug.trace(true);\nwait(5);\nshowTextBox("traced");\nKIVO.debug.trace(false);\nwait(6);\n'


def check_trace(o: Outcome):
    m = o.log_messages()
    assert '[INFO] ["tracer"] wait(5)' in m
    assert '[INFO] ["tracer"] showTextBox(traced)' in m
    assert '[INFO] ["tracer"] wait(6)' not in m


# Enough frames for slow machines; the run ends once every script has.
UNTIL_DONE = frames(600, "--until-no-scripts")

NO_CS = "[General]\r\nAllowCs=0\r\n\r\n[Host]\r\n"

SCENARIOS = [
    Scenario("log-shapes", check_log_shapes, files=scripts(**{"shapes.js": log_script()}), args=UNTIL_DONE),
    Scenario("exit-not-caught", check_exit_not_caught, files=scripts(**{"caught.js": (
        'try { exit("not yet"); } catch (e) { log("caught", e.message); } finally { log("finally"); }\n'
        'log("still here");\n')}),
        args=UNTIL_DONE),
    Scenario("run-script", check_run_script,
             files={**scripts(**{"parent.js": RUN_SCRIPT, "lib/kid.js": KID}),
                    "KIVO/.config/kivo.ini": NO_CS},
             args=UNTIL_DONE),
    Scenario("event-without-name", check_event_without_name,
             files=scripts(**{"sender.js": EVENTS}), args=UNTIL_DONE),
    Scenario("text-box-printed", check_text_box_printed,
             files=scripts(**{"box.js": TEXT_BOX}), args=UNTIL_DONE),
    Scenario("text-box-without-host", check_text_box_without_host,
             files=scripts(**{"box.js": 'showTextBox("x");\n'}), args=[*UNTIL_DONE, "--no-text-box"]),
    Scenario("versions", check_versions, files=scripts(**{"ver.js": VERSIONS}), args=UNTIL_DONE),
    Scenario("host-version-file", check_host_version_file,
             files={**scripts(**{"ver.js": VERSIONS}), "kivo-host.version": "1.0.0.7\n"},
             args=UNTIL_DONE, linux_only=True),
    Scenario("trace", check_trace, files=scripts(**{"tracer.js": TRACE}), args=UNTIL_DONE),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_bindings(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
