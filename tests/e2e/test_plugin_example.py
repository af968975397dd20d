"""The example plug-in (examples/plugin) as a user installs it: Example.kivo in KIVO/KIVO_PLUGINS,
the standalone host's definitions that name its commands, and the example's own script and data
file; plus the loader's edges (escaping, a refused file)."""
import re
import shutil

import pytest

from harness import ROOT, Outcome, Scenario
from test_scripts import UNTIL_DONE, disposed, errors, scripts

EXAMPLE = ROOT / "examples" / "plugin" / "KIVO"

# Each line of ödd.kv and the entry it gives (or none): the loader must escape what JSON needs.
# The file's name is not ASCII: the loader opens the UTF-8 path it is given by that name.
ODD_LINES = [
    ('quote = say "hi"', '"quote": "say \\"hi\\""'),
    ("back = C:\\games\\", '"back": "C:\\\\games\\\\"'),
    ("tab = a\tb\x01", '"tab": "a\\tb\\u{1}"'),
    ("  spaced  =  kept inside  \r", '"spaced": "kept inside"'),
    ("sum = 1+1=2", '"sum": "1+1=2"'),
    ("café = crème", '"café": "crème"'),
    ("empty =", '"empty": ""'),
    ("# note = skipped", None),
    ("no equals sign", None),
    ("", None),
]

# A refused file fails the import, and so the loading of the script that asks for it.
EDGES = {"edges.js": 'import odd from "./ödd.kv";\nlog(odd);\n',
         "big.js": 'import big from "./big.kv";\nlog("not reached");\n'}


def lay_out(game):
    for name in ("shop.js", "prices.kv"):
        shutil.copy2(EXAMPLE / name, game / "KIVO" / name)
    # The standalone host's definitions, where the example's commands are described.
    shutil.copytree(ROOT / "examples" / "KIVO" / ".config", game / "KIVO" / ".config", dirs_exist_ok=True)
    (game / "KIVO" / "big.kv").write_bytes(b"k = v\n" * 200_000)  # over the loader's 1 MiB


def check_example(o: Outcome):
    m = o.log_messages()
    assert "[INFO] Example plug-in 1.0" in m
    for name in ("EXAMPLE_FORMAT_PRICE", "EXAMPLE_IS_FRAME_REACHED", "EXAMPLE_GET_FRAME_COUNT"):
        assert f"[INFO] Registering command {name}" in m
    assert '[INFO] Registering a custom loader for glob "*.kv"' in m
    assert "[INFO] Example: first frame at 100 ms" in m
    shop = [x for x in m if x.startswith('[INFO] ["shop"]')]
    assert shop[:3] == ['[INFO] ["shop"] "3 x apple = 3.75" 3.75',
                        '[INFO] ["shop"] "Error in command EXAMPLE_FORMAT_PRICE"',
                        '[INFO] ["shop"] "frame 1000000 reached:" false'], shop
    counted = re.fullmatch(r'\[INFO\] \["shop"\] "frames so far:" (\d+)', shop[3] if len(shop) > 3 else "")
    assert counted and int(counted.group(1)) >= 10, shop
    assert disposed("shop") in m

    shown = [x for x in m if x.startswith('[INFO] ["edges"] {')]
    entries = [entry for _, entry in ODD_LINES if entry]
    assert shown == ['[INFO] ["edges"] { ' + ", ".join(entries) + " }"], shown
    assert not [x for x in m if '"not reached"' in x]
    refused = [x for x in m if x.startswith("[INFO] Example: can't load ")]
    assert [x for x in refused if x.replace("\\", "/").endswith("/KIVO/big.kv: larger than 1 MiB")], refused
    # the refused import is the only error
    failed = [x.replace("\\", "/") for x in errors(o)]
    assert len(failed) == 1 and failed[0].startswith("[ERROR] Error loading module ") \
        and failed[0].endswith("/KIVO/big.kv'"), failed


SCENARIOS = [
    Scenario("plugin-example", check_example,
             files={**scripts(**EDGES),
                    "KIVO/ödd.kv": "\n".join(line for line, _ in ODD_LINES)},
             setup=lay_out, definitions=False, plugins=["Example.kivo"], args=UNTIL_DONE),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_plugin_example(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
