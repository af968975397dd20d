"""JavaScript scripts in the standalone host: turns, waits, timers, errors, events, boot scripts."""
import json
import pathlib

import pytest

from harness import Outcome, Scenario

# A given clock (100 ms per frame, so TIMERA moves in steps of 100) with real time between
# frames, so script threads get going.
def frames(count: int, *extra: str) -> list[str]:
    return ["--frames", str(count), "--frame-ms", "100", "--sleep-ms", "30", *extra]


# Scripts that end by themselves: as many frames as a slow machine needs to load them, no more.
UNTIL_DONE = frames(600, "--until-no-scripts")


def scripts(**sources: str) -> dict[str, str]:
    return {f"KIVO/{name}": text for name, text in sources.items()}


def created(name: str) -> str:
    return f'[INFO] Successfully loaded {name}.js and created a script with the name "{name}"'


def disposed(name: str) -> str:
    return f'[INFO] script "{name}" has been disposed'


def errors(o: Outcome) -> list[str]:
    return [m for m in o.log_messages() if m.startswith("[ERROR]")]


def check_sync_once(o: Outcome):
    m = o.log_messages()
    assert m.count('[INFO] ["hello"] "once"') == 1
    assert m.index(created("hello")) < m.index('[INFO] ["hello"] "once"') < m.index(disposed("hello"))
    assert not errors(o)


def check_wait_1000(o: Outcome):
    # woken in the first frame at or after its wake time, its timer having run on meanwhile
    assert '[INFO] ["waiter"] "delta" 1000' in o.log_messages()


def check_async_wait_0(o: Outcome):
    assert '[INFO] ["later"] "delta" 100' in o.log_messages()


def check_runaway(o: Outcome):
    m = o.log_messages()
    timed_out = m.index("[ERROR] script spin, has timed out after the default timeout of 2 seconds")
    assert m[timed_out + 1] == "[INFO] LastCommandDebugInfo { name: \"\", input: [], output: [], if_result: false }"
    assert m[timed_out + 2] == "[INFO] Last events: none"
    assert m[timed_out + 3] == '[INFO] script "spin" was stopped at:'
    stack = "\n".join(m[timed_out + 4:timed_out + 6])
    assert "at hang (" in stack and "spin.js:3)" in stack, "the stack names where it hung"
    assert m.index(disposed("spin")) > timed_out
    # the other script kept its turns, and was not held up again
    assert m.count('[INFO] ["other"] "turn"') >= 3
    assert m[-1] == "[INFO] Exit"


def check_exit(o: Outcome):
    m = o.log_messages()
    assert '[INFO] ["quit"] Exit reason: why' in m
    assert m.count('[INFO] ["quiet"] "before"') == 1 and '[INFO] ["quiet"] "after"' not in m
    assert disposed("quit") in m and disposed("quiet") in m
    assert not errors(o)


def check_uncaught(o: Outcome):
    assert len(errors(o)) == 1
    text = o.log_text()
    start = text.index("[ERROR] ")
    record = text[start:text.index("\n[", start) if "\n[" in text[start:] else len(text)]
    assert "boom" in record and "bad.js:3" in record, record
    assert disposed("bad") in o.log_messages()


# Listens until 20 turns after the first events it saw (a second delivery would be logged
# again), then ends: the rows run until no script is left.
LISTENER = """
async function listen() {
  let left = -1;
  while (left !== 0) {
    await asyncWait(0);
    const events = KIVO.lastEvents;
    if (events.length) {
      log(events);
      if (left < 0) left = 20;
    }
    if (left > 0) left--;
  }
}
listen();
"""


# A script sees the events of a frame only once its module has run, which takes a slow machine
# (Wine in an emulated one) more than a few frames: the pair comes again every 60 frames, while a
# listener ends 20 frames after the first pair it saw.
HOST_EVENTS = [arg for frame in range(6, 600, 60) for arg in ("--event", f"{frame}:a:1", "--event", f"{frame}:b")]


def check_events(o: Outcome):
    m = o.log_messages()
    line = '[ { "name": "a", "data": 1 }, { "name": "b", "data": undefined } ]'
    assert m.count(f'[INFO] ["listen1"] {line}') == 1
    assert m.count(f'[INFO] ["listen2"] {line}') == 1
    assert not any('["starter"]' in x for x in m), "a script still starting sees no events"


def check_events_from_scripts(o: Outcome):
    m = o.log_messages()
    assert '[INFO] ["listen1"] [ { "name": "x", "data": 1 } ]' in m
    assert '[INFO] ["sender"] [ { "name": "x", "data": 1 } ]' in m, "the sender sees its own event"


def check_allow_js_off(o: Outcome):
    m = o.log_messages()
    assert not any("TriggerEvent" in x or "created a script" in x or "Event queue" in x for x in m)


