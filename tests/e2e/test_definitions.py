"""Command definitions at start-up: downloaded from a stand-in code host and library site on the
loopback interface when missing or outdated, the version rules, the enums index, and a server
that never answers. Linux only: the Windows run happens in a machine of its own, without these
servers."""
from __future__ import annotations

import base64
import http.server
import json
import pathlib
import ssl
import subprocess
import threading
from typing import Optional

import pytest

from harness import SHARED, Outcome, Scenario

FIXTURES = SHARED / "fixtures/definitions"
CONFIG = "KIVO/.config"
BOOT = {"KIVO/js.boot.mjs": 'log("js on");\n'}


def fixture(name: str) -> str:
    return (FIXTURES / name).read_text(encoding="utf-8")


def with_version(library_text: str, version: str) -> str:
    document = json.loads(library_text)
    document["meta"]["version"] = version
    return json.dumps(document)


def tiny_library(version: str) -> str:
    return json.dumps({"meta": {"last_update": 1, "url": "u", "version": version}, "extensions": []})


class CodeHost:
    """The code host's contents API, its git objects and the library site's enums files, on
    127.0.0.1. `files` maps "folder/name" to a text; every request path is recorded."""

    def __init__(self, files: dict[str, str], enums: dict[str, str] = {}, hang: bool = False,
                 tls: Optional[ssl.SSLContext] = None, status: int = 0):
        self.files, self.enums, self.hang, self.tls = files, enums, hang, tls
        self.status = status  # the answer to every request, when set (a rate limit, say)
        self.requests: list[str] = []
        self.server: Optional[http.server.ThreadingHTTPServer] = None
        self.release = threading.Event()

    @property
    def base(self) -> str:
        scheme = "https" if self.tls else "http"
        return f"{scheme}://127.0.0.1:{self.server.server_address[1]}"

    def start(self) -> str:
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status: int, body: str, kind: str = "application/json"):
                data = body.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                host.requests.append(self.path)
                if host.hang:
                    host.release.wait(120)
                    return
                if host.status:
                    return self.answer(host.status, '{"message": "API rate limit exceeded"}')
                prefix = "/repos/quorvane/library/contents/"
                if self.path.startswith(prefix):
                    folder = self.path[len(prefix):]
                    listing = [{"path": f"{folder}/README.md", "git_url": f"{host.base}/git/none"}]
                    listing += [{"path": path, "git_url": f"{host.base}/git/{path}"}
                                for path in host.files if path.startswith(folder + "/")]
                    return self.answer(200, json.dumps(listing))
                if self.path.startswith("/git/") and self.path[5:] in host.files:
                    encoded = base64.b64encode(host.files[self.path[5:]].encode("utf-8")).decode()
                    lines = "\n".join(encoded[i:i + 60] for i in range(0, len(encoded), 60))
                    return self.answer(200, json.dumps({"content": lines + "\n", "encoding": "base64"}))
                if self.path.startswith("/assets/") and self.path.endswith("/enums.ts"):
                    folder = self.path[len("/assets/"):-len("/enums.ts")]
                    if folder in host.enums:
                        return self.answer(200, host.enums[folder], "text/plain")
                self.answer(404, '{"message": "Not Found"}')

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if self.tls:
            self.server.socket = self.tls.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self.base

    def stop(self):
        self.release.set()
        if self.server:
            self.server.shutdown()
            self.server.server_close()


def ini(base: str, ca_file: Optional[pathlib.Path] = None) -> str:
    lines = ["[General]", "", "[Host]", "", "[Definitions]", f"ApiBase={base}", f"RawBase={base}/raw",
             f"EnumsBase={base}"]
    if ca_file:
        lines.append(f"CaFile={ca_file}")
    return "\r\n".join(lines) + "\r\n"


def served(host: CodeHost, tls: bool = False, trusted: bool = False):
    """A scenario's set-up: starts the server (over TLS with a certificate made for the run) and
    points kivo.ini at it, trusting the certificate when `trusted`."""
    def setup(game: pathlib.Path):
        ca_file = None
        if tls:
            certificate, key = game.parent / "server.pem", game.parent / "server.key"
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", str(key), "-out", str(certificate)],
                           check=True, capture_output=True)
            host.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            host.tls.load_cert_chain(certificate, key)
            ca_file = certificate if trusted else None
        base = host.start()
        (game / CONFIG).mkdir(parents=True, exist_ok=True)
        (game / CONFIG / "kivo.ini").write_text(ini(base, ca_file), newline="")
    return setup


