import http.server
import json
import threading
import time

import pytest

ANNOUNCE = ("[Info] New Halvex version available: {} (you have 2.5.2).\n"
            "To update, run:\n    pip install --upgrade Halvex\n\n")
NOT_CHECKED = "[Halvex] Could not check for updates.\n"
SLOW_ANSWER = 4.0  # s before the slow index answers
PARSE_ERROR = "INFO: Error parsing update information: "


def _json(obj):
    return 200, json.dumps(obj).encode()


RESPONSES = {
    "equal": _json({"info": {"version": "2.5.2"}}),
    "newer": _json({"info": {"version": "2.6.0"}}),
    "older": _json({"info": {"version": "2.0.1"}}),
    "notjson": (200, b"<html>Service unavailable</html>"),
    "noinfo": _json({"releases": {}}),
    "numeric": _json({"info": {"version": 3}}),
    "notplain": _json({"info": {"version": "2.6.0\n\x1b[2Jrun this"}}),
    "toolong": _json({"info": {"version": "1." + "0" * 80}}),
    "huge": (200, b'{"info": {"version": "2.6.0"}, "pad": "' + b"x" * (2 << 20) + b'"}'),
    "errorpage": (404, b'{"message": "Not Found"}'),
}


class Handler(http.server.BaseHTTPRequestHandler):
    requests = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Handler.requests.append((self.path, self.headers.get("User-Agent")))
        case = self.path.split("/")[1]
        if case == "redirect":
            self.send_response(302)
            self.send_header("Location", "/newer/pypi/Halvex/json")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if case == "slow":
            time.sleep(SLOW_ANSWER)
            case = "newer"
        status, body = RESPONSES[case]
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield "http://127.0.0.1:%d" % httpd.server_address[1]
    httpd.shutdown()


def check(run_import, base, **extra):
    env = {"HALVEX_NOSPLASH": "1", "HALVEX_INDEX_URL": base, "HALVEX_NO_UPDATE_CHECK": None}
    env.update(extra)
    return run_import(env, "import _Halvex; print('imported')")


@pytest.mark.parametrize("case, stdout, stderr", [
    ("equal", "", ""),
    ("newer", ANNOUNCE.format("2.6.0"), ""),
    ("older", ANNOUNCE.format("2.0.1"), ""),
    ("notjson", "", PARSE_ERROR + "[json.exception.parse_error.101]"),
    ("noinfo", "", PARSE_ERROR + "[json.exception.type_error.302] type must be string, but is null\n"),
    ("numeric", "", PARSE_ERROR + "[json.exception.type_error.302] type must be string, but is number\n"),
    ("notplain", "", PARSE_ERROR),
    ("toolong", "", PARSE_ERROR),
    # Not followed: the empty body of the redirect is what gets parsed.
    ("redirect", "", PARSE_ERROR + "[json.exception.parse_error.101]"),
    # The status is not looked at: a JSON error page without "info" is a parse failure.
    ("errorpage", "", PARSE_ERROR + "[json.exception.type_error.302]"),
    ("huge", "", NOT_CHECKED),
])
def test_answers_of_the_index(run_import, server, case, stdout, stderr):
    r = check(run_import, server + "/" + case)
    assert r.returncode == 0
    assert r.stdout == stdout + "imported\n"
    assert r.stderr.startswith(stderr)
    assert r.stderr.count("\n") == (1 if stderr else 0)


def test_request_path_and_user_agent(run_import, server):
    Handler.requests.clear()
    check(run_import, server + "/equal")
    assert Handler.requests == [("/equal/pypi/Halvex/json", "Halvex Updater/1.0")]


def timed(run):
    start = time.monotonic()
    result = run()
    return time.monotonic() - start, result


def test_slow_server_times_out(run_import, server):
    """The check gives up well before the index answers: the import waits
    for it no more than three quarters of that answer's delay longer than
    an import without a check, timed before and after it (a loaded machine
    slows every import alike)."""
    plain = lambda: run_import({"HALVEX_NOSPLASH": "1", "HALVEX_NO_UPDATE_CHECK": "1"}, "import _Halvex")
    before, _ = timed(plain)
    took, r = timed(lambda: check(run_import, server + "/slow"))
    after, _ = timed(plain)
    assert took - max(before, after) < 0.75 * SLOW_ANSWER
    assert r.stdout == "imported\n"
    assert r.stderr == NOT_CHECKED


@pytest.mark.parametrize("base", ["", "http://127.0.0.1:1", "file:///etc"])
def test_unreachable_or_unset_index(run_import, base):
    r = check(run_import, base)
    assert r.returncode == 0
    assert r.stdout == "imported\n"
    assert r.stderr == NOT_CHECKED


@pytest.mark.parametrize("value, checked", [
    ("1", False), ("0", True), ("yes", True), ("1 ", True), ("", True),
])
def test_switch(run_import, server, value, checked):
    Handler.requests.clear()
    r = check(run_import, server + "/newer", HALVEX_NO_UPDATE_CHECK=value)
    assert (len(Handler.requests) == 1) == checked
    assert ("New Halvex version available" in r.stdout) == checked
