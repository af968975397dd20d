"""The user's guide (docs/*.md) runs: every fenced code block carries an HTML comment right
before it saying what the block is, and the blocks of a page that belong together become one run
of the standalone host (or of a substitute game) whose log, output and files are checked against
what the guide shows. A block without such a comment fails, so nothing enters the guide unchecked.

The comment holds one `key: value` (or a bare `key`) per line, for example
`<!-- file: KIVO/hello.js -->` or `<!-- log -->`:

  file: PATH       the block is saved at PATH (relative to the game folder) for its run
  edit: I:PATH     the block is written to PATH while the host runs, before frame I (kivo-host's
                   --edit), as a user saves a file while the game runs
  run: NAME        the run the block belongs to; without it a `file` block starts a run of its
                   own, and any other block belongs to the last run named on the page
  host: gta3       the run happens in the substitute GTA III instead of kivo-host
  plugin: NAME     the build's plug-in NAME (such as Parvin.kivo) goes into KIVO/KIVO_PLUGINS
  definitions: PATH  the run's KIVO/.config gets this file of the repository in place of the
                   fixture of the same name (definitions that name a plug-in's commands)
  cs: PATH         the test lays a small compiled script at PATH (it shows help text HELP2 and
                   waits): compiled scripts are binary and not printed in the guide
  expect: TEXT     the run's log has a record TEXT
  prints: TEXT     the host printed the line TEXT (the substitute game prints "help: TEXT" for
                   each help text it shows, kivo-host "[text box] TEXT")
  log:             the block's lines are records of the run's log, in this order
  produces: PATH   after the run the file PATH holds the block's lines, together
  typecheck        after the run the type checker accepts the KIVO folder as an editor sees it:
                   the TypeScript samples against the typings and tsconfig.json start-up wrote
  quote: PATH      the block appears verbatim in PATH (relative to the repository); with `file`
                   it is also saved for a run
  command:         the block's lines are kivo-host command lines, their options those of
                   `kivo-host --help`; with `run:` the run gets their options too (a frame
                   count among them replaces the test's)

Log lines are compared without their time stamp, and the level may be left out; "…" stands for
any text, and paths are compared with "/" as the separator.
"""
from __future__ import annotations

import dataclasses
import functools
import re
import shlex
import subprocess

import pytest

from harness import ROOT, Outcome, Scenario
from test_games import GTA3, NO_DOWNLOADS, helper_cs

DOCS = ROOT / "docs"
TSC = ROOT / ".deps/tsc/bin/tsc"
FENCE = re.compile(r"^```(\S*)\s*$")
COMMENT = re.compile(r"<!--(.*?)-->", re.S)
KEYS = {"file", "edit", "run", "host", "plugin", "definitions", "cs", "expect", "prints", "log",
        "produces", "typecheck", "quote", "command"}
STAMP = re.compile(r"^\d\d:\d\d:\d\d ")
LEVEL = re.compile(r"^\[(INFO|WARN|ERROR)\] ")

# Given game time, real time between frames (script threads load while frames go on), and an end
# once nothing is left to run: the explicit options work whatever kivo-host's defaults are.
KIVO_HOST = ["--frame-ms", "100", "--sleep-ms", "30", "--until-no-scripts"]
KIVO_HOST_FRAMES = "600"
GAME = ["--sleep-ms", "25"]
GAME_FRAMES = "100"


@dataclasses.dataclass
class Block:
    doc: str
    line: int          # of the opening fence, from 1
    lang: str
    text: str
    directives: list[tuple[str, str]]

    @property
    def where(self) -> str:
        return f"docs/{self.doc}:{self.line}"

    def get(self, key: str) -> str | None:
        return next((v for k, v in self.directives if k == key), None)

    def lines(self) -> list[str]:
        return [line for line in self.text.splitlines() if line.strip()]


@dataclasses.dataclass
class Run:
    doc: str
    name: str
    blocks: list[Block] = dataclasses.field(default_factory=list)

    @property
    def where(self) -> str:
        return self.blocks[0].where


