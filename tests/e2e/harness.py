"""Runs the standalone host over a scenario's game folder, on Linux (the i386 or x64 build) or,
batched into one VM run, on Windows under Wine.

A scenario is data: files to lay out, the host's file name and arguments, and a check over the
outcome. The same scenarios serve both platforms; `Outcome.windows` tells a check where it ran.
"""
from __future__ import annotations

import dataclasses
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import time
from typing import Callable, Optional

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHARED = pathlib.Path(os.environ.get("KIVO_SHARED", ROOT.parent / "shared"))
DEFINITIONS = ("unknown_x86.json", "unknown_x86.enums.mts")


@dataclasses.dataclass
class Outcome:
    game: pathlib.Path      # the folder the host ran in (its working directory)
    returncode: int
    stdout: str
    stderr: str
    windows: bool
    elapsed: float = 0.0    # seconds the host ran (Linux only)
    # Each run's exit status, in order, for a scenario that runs the host several times; the
    # runs stop at the first that fails, whose status is then `returncode`.
    run_codes: list[int] = dataclasses.field(default_factory=list)
    # Windows: the hang reports (threads' stacks) of runs that never ended after the host's
    # last frame and were run again.
    exit_hangs: list[str] = dataclasses.field(default_factory=list)

    @property
    def kivo(self) -> pathlib.Path:
        return self.game / "KIVO"

    def log_text(self, directory: Optional[pathlib.Path] = None) -> str:
        path = (directory or self.game) / "kivo_vesk.log"
        assert path.is_file(), f"no log at {path}; stderr: {self.stderr[-2000:]}"
        return path.read_text(encoding="utf-8", errors="replace")

    def run_folder(self, run: int) -> pathlib.Path:
        """Where run `run` (from 1) of a scenario with several runs left its log: each run starts
        a new kivo_vesk.log, so the harness keeps a copy of each."""
        return self.game.parent / "runs" / str(run)

    def log_messages(self, directory: Optional[pathlib.Path] = None) -> list[str]:
        """The log's lines without the records' time stamps: "[INFO] message"; the further
        lines of a record that spans several come as they are."""
        return [line[9:] if re.match(r"\d\d:\d\d:\d\d \[", line) else line
                for line in self.log_text(directory).splitlines()]


@dataclasses.dataclass
class Scenario:
    id: str
    check: Callable[[Outcome], None]
    files: dict[str, str | bytes] = dataclasses.field(default_factory=dict)
    args: list[str] = dataclasses.field(default_factory=lambda: ["--frames", "3"])
    exe: str = "kivo-host"          # the host's file stem
    program: str = "kivo-host"      # the program copied under that name (or "sdk-probe")
    setup: Optional[Callable[[pathlib.Path], None]] = None
    linux_only: bool = False        # needs something only the Linux stand-ins offer
    windows_only: bool = False      # needs something only the Windows build has
    # Build products laid beside the program, as a game ships them next to its executable:
    # name in the game folder -> file in the build's bin/.
    beside: dict[str, str] = dataclasses.field(default_factory=dict)
    # The build's kivo_vesk.asi beside the program; off for a scenario whose setup brings the
    # runtime itself (the release package).
    runtime_beside: bool = True
    # The unknown host's command definitions in KIVO/.config (unless the scenario lays out its
    # own), so that start-up finds them current and never goes to the network.
    definitions: bool = True
    timeout: int = 120              # per run
    # Plug-ins of the build (file names in its bin/, such as "Tessel.kivo") put into
    # KIVO/KIVO_PLUGINS.
    plugins: list[str] = dataclasses.field(default_factory=list)
    # Times the host runs in a row over the same folder, each a new process (as a user starts
    # a game again); see Outcome.run_codes and Outcome.run_folder. The runs stop at a status
    # outside `runs_go_on_after` (kivo-host's 1 says a script ended with an error: a scenario
    # about errors goes on after it).
    runs: int = 1
    runs_go_on_after: tuple[int, ...] = (0,)
    # kivo-host runs its frames in real time and copies the log to standard output unless told
    # otherwise; scenarios ask for instant frames and a quiet standard output unless they test
    # the defaults themselves.
    host_defaults: bool = False

    def command_args(self) -> list[str]:
        if self.program != "kivo-host" or self.host_defaults:
            return list(self.args)
        return ["--instant", "--no-echo", *self.args]

    def lay_out(self, game: pathlib.Path, bin_dir: pathlib.Path, suffix: str,
                binaries: bool = True) -> None:
        game.mkdir(parents=True, exist_ok=True)
        if binaries:
            shutil.copy2(bin_dir / f"{self.program}{suffix}", game / f"{self.exe}{suffix}")
            if self.runtime_beside:
                shutil.copy2(bin_dir / "kivo_vesk.asi", game / "kivo_vesk.asi")
            for name, built in self.beside.items():
                shutil.copy2(bin_dir / built, game / name)
        if self.definitions:
            config = game / "KIVO" / ".config"
            config.mkdir(parents=True, exist_ok=True)
            for name in DEFINITIONS:
                shutil.copyfile(SHARED / "fixtures/definitions" / name, config / name)
        for name in self.plugins:
            folder = game / "KIVO" / "KIVO_PLUGINS"
            folder.mkdir(parents=True, exist_ok=True)
            shutil.copy2(bin_dir / name, folder / name)
        for name, content in self.files.items():
            path = game / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            else:
                path.write_bytes(content.encode("utf-8"))
        if self.setup:
            self.setup(game)