def checked(host: CodeHost, check):
    def run(o: Outcome):
        try:
            check(o, host)
        finally:
            host.stop()
    return run


def manifest(host: str) -> dict[str, str]:
    return {f"{CONFIG}/manifest.json": json.dumps({"host": host})}


def config_path(o: Outcome, name: str) -> str:
    return str((o.kivo / ".config" / name).resolve())


def expected_enums_index() -> str:
    def names(text: str) -> list[str]:
        found = []
        for line in text.split("\n"):
            words = line.rstrip("\r").split()
            if line.lstrip(" \t").startswith("export ") and len(words) >= 3:
                found.append(words[2])
        return found
    host = names(fixture("gta3.enums.mts"))
    lines = ["// this file is autogenerated. do not modify.", 'export * from "./gta3.enums.mts"']
    lines += [f'export {{ {name} }} from "./unknown_x86.enums.mts"'
              for name in names(fixture("unknown_x86.enums.mts")) if name not in host]
    return "\n".join(lines) + "\n"


# ---- checks ---------------------------------------------------------------------------------

def check_downloaded(o: Outcome, host: CodeHost):
    m = o.log_messages()
    path = config_path(o, "gta3.json")
    enums_url = f"{host.base}/assets/gta3/enums.ts"
    expected = ["[INFO] Downloading command definitions...",
                f"[INFO] Successfully downloaded metadata file {path}",
                f"[INFO] Downloading enums from {enums_url} ...",
                f"[INFO] Successfully downloaded enums file {enums_url}",
                "[INFO] API version 0.393"]
    assert [x for x in m if x in expected] == expected
    assert (o.kivo / ".config/gta3.json").read_text(encoding="utf-8") == fixture("gta3.json")
    assert (o.kivo / ".config/gta3.enums.mts").read_text(encoding="utf-8") == fixture("gta3.enums.mts")
    index = (o.kivo / ".config/enums.ts").read_text(encoding="utf-8")
    assert index == expected_enums_index()
    assert '[INFO] ["js.boot"] "js on"' in m
    assert host.requests == ["/repos/quorvane/library/contents/gta3", "/git/gta3/gta3.json",
                             "/assets/gta3/enums.ts"]


def check_still_outdated(o: Outcome, host: CodeHost):
    m = o.log_messages()
    trying = ("[INFO] Metadata is outdated, minimum required version is 0.392, found 0.300, "
              "trying to update...")
    failed = "[ERROR] Metadata is outdated, minimum required version is 0.392, found 0.301"
    assert trying in m and failed in m and m.index(trying) < m.index(failed)
    assert host.requests.count("/git/gta3/gta3.json") == 1, "an outdated file is fetched once"
    assert '[INFO] ["js.boot"] "js on"' not in m, "JavaScript is off without current definitions"


def check_updated(o: Outcome, host: CodeHost):
    m = o.log_messages()
    assert "[INFO] API version 0.393" in m
    assert '[INFO] ["js.boot"] "js on"' in m


def check_sa_current(o: Outcome, host: CodeHost):
    m = o.log_messages()
    assert "[INFO] API version 1.58" in m
    assert host.requests == [], "a current file needs no network"


def check_sa_outdated(o: Outcome, host: CodeHost):
    m = o.log_messages()
    path = config_path(o, "sa.json")
    assert "[INFO] Metadata is outdated, minimum required version is 1.58, found 1.6, trying to update..." in m
    assert f"[ERROR] Failed to download metadata file {path} from {host.base}/raw/quorvane/library/master/sa/sa.json" in m
    assert host.requests == ["/repos/quorvane/library/contents/sa"]


def check_custom_missing(o: Outcome, host: CodeHost):
    path = config_path(o, "myhost.json")
    assert (f"[ERROR] A required metadata file {path} is missing. Please download and place it manually."
            in o.log_messages())
    assert host.requests == []