def directives_of(comment: str, where: str) -> list[tuple[str, str]]:
    found = []
    for line in comment.strip().splitlines():
        key, _, value = line.strip().partition(":")
        assert key.strip() in KEYS, f"{where}: unknown line in the block's comment: {line!r}"
        found.append((key.strip(), value.strip()))
    return found


def blocks_of(doc) -> tuple[list[Block], list[str]]:
    """The page's fenced blocks with their comments, and its problems (blocks nobody checks)."""
    lines = doc.read_text(encoding="utf-8").splitlines()
    blocks, problems, i = [], [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            if (lines[i].startswith(("    ", "\t")) and i > 0 and not lines[i - 1].strip()
                    and not re.match(r"^\s*([-*]|\d+\.) ", lines[i])):
                problems.append(f"docs/{doc.name}:{i + 1}: an indented code block; fence it and say what it is")
            i += 1
            continue
        end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), None)
        assert end is not None, f"docs/{doc.name}:{i + 1}: the block is never closed"
        # the comment ends on the last non-blank line before the fence
        before = i - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        where = f"docs/{doc.name}:{i + 1}"
        directives = []
        if before >= 0 and lines[before].rstrip().endswith("-->"):
            start = before
            while start > 0 and "<!--" not in lines[start]:
                start -= 1
            match = COMMENT.search("\n".join(lines[start:before + 1]))
            if match:
                directives = directives_of(match.group(1), where)
        if not directives:
            problems.append(f"{where}: a code block without a comment saying how it is checked")
        blocks.append(Block(doc.name, i + 1, opening.group(1), "\n".join(lines[i + 1:end]) + "\n", directives))
        i = end + 1
    return blocks, problems


def collect():
    runs: dict[str, Run] = {}
    quotes, commands, problems = [], [], []
    for doc in sorted(DOCS.glob("*.md")):
        blocks, found = blocks_of(doc)
        problems += found
        last = None
        for block in blocks:
            if not block.directives:
                continue
            if block.get("quote") is not None:
                quotes.append(block)
                if not block.get("file"):
                    continue
            if block.get("command") is not None:
                commands.append(block)
                if not block.get("run"):
                    continue
            name = block.get("run") or block.get("file") or last
            if name is None:
                problems.append(f"{block.where}: the block belongs to no run")
                continue
            key = f"{doc.stem}/{name}"
            runs.setdefault(key, Run(doc.name, key)).blocks.append(block)
            last = name
    for run in runs.values():
        if not {key for block in run.blocks for key, _ in block.directives} & {"expect", "prints", "log", "produces"}:
            problems.append(f"{run.where}: the run checks nothing; say what it logs, prints or writes")
    return list(runs.values()), quotes, commands, problems


RUNS, QUOTES, COMMANDS, PROBLEMS = collect()


def pattern(shown: str) -> re.Pattern:
    return re.compile(".*".join(re.escape(part) for part in shown.strip().split("…")))


def matches(shown: str, record: str) -> bool:
    """A line the guide shows against one the host wrote: the same, but for the time stamp, an
    optional level and the stretches "…" stands for."""
    shown, record = STAMP.sub("", shown.strip()), record.strip().replace("\\", "/")
    wanted = pattern(shown)
    return bool(wanted.fullmatch(record) or (not LEVEL.match(shown) and wanted.fullmatch(LEVEL.sub("", record))))


def in_order(shown: list[str], written: list[str], where: str, what: str):
    at = 0
    for line in shown:
        hit = next((j for j in range(at, len(written)) if matches(line, written[j])), None)
        assert hit is not None, (f"{where}: {what} has no {line.strip()!r}"
                                 + (" after the lines before it" if at else "")
                                 + ":\n" + "\n".join(written[-60:]))
        at = hit + 1


