"""The meter's web page as its users reach it: plain HTTP clients, headless
Chromium through chromium-driver, a real Prometheus scraping /metrics, and
clients that abuse the server. Every address is loopback, or inside a network
namespace the test made itself.

Run by CTest with Debian's /usr/bin/python3: web_tests.py TOVRAKS [TEST ...]
"""
import base64
import csv
import http.client
import io
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

# CHROMEDRIVER and chrome are here too for the other tests and the bench.
from web_support import CHROMEDRIVER, FAR, chrome, chrome_or_skip, in_netns  # noqa: F401

TOVRAKS = None
HERE = os.path.dirname(os.path.abspath(__file__))
PROMETHEUS = "/usr/bin/prometheus"


def until(what, timeout=10.0, step=0.05):
    """Polls what() until it gives something true; that, or an AssertionError."""
    end = time.monotonic() + timeout
    while True:
        got = what()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("not within %.1f s" % timeout)
        time.sleep(step)


class Meter:
    """One run of the program on a simulated probe with the web page on a
    free port (and SCPI beside it when asked)."""

    def __init__(self, cap="100n", keys="1 n", web="127.0.0.1:0", extra=(), scpi=False, log=True, env=None):
        self.dir = tempfile.mkdtemp(prefix="tovraks-web-")
        with open(os.path.join(self.dir, "const.kor"), "w") as f:
            f.write("11.48545")
        args = [TOVRAKS, "--headless", "--mute", "--sim", cap, "--keys", keys, "--web", web]
        if scpi:
            args += ["--scpi", "0"]
        if log:
            args += ["--log", "log.csv"]
        args += list(extra)
        env = dict(env or os.environ)
        env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " suppressions=" +
                               os.path.join(HERE, "tsan-libdbus.supp")).strip()
        self.proc = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
        self.err = ""
        self.scpi_port = None
        self.token = None
        want = ["web"] + (["scpi"] if scpi else [])
        end = time.monotonic() + 10
        buf = b""
        while want and time.monotonic() < end:
            r, _, _ = select.select([self.proc.stderr], [], [], 0.2)
            if not r:
                if self.proc.poll() is not None:
                    break
                continue
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                line = line.decode()
                self.err += line + "\n"
                m = re.match(r"web: listening on http://([^/]+)/(.*)$", line)
                if m:
                    self.host = m.group(1)
                    want.remove("web")
                    # A made token comes as the addresses to open, next.
                    if "reachable" in m.group(2) and "--remote-token" not in m.group(2):
                        want.append("open")
                m = re.match(r"web: open http://[^/]+/\?token=([0-9a-f]+)$", line)
                if m and "open" in want:
                    self.token = m.group(1)
                    want.remove("open")
                m = re.match(r"scpi: listening on 127\.0\.0\.1:(\d+)", line)
                if m:
                    self.scpi_port = int(m.group(1))
                    want.remove("scpi")
        if want:
            self.proc.kill()
            raise AssertionError("no listening line for %s: %r" % (want, self.err))
        self.url = "http://%s" % self.host
        self.port = int(self.host.rsplit(":", 1)[1])

    def path(self, name):
        return os.path.join(self.dir, name)

    def get(self, path, headers=None, timeout=10):
        req = urllib.request.Request(self.url + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def post(self, path, fields, headers=None, timeout=10):
        data = urllib.parse.urlencode(fields).encode()
        req = urllib.request.Request(self.url + path, data=data, headers=headers or {}, method="POST")

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *a, **k):
                return None

        try:
            with urllib.request.build_opener(NoRedirect).open(req, timeout=timeout) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def status(self):
        code, _, body = self.get("/status")
        assert code == 200, code
        return dict(line.split(": ", 1) for line in body.decode().strip().split("\n"))

    def scpi(self, command):
        with socket.create_connection(("127.0.0.1", self.scpi_port), timeout=10) as s:
            s.sendall(command.encode() + b"\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if data.startswith(b"#"):
                    n = int(data[1:2])
                    if len(data) >= 2 + n and len(data) >= 2 + n + int(data[2:2 + n]):
                        return data[2 + n:2 + n + int(data[2:2 + n])]
                elif data.endswith(b"\n"):
                    return data.strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.err += self.proc.stderr.read().decode(errors="replace")
            self.proc.stderr.close()
            shutil.rmtree(self.dir, ignore_errors=True)
        return status


def log_rows(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def frames(meter, count, timeout=10):
    """The first count frame events of a fresh event stream: (number, PNG bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", meter.port, timeout=timeout)
    conn.request("GET", "/events")
    r = conn.getresponse()
    assert r.status == 200 and r.getheader("Content-Type") == "text/event-stream"
    got, event, end = [], None, time.monotonic() + timeout
    while len(got) < count and time.monotonic() < end:
        line = r.fp.readline().decode().rstrip("\n")
        if line.startswith("event: "):
            event = line[7:]
        elif line.startswith("data: ") and event == "frame":
            seq, _, b64 = line[6:].split(" ", 2)
            got.append((int(seq), base64.b64decode(b64)))
    conn.close()
    return got


class WebTest(unittest.TestCase):
    def setUp(self):
        self.meters = []

    def tearDown(self):
        # SIGTERM ends it as End does; a sanitizer's report would not.
        for m in self.meters:
            if m.proc.returncode is None or m.proc.poll() is None:
                self.assertEqual(m.close(), 0, m.err[-4000:])
            else:
                m.close()

    def start(self, **kw):
        m = Meter(**kw)
        self.meters.append(m)
        return m

    def measuring(self, m, cycles=20):
        until(lambda: int(m.status()["cycles"].split(",")[0].split()[1]) >= cycles)


class Routes(WebTest):
    """What each address answers, and that the numbers are the log's."""

    def test_what_each_address_answers(self):
        m = self.start(scpi=True)
        self.measuring(m)
        cases = [  # path, content type, a text the body holds
            ("/", "text/html; charset=utf-8", b'<img id="screen" src="/screen.png"'),
            ("/page.js", "text/javascript; charset=utf-8", b"EventSource"),
            ("/chart.js", "text/javascript; charset=utf-8", b"Chart.js v"),
            ("/screen.png", "image/png", b"\x89PNG\r\n\x1a\n"),
            ("/readings.csv", "text/csv; charset=utf-8", b"time,seconds,count,cycles,mean_count,value,unit,status,null\n"),
            ("/status", "text/plain; charset=utf-8", b"measuring: yes\n"),
            ("/metrics", "text/plain; version=0.0.4; charset=utf-8", b"# TYPE tovraks_cycles_total counter\n"),
            ("/lxi/identification", "text/xml; charset=utf-8", b"<FirmwareRevision>"),
        ]
        for path, ctype, text in cases:
            with self.subTest(path=path):
                code, headers, body = m.get(path)
                self.assertEqual(code, 200)
                self.assertEqual(headers["Content-Type"], ctype)
                self.assertIn(text, body)
        code, _, body = m.get("/lxi/identification")
        self.assertIn(b"TCPIP::127.0.0.1::%d::SOCKET" % m.scpi_port, body)
        for path in ["/nothing", "/../etc/passwd", "/screen.png/x"]:
            with self.subTest(path=path):
                self.assertEqual(m.get(path)[0], 404)

    def test_csv_and_metrics_are_the_logs_numbers(self):
        m = self.start()
        self.measuring(m, 50)
        # Stopped, nothing changes between the log and the answers.
        self.assertEqual(m.post("/key", {"key": "Enter", "js": "1"})[0], 204)
        until(lambda: m.status()["measuring"] == "no")
        time.sleep(0.3)
        m.get("/status")
        code, headers, body = m.get("/readings.csv")
        self.assertIn("attachment", headers["Content-Disposition"])
        page_rows = list(csv.DictReader(io.StringIO(body.decode())))
        # The log is flushed at a wait; the stopped meter waits.
        log = until(lambda: log_rows(m.path("log.csv")) if len(log_rows(m.path("log.csv"))) >= len(page_rows) else None)
        self.assertEqual(page_rows, log[-len(page_rows):])
        last = [r for r in log if r["status"] not in ("disturbed", "loaded")][-1]
        unit = {"pF": 1e-12, "nF": 1e-9, "uF": 1e-6}[last["unit"]]
        metrics = m.get("/metrics")[2].decode()
        sample = dict(re.findall(r"^(tovraks_\S+) (\S+)$", metrics, re.M))
        self.assertAlmostEqual(float(sample["tovraks_capacitance_farads"]) / (float(last["value"]) * unit), 1, 9)
        counted = sum(int(v) for k, v in sample.items() if k.startswith("tovraks_cycles_total"))
        self.assertEqual(counted, len(log))
        self.assertEqual(int(sample['tovraks_cycles_total{status="ok"}']),
                         sum(1 for r in log if r["status"] == "ok"))
        self.assertEqual(sample["tovraks_measuring"], "0")
        self.assertEqual(float(sample["tovraks_factor"]), 11.48545)
        self.assertRegex(metrics, r'tovraks_info\{version="[0-9.]+",port="COM1"\} 1\n')
        # Every sample line is a family declared by HELP and TYPE before it.
        declared = set(re.findall(r"^# TYPE (\S+) (?:gauge|counter)$", metrics, re.M))
        for name in re.findall(r"^(tovraks_[a-z_]+)", metrics, re.M):
            self.assertIn(name, declared)

    def test_open_circuit_and_over_range_are_said_as_such(self):
        # An over-range count takes its 12,000,000 passes on the modelled clock.
        for cap, farads, text in [("open", "NaN", "none"), ("2000u", "+Inf", "over range")]:
            with self.subTest(cap=cap):
                m = self.start(cap=cap, log=False, extra=["--virtual-time"] if cap == "2000u" else [])
                until(lambda: "tovraks_capacitance_farads %s\n" % farads in m.get("/metrics")[2].decode())
                self.assertEqual(m.status()["reading"], text)
                self.assertEqual(m.close(), 0, m.err[-4000:])
                self.meters.remove(m)

    def test_screen_png_is_the_screenshot(self):
        m = self.start(scpi=True, keys="1 n +500ms Enter +300ms shot:a.png")
        until(lambda: os.path.exists(m.path("a.png")))
        time.sleep(0.2)
        with open(m.path("a.png"), "rb") as f:
            shot = f.read()
        self.assertEqual(m.get("/screen.png")[2], shot)
        self.assertEqual(m.scpi("HCOP:SDUM:DATA?"), shot)
        self.assertEqual(frames(m, 1)[0][1], shot)


class Keys(WebTest):
    """The page's buttons go into the key buffer as the window's keys do."""

    def test_buttons_drive_the_meter(self):
        m = self.start(keys="")  # the port and the question are the page's to answer
        for key in ["1", "n"]:
            self.assertEqual(m.post("/key", {"key": key, "js": "1"})[0], 204)
        self.measuring(m, 5)
        before = frames(m, 1)[0]
        for key, want in [("F2", "manual"), ("F4", "manual nF"), ("F5", "manual pF"), ("F1", "auto")]:
            with self.subTest(key=key):
                self.assertEqual(m.post("/key", {"key": key, "js": "1"})[0], 204)
                until(lambda: m.status()["range"].startswith(want))
        after = frames(m, 1)[0]
        self.assertGreater(after[0], before[0])
        # Without JavaScript: a form's post, then back to the page.
        code, headers, _ = m.post("/key", {"key": "Enter"})
        self.assertEqual((code, headers["Location"]), (303, "/"))
        until(lambda: m.status()["measuring"] == "no")
        self.assertEqual(m.post("/key", {"key": "End", "js": "1"})[0], 204)
        self.assertEqual(m.proc.wait(10), 0)

    def test_keys_refused(self):
        m = self.start()
        cases = [  # fields, headers, status
            ({"key": "F6"}, {}, 400),
            ({"key": "Esc"}, {}, 400),
            ({"key": ""}, {}, 400),
            ({"key": "x" * 5000}, {}, 400),
            ({"key": "F3"}, {"Origin": "http://evil.example"}, 403),
            ({"key": "F3"}, {"Host": "evil.example"}, 403),
        ]
        for fields, headers, status in cases:
            with self.subTest(fields=str(fields)[:40], headers=headers):
                self.assertEqual(m.post("/key", fields, headers)[0], status)
        self.assertEqual(m.get("/status", {"Host": "rebound.example:80"})[0], 403)
        code, _, body = m.post("/key", {"key": "y" * 40000})
        self.assertEqual(code, 413, body)
        self.assertEqual(m.get("/", {"Host": "localhost:%d" % m.port})[0], 200)

    def test_page_without_javascript(self):
        m = self.start()
        self.measuring(m)
        body = m.get("/")[2].decode()
        self.assertIn('<meta http-equiv="refresh"', body)
        reading = re.search(r'<td id="reading">([^<]*)</td>', body).group(1)
        self.assertRegex(reading, r"^\d+(\.\d+)? [pnµ]F$")
        for key in ["Enter", "F1", "F2", "F3", "F4", "F5", "&lt;", ",", ".", "&gt;", "End"]:
            self.assertIn('name="key" value="%s"' % key, body)


class Abuse(WebTest):
    """Clients that misbehave: bounded, and the meter goes on measuring."""

    def still_serving(self, m):
        code, _, _ = m.get("/status", timeout=10)
        self.assertEqual(code, 200)

    def test_huge_header_is_refused(self):
        m = self.start(log=False)
        s = socket.create_connection(("127.0.0.1", m.port), timeout=10)
        s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
        reply = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass
        s.close()
        self.assertTrue(reply == b"" or re.match(rb"HTTP/1\.1 4(13|31)", reply), reply[:80])
        self.still_serving(m)

    def test_slow_header_is_cut(self):
        m = self.start(log=False)
        s = socket.create_connection(("127.0.0.1", m.port), timeout=15)
        s.sendall(b"GET /status HTTP/1.1\r\n")
        start = time.monotonic()
        closed = None
        while time.monotonic() - start < 20:
            try:
                s.sendall(b"X")
                r, _, _ = select.select([s], [], [], 0.5)
                if r and s.recv(4096) == b"":
                    closed = time.monotonic() - start
                    break
            except (BrokenPipeError, ConnectionResetError):
                closed = time.monotonic() - start
                break
        s.close()
        self.assertIsNotNone(closed, "a header sent a byte at a time was never cut off")
        self.assertLess(closed, 15)  # the 4 s limit, on a loaded machine
        self.still_serving(m)

    def test_200_connections(self):
        m = self.start(log=False)
        socks = []
        for _ in range(200):
            try:
                socks.append(socket.create_connection(("127.0.0.1", m.port), timeout=5))
            except OSError:
                pass
        # The idle ones hold the slots only until the header limit cuts them.
        t0 = time.monotonic()
        until(lambda: self.try_status(m), timeout=25, step=0.2)
        self.assertLess(time.monotonic() - t0, 20)
        for s in socks:
            s.close()
        self.assertLess(len(os.listdir("/proc/%d/task" % m.proc.pid)), 60)
        self.still_serving(m)

    @staticmethod
    def try_status(m):
        try:
            return m.get("/status", timeout=2)[0] == 200
        except OSError:
            return False

    @staticmethod
    def connections(m):
        return int(re.search(rb"^tovraks_web_connections (\d+)$", m.get("/metrics")[2], re.M).group(1))

    def test_event_client_that_never_reads(self):
        m = self.start(log=False)
        s = socket.create_connection(("127.0.0.1", m.port), timeout=20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % m.port)
        # Measuring redraws the panel: frames pile up unread, the others are served.
        until(lambda: self.connections(m) == 2)
        self.still_serving(m)
        # Dropped once idle for the limit, while the meter measures on.
        t0 = time.monotonic()
        until(lambda: self.connections(m) == 1, timeout=30, step=0.5)
        self.assertLess(time.monotonic() - t0, 25)
        s.close()
        self.assertEqual(m.status()["measuring"], "yes")


def stderr_line(m, pattern, timeout=10):
    """The match of pattern in what the program said on standard error,
    read on as it comes."""

    def more():
        r, _, _ = select.select([m.proc.stderr], [], [], 0.1)
        if r:
            m.err += os.read(m.proc.stderr.fileno(), 4096).decode()
        return re.search(pattern, m.err)

    return until(more, timeout)


class ScpiLink:
    """One SCPI connection from a given address, each wait bounded."""

    def __init__(self, port, source):
        self.sock = socket.create_connection((source, port), timeout=5, source_address=(source, 0))
        self.buf = b""

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def answer(self, timeout=5.0):
        """The next answer line, or None when none comes within timeout."""
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def ask(self, line, timeout=5.0):
        self.send(line)
        return self.answer(timeout)

    def close(self):
        self.sock.close()


class Access(WebTest):
    """Beyond loopback the token guards everything; run inside a network
    namespace of the test's own, an address that is not loopback's on its lo."""

    @in_netns
    def test_token_beyond_loopback(self):
        with tempfile.NamedTemporaryFile("w", suffix=".token", delete=False) as f:
            f.write("  sesame-0123456789  \n")
        for extra, token in [(["--remote-token", f.name], "sesame-0123456789"), ([], None)]:
            with self.subTest(token_file=bool(extra)):
                m = self.start(web="0.0.0.0:0", extra=extra)
                self.assertIn("reachable from the network", m.err)
                token = token or m.token
                self.assertRegex(token, r"^\S{8,}$")
                m.url = "http://%s:%d" % (FAR, m.port)  # a peer that is not loopback
                lo = "http://127.0.0.1:%d" % m.port
                cases = [  # how, path, fields or headers, status
                    ("get", "/status", {}, 403),
                    ("get", "/metrics", {}, 403),
                    ("get", "/status?token=" + token, {}, 200),
                    ("get", "/metrics", {"Authorization": "Bearer " + token}, 200),
                    ("get", "/metrics", {"Authorization": "Bearer " + token[:-1] + "x"}, 403),
                    ("post", "/key", {"key": "F2"}, 403),
                    ("post", "/key", {"key": "F2", "token": "wrong-token-123"}, 403),
                    # The token is judged before the body is read: one inside it is none.
                    ("post", "/key", {"key": "F2", "js": "1", "token": token}, 403),
                ]
                for how, path, arg, status in cases:
                    with self.subTest(how=how, path=path, arg=str(arg)[:30]):
                        got = m.get(path, arg)[0] if how == "get" else m.post(path, arg)[0]
                        self.assertEqual(got, status)
                # Loopback reads freely; keys still need the token.
                m.url = lo
                self.assertEqual(m.get("/status")[0], 200)
                self.assertEqual(m.post("/key", {"key": "F1"})[0], 403)
                self.assertEqual(m.post("/key", {"key": "F1", "token": token})[0], 403)
                self.assertEqual(m.post("/key", {"key": "F1"}, {"Authorization": "Bearer " + token})[0], 303)
                m.url = "http://%s:%d" % (FAR, m.port)
                self.assertEqual(m.post("/key", {"key": "F2", "js": "1"}, {"Authorization": "Bearer " + token})[0], 204)
                self.assertEqual(m.close(), 0, m.err[-4000:])
                self.meters.remove(m)
        os.unlink(f.name)

    @in_netns
    def test_scpi_token_beyond_loopback(self):
        with tempfile.NamedTemporaryFile("w", suffix=".token", delete=False) as f:
            f.write("sesame-0123456789\n")
        self.addCleanup(os.unlink, f.name)
        for extra, token in [(["--remote-token", f.name], "sesame-0123456789"), ([], None)]:
            with self.subTest(token_file=bool(extra)):
                m = self.start(web="0.0.0.0:0", extra=["--scpi", "0.0.0.0:0"] + extra, log=False)
                said = stderr_line(m, r"scpi: listening on 0\.0\.0\.0:(\d+): reachable from the network(.*)")
                port, printed = int(said.group(1)), said.group(2)
                # One token for every front end: the page's is the socket's;
                # a file's token is never printed.
                self.assertEqual(printed, "; the token is the --remote-token file's" if token else "; token " + m.token)
                token = token or m.token
                lo = ScpiLink(port, "127.0.0.1")
                far = ScpiLink(port, FAR)
                self.addCleanup(lo.close)
                self.addCleanup(far.close)
                self.assertEqual(lo.ask("*CLS;SAMP:COUN 3;SAMP:COUN?"), "3")
                # Before the token: settings, keys and queries are refused, each
                # with -203 in the connection's own queue, never the shared one;
                # its identity and its own errors are open to it, as to anyone.
                refused = ["SAMP:COUN 7", "SYST:KEY F2", "*ESR?", 'SYST:TOK "wrong-token-123"']
                for line in refused:
                    far.send(line)
                self.assertIsNone(far.answer(0.5))
                self.assertRegex(far.ask("*IDN?"), r"^tovraks,")
                errors = far.ask("SYST:ERR:ALL?")
                self.assertEqual(errors.count("-203,"), len(refused), errors)
                self.assertIn("not this meter's token", errors)
                self.assertEqual(lo.ask("SAMP:COUN?;SYST:ERR:COUN?"), "3;0")
                # With it, this connection is carried out as a loopback one.
                self.assertEqual(far.ask('SYST:TOK "%s";SAMP:COUN 7;SAMP:COUN?' % token), "7")
                self.assertEqual(lo.ask("SAMP:COUN?;SYST:ERR?"), '7;0,"No error"')
                # The token is the connection's: a new one starts without it,
                # and one that goes on being refused is let go.
                other = ScpiLink(port, FAR)
                self.addCleanup(other.close)
                self.assertIsNone(other.ask("SAMP:COUN?", 0.5))
                for _ in range(3):
                    other.send("SAMP:COUN 9")
                other.sock.settimeout(5)
                try:
                    self.assertEqual(other.sock.recv(100), b"", "a stranger refused four times is kept on")
                except ConnectionResetError:
                    pass
                self.assertEqual(lo.ask("SAMP:COUN?;SYST:ERR:COUN?"), "7;0")
                self.assertEqual(m.close(), 0, m.err[-4000:])
                self.meters.remove(m)

    @in_netns
    def test_strangers_hold_no_place_another_needs(self):
        m = self.start(web="0.0.0.0:0", extra=["--scpi", "0.0.0.0:0"], log=False)
        port = int(stderr_line(m, r"scpi: listening on 0\.0\.0\.0:(\d+)").group(1))
        # Eight strangers take every place and keep them busy with empty lines.
        strangers = [ScpiLink(port, FAR) for _ in range(8)]
        for far in strangers:
            self.addCleanup(far.close)
            far.send("")
        self.assertRegex(strangers[0].ask("*IDN?"), r"^tovraks,")
        # Each lab client on loopback still gets in: a stranger gives its place up.
        lab = []
        for k in range(8):
            with self.subTest(lab_client=k):
                lo = ScpiLink(port, "127.0.0.1")
                self.addCleanup(lo.close)
                lab.append(lo)
                self.assertRegex(lo.ask("*IDN?"), r"^tovraks,")
        # With every place a lab client's, a ninth is refused.
        ninth = ScpiLink(port, "127.0.0.1")
        self.addCleanup(ninth.close)
        try:
            self.assertIsNone(ninth.ask("*IDN?", 1.0))
        except ConnectionResetError:
            pass  # closed at once, its line unread
        for lo in lab:
            self.assertEqual(lo.ask("SYST:ERR:COUN?"), "0")
        self.assertEqual(m.close(), 0, m.err[-4000:])
        self.meters.remove(m)

    def test_token_file_refused(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [("missing", None), ("empty", "\n"), ("short", "abc\n")]
            for name, text in cases:
                with self.subTest(name=name):
                    p = os.path.join(d, name)
                    if text is not None:
                        with open(p, "w") as f:
                            f.write(text)
                        os.chmod(p, 0o600)  # the owner's alone: refused for what it holds
                    r = subprocess.run([TOVRAKS, "--headless", "--sim", "100n", "--web", "0", "--remote-token", p],
                                       capture_output=True, text=True, timeout=20, cwd=d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("--remote-token", r.stderr)
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)


MDNS_SETUP = """
set -e
ip link set lo up
ip link add mdns0 type veth peer name mdns1 || { echo "no veth pair in the namespace"; exit 77; }
ip addr add 10.78.0.1/24 dev mdns0
ip addr add 10.78.0.2/24 dev mdns1
ip link set mdns0 up
ip link set mdns1 up
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
exec "$@"
"""

AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=mdns0,mdns1
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


class Daemons:
    """The system bus and avahi-daemon in the foreground, children of the
    test inside its namespaces, ended by it; the namespace's own PID space
    ends them too should the test itself be killed."""

    def __init__(self, test):
        self.procs = []
        test.addCleanup(self.stop)
        d = tempfile.mkdtemp(prefix="tovraks-mdns-")
        test.addCleanup(shutil.rmtree, d, True)
        self.start(["dbus-daemon", "--system", "--nofork", "--nopidfile"], "/run/dbus/system_bus_socket")
        conf = os.path.join(d, "avahi.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONF)
        self.start(["avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"],
                   "/run/avahi-daemon/socket")

    def start(self, cmd, ready_path):
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        end = time.monotonic() + 10
        while not os.path.exists(ready_path):
            if p.poll() is not None or time.monotonic() > end:
                raise AssertionError("%s did not start: %s" % (cmd[0], p.stderr.read().decode()[-2000:]))
            time.sleep(0.05)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.stderr.close()
        self.procs = []


class Discovery(WebTest):
    """mDNS through an avahi-daemon (and its D-Bus) that the test starts in a
    network, mount and PID namespace of its own: what listens beyond loopback
    is announced with the meter's identity, on the interface it listens on
    only; what listens on loopback is not."""

    def in_namespace(self, name):
        """True inside the test's namespaces; outside, runs the test there
        and says False."""
        if os.environ.get("TOVRAKS_IN_NETNS") == "mdns":
            return True
        for tool in ["avahi-daemon", "avahi-browse", "dbus-daemon", "lxi"]:
            if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
                self.skipTest(tool + " is not installed")
        if os.geteuid() != 0:
            self.skipTest("avahi-daemon and its system bus need root inside the namespace")
        # --kill-child: the namespace's first process, and with it every
        # process in it, ends when this test's child does, however it ends.
        r = subprocess.run(["unshare", "-n", "-m", "-p", "--fork", "--kill-child", "--propagation", "private",
                            "sh", "-c", MDNS_SETUP, "sh", "/usr/bin/python3", __file__, TOVRAKS, "Discovery." + name],
                           env=dict(os.environ, TOVRAKS_IN_NETNS="mdns"), capture_output=True, text=True,
                           timeout=120)
        if r.returncode == 77:
            self.skipTest((r.stdout + r.stderr).strip().splitlines()[-1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return False

    def test_a_hung_avahi_holds_up_neither_start_nor_end(self):
        if not self.in_namespace("test_a_hung_avahi_holds_up_neither_start_nor_end"):
            return
        daemons = Daemons(self)
        avahi = daemons.procs[-1]
        self.addCleanup(avahi.send_signal, signal.SIGCONT)
        for when in ["before the start", "after the announcement"]:
            with self.subTest(stopped=when):
                if when == "before the start":
                    avahi.send_signal(signal.SIGSTOP)
                t = time.monotonic()
                m = self.start(web="10.78.0.1:0", extra=["--scpi", "10.78.0.1:0"], log=False)
                self.assertLess(time.monotonic() - t, 5, "the start waited for Avahi")
                if when == "after the announcement":
                    time.sleep(1)
                    avahi.send_signal(signal.SIGSTOP)
                t = time.monotonic()
                self.assertEqual(m.close(), 0, m.err[-4000:])
                self.assertLess(time.monotonic() - t, 2.0, "the end waited for Avahi")
                self.meters.remove(m)
                avahi.send_signal(signal.SIGCONT)

    def test_announced_by_mdns(self):
        if not self.in_namespace("test_announced_by_mdns"):
            return
        Daemons(self)
        local = self.start(web="127.0.0.1:0", scpi=True, log=False)
        m = self.start(web="10.78.0.1:0", extra=["--scpi", "10.78.0.1:0"], log=False)
        scpi_port = int(re.search(r"scpi: listening on 10\.78\.0\.1:(\d+)", m.err).group(1))
        want = {("_scpi-raw._tcp", scpi_port), ("_http._tcp", m.port), ("_lxi._tcp", m.port)}
        records = []

        def browse():
            r = subprocess.run(["avahi-browse", "-arpt"], capture_output=True, text=True, timeout=10)
            records[:] = [line.split(";") for line in r.stdout.splitlines()]
            found = {(f[4].replace("Web Site", "_http._tcp"), int(f[8])) for f in records if f[0] == "=" and len(f) >= 10}
            return found if want <= found else None

        found = until(browse, timeout=20, step=0.5)
        self.assertFalse({p for _, p in found} & {local.port, local.scpi_port}, "loopback listeners announced")
        version = subprocess.run([TOVRAKS, "--version"], capture_output=True, text=True).stdout.split()[-1]
        identity = {'"Manufacturer=tovraks"', '"Model=capacitance meter"', '"SerialNumber=0"',
                    '"FirmwareVersion=%s"' % version}
        ours = [f for f in records if f[0] == "=" and len(f) >= 10 and int(f[8]) in (m.port, scpi_port)]
        for f in ours:
            with self.subTest(type=f[4], interface=f[1]):
                # Only where the meter listens: 10.78.0.1 is mdns0's.
                self.assertEqual((f[1], f[7]), ("mdns0", "10.78.0.1"))
                txt = set(re.findall(r'"[^"]*"', f[9]))
                if f[4] in ("_lxi._tcp", "_scpi-raw._tcp"):
                    self.assertLessEqual(identity, txt)
        r = subprocess.run(["lxi", "discover", "--mdns"], capture_output=True, text=True, timeout=30)
        self.assertIn("lxi service on port %d" % m.port, r.stdout)
        self.assertIn("scpi-raw service on port %d" % scpi_port, r.stdout)

    def test_no_daemon_is_one_line(self):
        # A namespace of the test's own without any Avahi: one line, and the meter runs on.
        cmd = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        script = "ip link set lo up; exec \"$@\""
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/tovraks-test-bus")
        r = subprocess.run(cmd + ["sh", "-c", script, "sh", "timeout", "-s", "TERM", "2", TOVRAKS, "--headless",
                                  "--mute", "--sim", "100n", "--keys", "1 n", "--web", "0.0.0.0:0"],
                           capture_output=True, text=True, timeout=30, env=env)
        if r.returncode != 124 and "Operation not permitted" in r.stderr:
            self.skipTest("no network namespace here")
        lines = [l for l in r.stderr.splitlines() if l.startswith("discovery:")]
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn("not announced", lines[0])
        self.assertEqual(r.returncode, 124, r.stderr)  # ended by the timeout, not by the missing daemon


class Browser(WebTest):
    """The page in headless Chromium, as a user opens the printed address."""

    def setUp(self):
        super().setUp()
        self.driver, self.profile = chrome_or_skip(self)

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        super().tearDown()

    def shown_png(self):
        src = self.driver.find_element("id", "screen").get_attribute("src")
        if not src.startswith("data:image/png;base64,"):
            return None
        return base64.b64decode(src.split(",", 1)[1])

    def frame_number(self):
        return int(self.driver.find_element("id", "screen").get_attribute("data-frame") or 0)

    def test_panel_chart_and_keys(self):
        m = self.start(scpi=True)
        d = self.driver
        d.get(m.url + "/")
        until(self.shown_png)
        # The chart gains points as cycles end.
        points = lambda: int(d.find_element("tag name", "body").get_attribute("data-points") or 0)
        first = until(points)
        until(lambda: points() > first)
        self.assertTrue(d.execute_script("return !!window.Chart"))
        # F2 then F4: the unit on the panel and in the next image.
        unit_before = d.find_element("id", "range").text
        seen = self.frame_number()
        d.find_element("css selector", 'button[value="F2"]').click()
        d.find_element("css selector", 'button[value="F4"]').click()
        until(lambda: d.find_element("id", "range").text == "manual nF")
        self.assertNotEqual(unit_before, "manual nF")
        until(lambda: self.frame_number() > seen)
        # Stopped, the image on the page is the screen dump byte for byte.
        d.find_element("css selector", 'button[value="Enter"]').click()
        until(lambda: d.find_element("id", "measuring").text == "no")
        time.sleep(0.5)
        dump = m.scpi("HCOP:SDUM:DATA?")
        until(lambda: self.shown_png() == dump, timeout=5)
        self.assertEqual(m.scpi("CONF?").decode().strip('"'), "CAP +1.00000000E-05")  # the nF range, as SCPI sees it
        # Whole pixels: the image's width is a multiple of 640.
        width = d.execute_script("return document.getElementById('screen').getBoundingClientRect().width")
        self.assertEqual(width % 640, 0)
        # The CSV link's download parses, with the log's columns.
        href = d.find_element("id", "csv").get_attribute("href")
        text = d.execute_async_script("fetch(arguments[0]).then(r => r.text()).then(arguments[1])", href)
        rows = list(csv.DictReader(io.StringIO(text)))
        self.assertGreater(len(rows), first)
        self.assertEqual(list(rows[0].keys()),
                         ["time", "seconds", "count", "cycles", "mean_count", "value", "unit", "status", "null"])

    def test_page_without_javascript_in_the_browser(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.driver, self.profile = chrome(javascript=False)
        m = self.start()
        self.measuring(m)
        d = self.driver
        d.get(m.url + "/")
        self.assertRegex(d.find_element("id", "reading").text, r"^\d+(\.\d+)? [pnµ]F$")
        natural = d.find_element("id", "screen").get_attribute("naturalWidth")
        self.assertEqual(natural, "640")
        d.find_element("css selector", 'button[value="F2"]').click()
        until(lambda: m.status()["range"].startswith("manual"))
        self.assertEqual(d.current_url.rstrip("/"), m.url)


class Prometheus(WebTest):
    """A real Prometheus scrapes the meter; its query API gives the log's value."""

    def test_prometheus_scrapes_the_meter(self):
        if not os.path.exists(PROMETHEUS):
            self.skipTest("prometheus is not installed")
        m = self.start()
        self.measuring(m, 20)
        self.assertEqual(m.post("/key", {"key": "Enter", "js": "1"})[0], 204)
        until(lambda: m.status()["measuring"] == "no")
        d = tempfile.mkdtemp(prefix="tovraks-prometheus-")
        with open(os.path.join(d, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: tovraks\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % m.port)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        prom_port = s.getsockname()[1]
        s.close()
        prom = subprocess.Popen([PROMETHEUS, "--config.file=" + os.path.join(d, "prometheus.yml"),
                                 "--storage.tsdb.path=" + os.path.join(d, "data"),
                                 "--web.listen-address=127.0.0.1:%d" % prom_port],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            def query():
                q = urllib.parse.urlencode({"query": "tovraks_capacitance_farads"})
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/query?%s" % (prom_port, q), timeout=2) as r:
                        result = json.load(r)["data"]["result"]
                except (OSError, ValueError, KeyError):
                    return None
                return result[0] if result else None

            got = until(query, timeout=30, step=0.5)
            self.assertEqual(got["metric"]["job"], "tovraks")
            last = [r for r in log_rows(m.path("log.csv")) if r["status"] not in ("disturbed", "loaded")][-1]
            unit = {"pF": 1e-12, "nF": 1e-9, "uF": 1e-6}[last["unit"]]
            self.assertAlmostEqual(float(got["value"][1]) / (float(last["value"]) * unit), 1, 9)
            q = urllib.parse.urlencode({"query": 'tovraks_cycles_total{status="ok"}'})
            with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/query?%s" % (prom_port, q), timeout=5) as r:
                ok = json.load(r)["data"]["result"][0]["value"][1]
            self.assertEqual(int(ok), sum(1 for r in log_rows(m.path("log.csv")) if r["status"] == "ok"))
        finally:
            prom.send_signal(signal.SIGTERM)
            try:
                prom.wait(15)
            except subprocess.TimeoutExpired:
                prom.kill()
            prom.stderr.close()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    TOVRAKS = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