def reason(o: Outcome) -> str:
    """The line after the failed download's report, which says why and what to do."""
    m = o.log_messages()
    failed = [i for i, x in enumerate(m) if x.startswith("[ERROR] Failed to download metadata file ")]
    assert len(failed) == 1, m
    line = m[failed[0] + 1]
    assert line.startswith("[ERROR] The download failed because "), line
    assert line.replace("\\", "/").endswith("/KIVO/.config/gta3.json"), line
    return line


def check_untrusted(o: Outcome, host: CodeHost):
    assert "certificate was not accepted" in reason(o) and "CaFile" in reason(o)
    assert not (o.kivo / ".config/gta3.json").exists()
    assert host.requests == [], "the handshake fails before any request"


def check_never_answers(o: Outcome, host: CodeHost):
    assert "did not answer in time" in reason(o)
    assert len(host.requests) == 1
    assert o.elapsed < 45, f"start-up took {o.elapsed:.1f} s"


def check_rate_limited(o: Outcome, host: CodeHost):
    assert "refused the request (HTTP status 403)" in reason(o) and "an hour" in reason(o)


SCENARIOS: list[Scenario] = []


def row(id: str, check, host: CodeHost, files: dict[str, str], tls=False, trusted=False, **extra):
    SCENARIOS.append(Scenario(id, checked(host, check), files={**BOOT, **files},
                              args=["--frames", "2", "--no-init"],
                              setup=served(host, tls, trusted), linux_only=True, **extra))


row("definitions-downloaded", check_downloaded,
    CodeHost({"gta3/gta3.json": fixture("gta3.json")}, {"gta3": fixture("gta3.enums.mts")}),
    manifest("gta3"))
row("definitions-still-outdated", check_still_outdated,
    CodeHost({"gta3/gta3.json": with_version(fixture("gta3.json"), "0.301")}),
    {**manifest("gta3"), f"{CONFIG}/gta3.json": with_version(fixture("gta3.json"), "0.300")})
row("definitions-updated", check_updated,
    CodeHost({"gta3/gta3.json": fixture("gta3.json")}, {"gta3": fixture("gta3.enums.mts")}),
    {**manifest("gta3"), f"{CONFIG}/gta3.json": with_version(fixture("gta3.json"), "0.300")})
row("definitions-sa-1.58", check_sa_current, CodeHost({}),
    {**manifest("sa"), f"{CONFIG}/sa.json": tiny_library("1.58")})
row("definitions-sa-1.6", check_sa_outdated, CodeHost({}),
    {**manifest("sa"), f"{CONFIG}/sa.json": tiny_library("1.6")})
row("definitions-custom-missing", check_custom_missing, CodeHost({}), manifest("myhost"))
row("definitions-never-answers", check_never_answers, CodeHost({}, hang=True), manifest("gta3"),
    timeout=90)
row("definitions-rate-limited", check_rate_limited, CodeHost({}, status=403), manifest("gta3"))
row("definitions-https", check_downloaded,
    CodeHost({"gta3/gta3.json": fixture("gta3.json")}, {"gta3": fixture("gta3.enums.mts")}),
    manifest("gta3"), tls=True, trusted=True)
row("definitions-https-untrusted", check_untrusted, CodeHost({"gta3/gta3.json": fixture("gta3.json")}),
    manifest("gta3"), tls=True)


# Also on Windows: a refused connection at start-up, which runs under the library loader's lock
# there, fails at once instead of hanging the host.
def check_refused(o: Outcome):
    m = o.log_messages()
    # the path as the system writes it (a drive letter under Wine)
    failed = [x for x in m if x.startswith("[ERROR] Failed to download metadata file ")]
    assert len(failed) == 1 and failed[0].endswith(
        "gta3.json from http://127.0.0.1:1/raw/quorvane/library/master/gta3/gta3.json"), failed
    assert "could not be reached" in reason(o) and "firewall" in reason(o)
    assert '[INFO] ["js.boot"] "js on"' not in m
    assert m[-1] == "[INFO] Exit"


REFUSED = Scenario("definitions-refused", check_refused,
                   files={**BOOT, **manifest("gta3"), f"{CONFIG}/kivo.ini": ini("http://127.0.0.1:1")},
                   args=["--frames", "2", "--no-init"], timeout=60)

SCENARIOS.append(REFUSED)


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_definitions(scenario, run_scenario):
    scenario.check(run_scenario(scenario))