def check_run(run: Run, o: Outcome):
    log = o.log_messages()
    for block in run.blocks:
        for key, value in block.directives:
            if key == "expect":
                assert any(matches(value, x) for x in log), (
                    f"{block.where}: the log has no {value!r}:\n" + "\n".join(log[-60:]))
            if key == "prints":
                assert any(matches(value, x) for x in o.stdout.splitlines()), (
                    f"{block.where}: the host never printed {value!r}:\n{o.stdout[-3000:]}")
        if block.get("log") is not None:
            in_order(block.lines(), log, block.where, "the log")
        if block.get("produces"):
            path = o.game / block.get("produces")
            assert path.is_file(), f"{block.where}: the run left no {block.get('produces')}"
            written = path.read_text(encoding="utf-8").replace("\r\n", "\n")
            assert block.text in written, f"{block.where}: {block.get('produces')} holds instead:\n{written}"
        if block.get("typecheck") is not None:
            assert TSC.is_file(), f"no type checker at {TSC}: run tools/fetch-deps.sh deps/tsc.lock"
            done = subprocess.run(["node", str(TSC), "--noEmit", "-p", str(o.kivo)], capture_output=True,
                                  text=True, timeout=300)
            assert done.returncode == 0, f"{block.where}: the type checker refuses:\n{done.stdout}{done.stderr}"
    assert "panicked" not in o.log_text().lower(), f"{run.where}: the runtime panicked:\n{o.log_text()}"


def scenario_of(run: Run) -> Scenario:
    files, args, hosts, plugins = {}, [], set(), []
    for block in run.blocks:
        if block.get("file"):
            files[block.get("file")] = block.text
        if block.get("edit"):
            args += ["--edit", f"{block.get('edit')}={block.text}"]
        if block.get("cs"):
            files[block.get("cs")] = helper_cs("HELP2")
        if block.get("command") is not None:
            args += [word for line in block.lines() for word in shlex.split(line)[1:]]
        if block.get("definitions"):
            source = ROOT / block.get("definitions")
            assert source.is_file(), f"{block.where}: no {block.get('definitions')}"
            files[f"KIVO/.config/{source.name}"] = source.read_bytes()
        if block.get("plugin"):
            plugins.append(block.get("plugin"))
        if block.get("host"):
            hosts.add(block.get("host"))
    assert hosts <= {"gta3"}, f"{run.where}: unknown host {hosts}"
    check = functools.partial(check_run, run)
    if hosts:
        frames = [] if "--frames" in args else ["--frames", GAME_FRAMES]
        return Scenario(f"guide-{run.name}", check, files={**NO_DOWNLOADS, **files}, exe=GTA3.exe,
                        program=GTA3.program, setup=GTA3.setup, args=GAME + frames + args,
                        plugins=plugins)
    frames = [] if "--frames" in args else ["--frames", KIVO_HOST_FRAMES]
    return Scenario(f"guide-{run.name}", check, files=files, args=KIVO_HOST + frames + args,
                    plugins=plugins)


def check_commands(o: Outcome):
    """The options the guide's command lines use are those kivo-host offers, with their values."""
    usage = o.stderr + o.stdout
    options = dict(re.findall(r"^\s+(--[a-z-]+)( \S+)?", usage, re.M))
    assert options, usage
    for block in COMMANDS:
        for line in block.lines():
            words = shlex.split(line)
            assert words[0] == "kivo-host", f"{block.where}: not a kivo-host command: {line}"
            i = 1
            while i < len(words):
                assert words[i] in options, f"{block.where}: kivo-host has no option {words[i]}:\n{usage}"
                i += 2 if options[words[i]] else 1
            assert i == len(words), f"{block.where}: {words[-1]} needs a value"


SCENARIOS = [scenario_of(run) for run in RUNS] + [
    Scenario("guide-help", check_commands, args=["--help"], definitions=False)]


def test_every_block_is_checked():
    assert not PROBLEMS, "\n".join(PROBLEMS)


@pytest.mark.parametrize("block", QUOTES, ids=[b.where for b in QUOTES])
def test_quotes_are_verbatim(block):
    source = ROOT / block.get("quote")
    assert source.is_file(), f"{block.where}: quotes {block.get('quote')}, which does not exist"
    assert block.text in source.read_text(encoding="utf-8").replace("\r\n", "\n"), (
        f"{block.where}: the excerpt is not, as shown, in {block.get('quote')}")


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_guide(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