def emulator_for(build: pathlib.Path) -> list[str]:
    configured = os.environ.get("KIVO_EMULATOR")
    if configured is not None:
        return shlex.split(configured)
    return ["qemu-i386"] if build.name.startswith("i386") else []


def run_linux(scenario: Scenario, build: pathlib.Path, work: pathlib.Path) -> Outcome:
    game = work / "game"
    scenario.lay_out(game, build / "bin", "")
    env = dict(os.environ)
    env.setdefault("APPDATA", str(work / "appdata"))
    if "tsan" in build.name:
        env.setdefault("TSAN_OPTIONS", f"suppressions={pathlib.Path(__file__).parent / 'tsan.supp'}")
    command = emulator_for(build) + [str(game / scenario.exe)] + scenario.command_args()
    codes, stdout, stderr = [], "", ""
    started = time.monotonic()
    for run in range(1, scenario.runs + 1):
        done = subprocess.run(command, cwd=game, env=env, capture_output=True, text=True,
                              timeout=scenario.timeout)
        codes.append(done.returncode)
        stdout += done.stdout
        stderr += done.stderr
        if scenario.runs > 1:
            keep_log(game, work / "runs" / str(run))
        if done.returncode not in scenario.runs_go_on_after:
            break
    return Outcome(game, codes[-1], stdout, stderr, windows=False,
                   elapsed=time.monotonic() - started, run_codes=codes)