def check_boot(o: Outcome):
    m = o.log_messages()
    assert m.count('[INFO] ["x.boot"] "sync" "undefined"') == 1
    assert '[INFO] ["x.boot"] "later"' not in m, "only the synchronous part of a boot script runs"
    assert '[INFO] Successfully executed script x.boot.mjs with the name "x.boot"' in m


def check_boot_again_at_init(o: Outcome):
    assert o.log_messages().count('[INFO] ["x.boot"] "sync" "undefined"') == 2


def check_native_errors(o: Outcome):
    m = o.log_messages()
    # The standalone host has no command routines: the call reaches the end of the command step.
    assert '[ERROR] ["calls"] 000000: Unknown opcode 0001' in m
    assert '[INFO] ["calls"] "Error in command WAIT"' in m
    assert '[INFO] ["calls"] "Command with the name NO_SUCH not found"' in m
    assert m.count('[INFO] ["calls"] "still here"') == 1
    assert o.returncode == 0 and m[-1] == "[INFO] Exit"


def with_wait_command(game: pathlib.Path):
    """The unknown host's definitions with WAIT added, so that the name is found and the call
    goes as far as the host's command step."""
    path = game / "KIVO/.config/unknown_x86.json"
    library = json.loads(path.read_text(encoding="utf-8"))
    library["extensions"][0]["commands"].append(
        {"id": "0001", "name": "WAIT", "num_params": 1, "input": [{"name": "time", "type": "int"}]})
    path.write_text(json.dumps(library), encoding="utf-8")


NATIVE_CALLS = """for (const name of ["WAIT", "NO_SUCH"]) {
  try { native(name, 0); } catch (e) { log(e.message); }
}
wait(0);
log("still here");
"""

BOOT = scripts(**{"x.boot.mjs": 'Promise.resolve().then(() => log("later"));\nlog("sync", typeof wait);\n'})

SCENARIOS = [
    Scenario("sync-once", check_sync_once, files=scripts(**{"hello.js": 'log("once");\n'}),
             args=UNTIL_DONE),
    Scenario("wait-1000", check_wait_1000,
             files=scripts(**{"waiter.js": 'const a = TIMERA;\nwait(1000);\nlog("delta", TIMERA - a);\n'}),
             args=UNTIL_DONE),
    Scenario("async-wait-0", check_async_wait_0, files=scripts(**{"later.js": (
        "async function f() {\n  const a = TIMERA;\n  await asyncWait(0);\n  log(\"delta\", TIMERA - a);\n}\nf();\n")}),
        args=UNTIL_DONE),
    Scenario("runaway", check_runaway, files=scripts(**{
        "spin.js": 'log("spin");\nfunction hang() {\n  for (;;) {}\n}\nhang();\n',
        "other.js": 'for (;;) { log("turn"); wait(0); }\n'}),
        args=frames(8)),
    Scenario("exit", check_exit, files=scripts(**{
        "quit.js": 'exit("why");\n',
        "quiet.js": 'log("before");\nexit();\nlog("after");\n'}), args=UNTIL_DONE),
    Scenario("uncaught", check_uncaught, files=scripts(**{
        "bad.js": 'function f() {\n  const x = 1;\n  throw new Error("boom");\n}\nf();\n'}), args=UNTIL_DONE),
    Scenario("events", check_events, files=scripts(**{
        "listen1.js": LISTENER, "listen2.js": LISTENER,
        "starter.js": "for (let i = 0; i < 40; i++) { wait(0); if (KIVO.lastEvents.length) log(KIVO.lastEvents); }\n"}),
        args=[*UNTIL_DONE, *HOST_EVENTS]),
    Scenario("events-from-scripts", check_events_from_scripts, files=scripts(**{
        "listen1.js": LISTENER,
        "sender.js": LISTENER.replace("listen();", 'listen();\nKIVO.lastEvents = [{ name: "x", data: "1" }];')}),
        args=UNTIL_DONE),
    Scenario("allow-js-off", check_allow_js_off,
             files={**scripts(**{"hello.js": 'log("once");\n'}),
                    "KIVO/.config/kivo.ini": "[General]\r\nAllowJs=0\r\n\r\n[Host]\r\n"},
             args=frames(4, "--event", "2:a:1")),
    Scenario("native-errors", check_native_errors, files=scripts(**{"calls.js": NATIVE_CALLS}),
             setup=with_wait_command, args=UNTIL_DONE),
    Scenario("boot", check_boot, files=BOOT, args=["--frames", "2", "--no-init"]),
    Scenario("boot-again-at-init", check_boot_again_at_init, files=BOOT, args=["--frames", "2"]),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_scripts(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