def keep_log(game: pathlib.Path, folder: pathlib.Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    if (game / "kivo_vesk.log").is_file():
        shutil.copyfile(game / "kivo_vesk.log", folder / "kivo_vesk.log")


# Runs one host process under a time limit. A process still there at the limit has its threads'
# stacks written to the report file named first (winedbg attaches to it) before it is killed;
# the status is then 124, as `timeout` gives.
WINDOWS_PRELUDE = r"""
run_host() {  # limit-seconds report-file command...
  local limit=$1 report=$2; shift 2
  "$@" &
  local pid=$!
  ( sleep "$limit"; kill -0 $pid 2> /dev/null || exit 0
    { local procs=$(winedbg --command "info proc")
      echo "$procs"
      local wpid=$(awk -v exe="$(basename "$2")" 'index($0, exe) {print $1; exit}' <<< "$procs")
      [ -n "$wpid" ] && printf 'attach 0x%s\nbt all\ndetach\nquit\n' "$wpid" | timeout 120 winedbg
    } > "$report" 2>&1
    kill -9 $pid ) &
  local dog=$!
  wait $pid
  local code=$?
  if [ -f "$report" ]; then wait $dog; return 124; fi
  kill $dog 2> /dev/null
  return $code
}
"""


# One Wine session for the whole batch: without a Windows process left running, each host's start
# sets the session up anew (wineboot, the services, the device manager) and its end tears it
# down, which costs several times what the host itself does in the emulated machine. A console
# reading a pipe that never delivers keeps the session.
WINDOWS_SESSION = "wineserver -p\nsleep infinity | wine cmd > /dev/null 2>&1 &\n"


def host_threads(report: str, exe: str) -> str:
    """The host process's threads from a hang report (the debugger lists every process)."""
    blocks = re.split(r"(?m)^(?=Backtracing for thread )", report)
    return "".join(b for b in blocks if b.startswith("Backtracing") and f"\\{exe}.exe)" in b.split("\n", 1)[0])


def symbolize(report: str, bin_dir: pathlib.Path, exe: str, program: str) -> str:
    """Names the frames of our own modules in a hang report ("in kivo_vesk.asi (+0x1234)" gets
    "= function file:line"), from the build's binaries."""
    frame = re.compile(r"in (\S+) \(\+0x([0-9a-f]+)\)")
    offsets: dict[str, list[str]] = {}
    for module, offset in frame.findall(report):
        offsets.setdefault(module, []).append(offset)
    names: dict[tuple[str, str], str] = {}
    for module, found in offsets.items():
        # the host's own frames name it by the stem it ran under
        binary = bin_dir / (f"{program}.exe" if module in (exe, f"{exe}.exe") else module)
        if not binary.is_file() or shutil.which("i686-w64-mingw32-addr2line") is None:
            continue
        try:
            header = subprocess.run(["i686-w64-mingw32-objdump", "-p", str(binary)], capture_output=True,
                                    text=True, timeout=60).stdout
            base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", header).group(1), 16)
            lines = subprocess.run(["i686-w64-mingw32-addr2line", "-f", "-C", "-e", str(binary),
                                    *[hex(base + int(o, 16)) for o in found]],
                                   capture_output=True, text=True, timeout=60).stdout.splitlines()
        except (OSError, subprocess.SubprocessError, AttributeError):
            continue
        for offset, function, place in zip(found, lines[0::2], lines[1::2]):
            names[(module, offset)] = f"{function} {place.rsplit('/', 1)[-1]}"
    return frame.sub(lambda m: f"{m.group(0)} = {names[(m.group(1), m.group(2))]}"
                     if (m.group(1), m.group(2)) in names else m.group(0), report)


def run_windows_batch(scenarios: list[Scenario], build: pathlib.Path,
                      work: pathlib.Path) -> dict[str, Outcome]:
    """Lays out every scenario under one job folder, runs them all in one VM start, and returns
    each scenario's outcome from the copied-back folders.

    A run that outlives its limit without the runtime's shut-down having begun is run once more:
    now and then Wine's process exit waits for ever after the host's last frame (see the hang
    report it leaves, `Outcome.exit_hangs`); a run that hangs again fails its row."""
    job = work / "job"
    lines = ["#!/bin/bash", "cd /tmp/work", WINDOWS_PRELUDE, WINDOWS_SESSION]
    # The programs go in once: a copy in each of a hundred folders would not fit the machine's
    # memory-backed /tmp. Each scenario gets its copies just before it runs and drops them after.
    (job / "bin").mkdir(parents=True, exist_ok=True)
    for name in ({f"{s.program}.exe" for s in scenarios} | {"kivo_vesk.asi"}
                 | {built for s in scenarios for built in s.beside.values()}):
        shutil.copy2(build / "bin" / name, job / "bin" / name)
    for index, scenario in enumerate(scenarios):
        folder = f"s{index:03d}"
        scenario.lay_out(job / folder / "game", build / "bin", ".exe", binaries=False)
        exe = shlex.quote(f"{folder}/game/{scenario.exe}.exe")
        beside = {shlex.quote(f"{folder}/game/{name}"): shlex.quote(built)
                  for name, built in scenario.beside.items()}
        runtime = f"; cp bin/kivo_vesk.asi {folder}/game/" if scenario.runtime_beside else ""
        lines.append(f"cp bin/{shlex.quote(scenario.program)}.exe {exe}{runtime}"
                     + "".join(f"; cp bin/{built} {name}" for name, built in beside.items()))
        args = " ".join(shlex.quote(a) for a in scenario.command_args())
        keep = ("mkdir -p ../runs/$run && cp kivo_vesk.log ../runs/$run/ 2> /dev/null; "
                if scenario.runs > 1 else "")
        host = f"wine {shlex.quote(scenario.exe)}.exe {args} >> ../stdout 2>> ../stderr"
        lines.append(
            f"(cd {folder}/game && for run in $(seq {scenario.runs}); do "
            f"run_host {scenario.timeout} ../hang-$run.txt {host}; code=$?; "
            f"if [ $code = 124 ] && ! grep -qs 'host shut down' kivo_vesk.log; then "
            f"mv ../hang-$run.txt ../exit-hang-$run.txt; "
            f"run_host {scenario.timeout} ../hang-$run.txt {host}; code=$?; fi; "
            f"echo $code >> ../rcs; {keep}"
            f"case $code in {'|'.join(str(c) for c in scenario.runs_go_on_after)}) ;; *) break ;; esac; "
            f"done; echo $code > ../rc)")
        lines.append(f"rm -f {exe} {folder}/game/kivo_vesk.asi " + " ".join(beside))
    lines.append("wineserver -k")
    (job / "run.sh").write_text("\n".join(lines) + "\n")
    env = dict(os.environ)
    env.setdefault("WINEVM_DIR", "/var/cache/kivo-winevm")
    subprocess.run([str(SHARED / "tools/winevm/run-in-wine.sh"), "-t", "2700", str(job), "--",
                    "bash", "run.sh"], env=env, capture_output=True, text=True, timeout=3300)
    outcomes = {}
    for index, scenario in enumerate(scenarios):
        folder = job / f"s{index:03d}"
        rc_file = folder / "rc"
        rc_text = rc_file.read_text().strip() if rc_file.is_file() else ""
        rc = int(rc_text) if rc_text.isdigit() else 125  # the machine failed before it wrote one
        read = lambda name: (folder / name).read_text(errors="replace") if (folder / name).is_file() else ""
        outcomes[scenario.id] = Outcome(folder / "game", rc, read("stdout"), read("stderr"),
                                        windows=True, run_codes=[int(c) for c in read("rcs").split()],
                                        exit_hangs=[symbolize(host_threads(path.read_text(errors="replace"), scenario.exe),
                                                              build / "bin", scenario.exe, scenario.program)
                                                    for path in sorted(folder.glob("exit-hang-*.txt"))])
    return outcomes
