"""The web server against what an attacker can send: every body a key's POST
may carry, Host names that are not the meter's, clients without the token,
slow bodies, and the token as people give it. Raw bytes over a socket where
a library client would tidy the request; every address is loopback or inside
a network namespace the test made itself (10.77.0.1 on its lo: a peer that is
not loopback).

Run by CTest with Debian's /usr/bin/python3: web_security_tests.py TOVRAKS [TEST ...]
"""
import functools
import html
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import web_support
import web_tests
from web_support import FAR, chrome_or_skip
from web_tests import Meter, until

TOVRAKS = None
kRequestSeconds = 4  # kWebRequestSeconds
# Its runs in a namespace wait out slow bodies: a longer bound than web_tests'.
in_netns = functools.partial(web_support.in_netns, timeout=200)


def exchange(port, request, source="127.0.0.1", to=None, timeout=10):
    """Sends request's bytes as they are and reads the answer until the
    server closes or timeout; (status, headers, body, raw bytes)."""
    s = socket.create_connection((to or source, port), timeout=timeout, source_address=(source, 0))
    raw = b""
    try:
        s.sendall(request)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
            if head_done(raw):
                break
    except (ConnectionResetError, BrokenPipeError, socket.timeout):
        pass
    finally:
        s.close()
    return parse(raw) + (raw,)


def head_done(raw):
    """The whole answer is in: its header, and as many body bytes as it says."""
    if b"\r\n\r\n" not in raw:
        return False
    head, body = raw.split(b"\r\n\r\n", 1)
    if head.startswith(b"HTTP/1.1 100"):
        return head_done(body)
    m = re.search(rb"\r\ncontent-length: (\d+)", head, re.I)
    return m is not None and len(body) >= int(m.group(1))


def parse(raw):
    if not raw.startswith(b"HTTP/"):
        return None, {}, b""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return int(lines[0].split()[1]), headers, body


def request(method, path, host, body=b"", headers=(), close=True):
    head = ["%s %s HTTP/1.1" % (method, path)]
    if host is not None:
        head.append("Host: " + host)
    head += list(headers)
    if body or method == "POST":
        head.append("Content-Length: %d" % len(body))
    if close:
        head.append("Connection: close")
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def multipart(*parts):
    """A multipart/form-data body of (Content-Disposition parameters, value) parts."""
    out = b""
    for disposition, value in parts:
        out += b"--B0undary\r\nContent-Disposition: form-data" + disposition + b"\r\n\r\n" + value + b"\r\n"
    return out + b"--B0undary--\r\n"


MULTIPART = "Content-Type: multipart/form-data; boundary=B0undary"
URLENCODED = "Content-Type: application/x-www-form-urlencoded"

# Bodies of a key's POST: (name, content type header or None, body, status
# from a client the server lets press keys). The key pressed is F2, the
# manual range, which leaves the meter measuring.
KEY_BODIES = [
    ("urlencoded", URLENCODED, b"key=F2&js=1", 204),
    ("urlencoded without js", URLENCODED, b"key=F2", 303),
    ("urlencoded, key without value", URLENCODED, b"key&js=1", 400),
    ("urlencoded, empty value", URLENCODED, b"key=&js=1", 400),
    ("urlencoded, no name", URLENCODED, b"=F2&js=1", 400),
    ("urlencoded, only separators", URLENCODED, b"&&=&=", 400),
    ("urlencoded, bad escapes", URLENCODED, b"key=%ZZ%&js=%", 400),
    ("multipart with names", MULTIPART, multipart((b'; name="key"', b"F2"), (b'; name="js"', b"1")), 204),
    ("multipart without name", MULTIPART, multipart((b"", b"F2")), 400),
    ("multipart, filename only", MULTIPART, multipart((b'; filename="a.txt"', b"F2")), 400),
    ("multipart, empty name", MULTIPART, multipart((b'; name=""', b"F2")), 400),
    ("multipart, empty value", MULTIPART, multipart((b'; name="key"', b""),), 400),
    ("multipart, no parts", MULTIPART, b"--B0undary--\r\n", 400),
    ("multipart, broken", MULTIPART, b"--B0undary\r\nContent-Disp", 400),
    ("multipart without boundary", "Content-Type: multipart/form-data", multipart((b'; name="key"', b"F2")), 400),
    ("text/plain", "Content-Type: text/plain", b"key=F2", 400),
    ("json", "Content-Type: application/json", b'{"key": "F2"}', 400),
    ("no content type", None, b"key=F2", 400),
    ("empty", URLENCODED, b"", 400),
    ("empty, no content type", None, b"", 400),
    ("too large", URLENCODED, b"key=" + b"F" * 40000, 413),
]


class SecurityTest(web_tests.WebTest):
    def alive(self, m):
        self.assertIsNone(m.proc.poll(), m.err[-2000:])
        self.assertEqual(m.get("/status")[0], 200)


class Bodies(SecurityTest):
    """Every body a key's POST may carry is judged without harm, and from
    beyond loopback none is read before the token is seen."""

    def post_table(self, m, source, to, want_of):
        for name, ctype, body, allowed in KEY_BODIES:
            with self.subTest(source=source, body=name):
                headers = [ctype] if ctype else []
                status, _, _, raw = exchange(m.port, request("POST", "/key", "%s:%d" % (to, m.port), body, headers),
                                             source=source, to=to)
                self.assertEqual(status, want_of(allowed), raw[:200])
                self.assertIsNone(m.proc.poll(), "the meter ended on %r: %s" % (name, m.err[-2000:]))

    def test_loopback_server(self):
        m = self.start(log=False)
        self.measuring(m, 1)  # past the start-up's questions, which take keys of their own
        self.post_table(m, "127.0.0.1", "127.0.0.1", lambda allowed: allowed)
        self.alive(m)
        until(lambda: m.status()["range"].startswith("manual"))

    @in_netns
    def test_beyond_loopback_without_token(self):
        m = self.start(web="0.0.0.0:0", log=False)
        self.measuring(m, 1)
        # From beyond: refused from the header, whatever the body.
        self.post_table(m, FAR, FAR, lambda allowed: 403)
        # On loopback of a server beyond it, keys need the token too.
        self.post_table(m, "127.0.0.1", "127.0.0.1", lambda allowed: 403)
        time.sleep(0.3)
        self.assertTrue(m.status()["range"].startswith("auto"), "a refused key was pressed")
        with_token = [b"Authorization: Bearer " + m.token.encode()]
        for name, ctype, body, allowed in KEY_BODIES:
            with self.subTest(token=True, body=name):
                headers = [h for h in [ctype] if h] + [h.decode() for h in with_token]
                status = exchange(m.port, request("POST", "/key", "%s:%d" % (FAR, m.port), body, headers),
                                  source=FAR)[0]
                self.assertEqual(status, allowed)
        self.alive(m)
        until(lambda: m.status()["range"].startswith("manual"))

    @in_netns
    def test_refused_before_the_body(self):
        # A client that waits for 100 Continue gets its refusal instead: the
        # server judged the header alone and asked for no body.
        m = self.start(web="0.0.0.0:0", log=False)
        waits = ["Expect: 100-continue", URLENCODED]
        cases = [  # source, Host, extra header, first status line
            (FAR, FAR, None, 403),
            ("127.0.0.1", "127.0.0.1", None, 403),
            ("127.0.0.1", "rebound.example", "Authorization: Bearer wrong-token-0123", 403),
            (FAR, FAR, "Authorization: Bearer " + m.token, 100),
        ]
        for source, host, extra, first in cases:
            with self.subTest(source=source, host=host, extra=extra):
                head = request("POST", "/key", "%s:%d" % (host, m.port), b"", waits + ([extra] if extra else []))
                head = head.replace(b"Content-Length: 0", b"Content-Length: 11")
                s = socket.create_connection((source, m.port), timeout=10, source_address=(source, 0))
                s.sendall(head)
                reply = s.recv(4096)
                self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % first), reply[:120])
                if first == 100:
                    s.sendall(b"key=F2&js=1")
                    reply = reply.split(b"\r\n\r\n", 1)[1] or s.recv(4096)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 204 "), reply[:120])
                s.close()
        self.alive(m)


class Hosts(SecurityTest):
    """Host must name this server: no name another's DNS gives reaches it."""

    def test_loopback_server(self):
        m = self.start(log=False)
        self.measuring(m, 1)
        p = m.port
        cases = [  # Host (None: no Host header), status of GET /status
            ("127.0.0.1:%d" % p, 200),
            ("localhost:%d" % p, 200),
            ("LocalHost:%d" % p, 200),
            ("[::1]:%d" % p, 200),
            ("127.evil.example:%d" % p, 403),
            ("127.0.0.1.nip.io:%d" % p, 403),
            ("localhost.evil.example:%d" % p, 403),
            ("127.0.0.2:%d" % p, 403),
            # A forwarded port (ssh -L) is this server too; the name is what counts.
            ("127.0.0.1:8080", 200),
            ("localhost", 200),
            ("127.0.0.1:", 200),
            ("127.0.0.1:%d:%d" % (p, p), 403),
            ("127.0.0.1:http", 403),
            ("[::1]x:%d" % p, 403),
            ("[::1", 403),
            ("evil.example", 403),
            ("", 403),
            (None, 400),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                self.assertEqual(exchange(p, request("GET", "/status", host))[0], status)
        # HTTP/1.0 without Host as well: a request names its host.
        self.assertEqual(exchange(p, b"GET /status HTTP/1.0\r\n\r\n")[0], 400)
        # A key from a rebinding name never reaches the meter.
        status = exchange(p, request("POST", "/key", "127.evil.example:%d" % p, b"key=F2&js=1", [URLENCODED]))[0]
        self.assertEqual(status, 403)
        time.sleep(0.3)
        self.assertTrue(m.status()["range"].startswith("auto"))
        self.alive(m)

    @in_netns
    def test_beyond_loopback(self):
        m = self.start(web="0.0.0.0:0", log=False)
        p, token = m.port, m.token
        bearer = "Authorization: Bearer " + token
        name = socket.gethostname()
        cases = [  # source, Host, extra header, path, status
            ("127.0.0.1", "127.0.0.1:%d" % p, None, "/status", 200),
            ("127.0.0.1", "localhost:%d" % p, None, "/metrics", 200),
            ("127.0.0.1", "%s:%d" % (FAR, p), None, "/status", 200),
            ("127.0.0.1", "%s:%d" % (name, p), None, "/status", 200),
            ("127.0.0.1", "%s.local:%d" % (name, p), None, "/status", 200),
            # A foreign name reads nothing from loopback, and the page keeps
            # the token from whoever has not shown it.
            ("127.0.0.1", "evil.example:%d" % p, None, "/status", 403),
            ("127.0.0.1", "127.0.0.1.nip.io:%d" % p, None, "/status", 403),
            ("127.0.0.1", "127.0.0.1:%d" % p, None, "/", 403),
            ("127.0.0.1", "evil.example:%d" % p, None, "/", 403),
            ("127.0.0.1", "127.0.0.1:%d" % p, "Authorization: Bearer nope-nope-nope", "/", 403),
            ("127.0.0.1", "127.0.0.1:%d" % p, bearer, "/", 200),
            (FAR, "%s:%d" % (FAR, p), None, "/status", 403),
            (FAR, "evil.example:%d" % p, None, "/status", 403),
            (FAR, "%s:%d" % (FAR, p), bearer, "/status", 200),
            # A name of the lab's own DNS works for whoever shows the token,
            # and without it gets the form that asks for it.
            (FAR, "meter.lab.example:%d" % p, bearer, "/status", 200),
            (FAR, "meter.lab.example:%d" % p, None, "/", 403),
            (FAR, None, bearer, "/status", 400),
        ]
        for source, host, extra, path, status in cases:
            with self.subTest(source=source, host=host, extra=extra, path=path):
                got, _, body, raw = exchange(p, request("GET", path, host, headers=[extra] if extra else []),
                                             source=source)
                self.assertEqual(got, status, raw[:200])
                if extra != bearer:
                    self.assertNotIn(token.encode(), raw)
                if status == 403 and host and host.startswith("meter.lab"):
                    self.assertIn(b'name="token"', body)
        self.alive(m)


class Methods(SecurityTest):
    """Each resource's methods: 405 with Allow for the others, 404 for what
    is not there."""

    def test_methods(self):
        m = self.start(log=False)
        host = "127.0.0.1:%d" % m.port
        cases = [  # method, path, status, Allow
            ("GET", "/status", 200, None),
            ("HEAD", "/status", 200, None),
            ("POST", "/status", 405, "GET, HEAD"),
            ("POST", "/", 405, "GET, HEAD"),
            ("PUT", "/metrics", 405, "GET, HEAD"),
            ("DELETE", "/readings.csv", 405, "GET, HEAD"),
            ("OPTIONS", "/", 405, "GET, HEAD"),
            ("GET", "/key", 405, "POST"),
            ("HEAD", "/key", 405, "POST"),
            ("PUT", "/key", 405, "POST"),
            ("POST", "/nothing", 404, None),
            ("GET", "/nothing", 404, None),
            ("BREW", "/status", 405, "GET, HEAD"),
        ]
        for method, path, status, allow in cases:
            with self.subTest(method=method, path=path):
                body = b"" if method in ("GET", "HEAD") else b"x=1"
                got, headers, _, raw = exchange(m.port, request(method, path, host, body, [URLENCODED]))
                self.assertEqual(got, status, raw[:200])
                self.assertEqual(headers.get("allow", [None])[0], allow)
        self.alive(m)


def said(m, quiet=0.5):
    """All the program said on standard error until it is quiet for a while."""
    import select
    while select.select([m.proc.stderr], [], [], quiet)[0]:
        chunk = os.read(m.proc.stderr.fileno(), 65536)
        if not chunk:
            break
        m.err += chunk.decode(errors="replace")
    return m.err


def cookie_of(headers):
    """The cookie a Set-Cookie header sets: (name=value, its attributes in lower case)."""
    (line,) = headers["set-cookie"]
    first, *attrs = [a.strip() for a in line.split(";")]
    return first, {a.lower() for a in attrs}


class Token(SecurityTest):
    """The token as people meet it: printed as addresses to open, asked for
    by a page that tells a missing one from a wrong one, remembered by the
    browser's cookie, never shown when it came from a file."""

    @in_netns
    def test_made_token_from_address_to_cookie(self):
        m = self.start(web="0.0.0.0:0", log=False)
        self.measuring(m, 1)
        p, token = m.port, m.token
        opened = re.findall(r"^web: open (http://\S+)$", said(m), re.M)
        self.assertIn("http://127.0.0.1:%d/?token=%s" % (p, token), opened)
        self.assertIn("http://%s:%d/?token=%s" % (FAR, p, token), opened)
        here = "%s:%d" % (FAR, p)
        # No token, then a wrong one: the page says which, and asks.
        for query, cookie, words in [("", None, "The meter's token"), ("?token=wrong-token-0", None, "Not this meter"),
                                    ("", "tovraks_token_%d=stale0123456789" % p, "Not this meter")]:
            with self.subTest(query=query, cookie=cookie):
                extra = ["Cookie: " + cookie] if cookie else []
                status, headers, body, _ = exchange(p, request("GET", "/" + query, here, headers=extra), source=FAR)
                self.assertEqual(status, 403)
                self.assertEqual(headers["content-type"], ["text/html; charset=utf-8"])
                self.assertIn(words.encode(), body)
                self.assertIn(b'<form method="get" action="/">', body)
                self.assertIn(b'name="token"', body)
                self.assertNotIn(token.encode(), body)
        # The address printed: the cookie set, and the page asked for again without the token.
        status, headers, _, _ = exchange(p, request("GET", "/?token=" + token, here), source=FAR)
        self.assertEqual((status, headers["location"]), (303, ["/"]))
        cookie, attrs = cookie_of(headers)
        self.assertEqual(cookie, "tovraks_token_%d=%s" % (p, token))
        self.assertTrue({"httponly", "samesite=strict", "path=/"} <= attrs, attrs)
        self.assertFalse(any(a.startswith("max-age") for a in attrs), "a made token lives for one run")
        # With the cookie, the page and every link and source in it work, and
        # a key is pressed; the page itself never holds the token.
        with_cookie = ["Cookie: " + cookie]
        status, _, page, _ = exchange(p, request("GET", "/", here, headers=with_cookie), source=FAR)
        self.assertEqual(status, 200)
        self.assertNotIn(token.encode(), page)
        links = {html.unescape(l.decode()) for l in re.findall(rb'(?:href|src)="(/[^"]*)"', page)}
        self.assertTrue({"/status", "/metrics", "/readings.csv", "/lxi/identification"} <= links, links)
        self.assertTrue(any(l.startswith("/page.js") for l in links), links)
        for link in sorted(links):
            with self.subTest(link=link):
                status = exchange(p, request("GET", link, here, headers=with_cookie), source=FAR)[0]
                self.assertIn(status, (200, 204), link)
        status = exchange(p, request("POST", "/key", here, b"key=F2", [URLENCODED] + with_cookie), source=FAR)
        self.assertEqual((status[0], status[1]["location"]), (303, ["/"]))
        until(lambda: m.status()["range"].startswith("manual"))

    @in_netns
    def test_token_from_file_is_never_printed(self):
        d = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
        path = os.path.join(d, "token")
        token = "a#b&c+d%e f/g?h"  # each of these breaks a URL left as it is
        with open(path, "w") as f:
            f.write(token + "\n")
        os.chmod(path, 0o600)
        m = self.start(web="0.0.0.0:0", log=False, extra=["--remote-token", path, "--scpi", "0.0.0.0:0"])
        said(m)
        self.assertIn("scpi: listening", m.err)
        self.assertNotIn("token=", m.err)
        for piece in ["a#b", "c+d", "d%e"]:
            self.assertNotIn(piece, m.err)
        self.assertIn("--remote-token", m.err)
        here = "%s:%d" % (FAR, m.port)
        encoded = "a%23b%26c%2Bd%25e%20f%2Fg%3Fh"
        status, headers, _, _ = exchange(m.port, request("GET", "/?token=" + encoded, here), source=FAR)
        self.assertEqual(status, 303)
        cookie, attrs = cookie_of(headers)
        self.assertEqual(cookie, "tovraks_token_%d=%s" % (m.port, encoded))
        self.assertIn("max-age=2592000", attrs)  # the file's token outlives the run
        self.assertEqual(exchange(m.port, request("GET", "/", here, headers=["Cookie: " + cookie]), source=FAR)[0], 200)
        # Unescaped, the token's # and + are not the token.
        self.assertEqual(exchange(m.port, request("GET", "/status?token=" + token.replace(" ", "%20"), here),
                                  source=FAR)[0], 403)
        self.alive(m)


class TokenInABrowser(SecurityTest):
    """The token as a person gives it, in headless Chromium inside the
    test's namespace: the form, the cookie, and a page that works with it."""

    def setUp(self):
        super().setUp()
        self.driver = None
        if os.environ.get("TOVRAKS_IN_NETNS") != "1":
            return  # the test runs again inside its namespace, and the browser there
        self.driver, self.profile = chrome_or_skip(self)

    def tearDown(self):
        if self.driver:
            self.driver.quit()
            subprocess.run(["rm", "-rf", self.profile])
        super().tearDown()

    @in_netns
    def test_form_cookie_and_page(self):
        m = self.start(web="0.0.0.0:0", log=False)
        self.measuring(m, 1)
        d, here = self.driver, "http://%s:%d" % (FAR, m.port)
        d.get(here + "/")
        self.assertEqual(d.find_element("tag name", "h1").text, "The meter's token")
        for given, heading in [("wrong-token-0123", "Not this meter's token"), (m.token, None)]:
            field = d.find_element("id", "token")
            field.send_keys(given)
            field.submit()
            if heading:
                until(lambda: d.find_element("tag name", "h1").text == heading)
        # In: the page, the token not in the address bar, kept in a cookie
        # the page's script cannot read.
        until(lambda: d.find_elements("id", "screen"))
        self.assertEqual(d.current_url, here + "/")
        (cookie,) = d.get_cookies()
        self.assertEqual((cookie["name"], cookie["value"]), ("tovraks_token_%d" % m.port, m.token))
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.assertEqual(d.execute_script("return document.cookie"), "")
        self.assertNotIn(m.token, d.page_source)
        # The script's stream and keys go by the cookie.
        until(lambda: int(d.find_element("id", "screen").get_attribute("data-frame") or 0) > 0)
        d.find_element("css selector", 'button[value="F2"]').click()
        until(lambda: m.get("/status", {"Authorization": "Bearer " + m.token})[2].find(b"range: manual") >= 0)
        d.get(here + "/status")
        self.assertIn("measuring: yes", d.find_element("tag name", "body").text)


def thread_switches(pid):
    """Context switches of each thread of pid, by its name: {name: count}."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                n = sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
        except OSError:
            continue
        out[name] = out.get(name, 0) + n
    return out


class SlowBodies:
    """Clients that start a key's POST and send its body a byte every two
    seconds, each connecting again at once when it is cut: at most count
    sockets, for at most seconds."""

    def __init__(self, port, count=60, seconds=60):
        import threading
        self.port, self.count, self.end = port, count, time.monotonic() + seconds
        self.cuts = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
            s.sendall(request("POST", "/key", "127.0.0.1:%d" % self.port, b"", [URLENCODED], close=False)
                      .replace(b"Content-Length: 0", b"Content-Length: 1000"))
            s.setblocking(False)
            return s
        except OSError:
            return None

    def run(self):
        socks = []
        while not self.stopped.is_set() and time.monotonic() < self.end:
            socks = [s for s in socks if s] + [self.open() for _ in range(self.count - len(socks))]
            for i, s in enumerate(socks):
                if s is None:
                    continue
                try:
                    if s.recv(4096) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    socks[i] = None
                    self.cuts += 1
                    continue
                try:
                    s.send(b"k")
                except OSError:
                    s.close()
                    socks[i] = None
                    self.cuts += 1
            self.stopped.wait(0.1 if None in socks else 2.0)
        for s in socks:
            if s:
                s.close()

    def stop(self):
        self.stopped.set()
        self.thread.join(10)


class Slow(SecurityTest):
    """A body that trickles in is bound like a header that does, and what
    holds a place without finishing its request gives it up first."""

    def test_slow_body_is_cut(self):
        m = self.start(log=False)
        s = socket.create_connection(("127.0.0.1", m.port), timeout=5)
        s.sendall(request("POST", "/key", "127.0.0.1:%d" % m.port, b"", [URLENCODED], close=False)
                  .replace(b"Content-Length: 0", b"Content-Length: 100"))
        start, closed = time.monotonic(), None
        while time.monotonic() - start < 20:
            try:
                s.sendall(b"k")  # a byte a second: never idle
                r, _, _ = select.select([s], [], [], 1.0)
                if r and s.recv(4096) == b"":
                    closed = time.monotonic() - start
                    break
            except OSError:
                closed = time.monotonic() - start
                break
        s.close()
        self.assertIsNotNone(closed, "a body sent a byte a second was never cut off")
        self.assertLess(closed, 15)  # the 4 s limit, on a loaded machine
        self.alive(m)

    def test_legitimate_requests_are_answered_under_slow_bodies(self):
        m = self.start(log=False)
        self.measuring(m, 1)
        attack = SlowBodies(m.port)
        self.addCleanup(attack.stop)
        time.sleep(3)  # every place the attack can take, taken
        answered = 0
        for i in range(20):
            try:
                if i % 4 == 3:
                    answered += m.post("/key", {"key": "F2", "js": "1"}, timeout=5)[0] == 204
                else:
                    answered += m.get("/status", timeout=5)[0] == 200
            except OSError:
                pass
        attack.stop()
        print("slow-body attack: %d of 20 legitimate requests answered; %d attack connections cut"
              % (answered, attack.cuts), file=sys.stderr)
        self.assertEqual(answered, 20)
        self.assertGreater(attack.cuts, 0)
        self.alive(m)

    def test_no_wakeup_while_nothing_is_pending(self):
        m = self.start(log=False, keys="1 n +300ms Enter")  # stopped: the meter waits for a key
        until(lambda: m.status()["measuring"] == "no")
        time.sleep(kRequestSeconds + 3)  # the last request's deadline, passed, on a loaded machine too
        before = thread_switches(m.proc.pid)
        time.sleep(3)
        after = thread_switches(m.proc.pid)
        self.assertIn("tovraks-web", before)
        self.assertEqual(after["tovraks-web"], before["tovraks-web"], "the request watchdog woke while idle")


class Files(unittest.TestCase):
    """The token file and the remembered ports are read without waiting, from
    regular files only, up to a small bound; the token file is the owner's."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovraks-files-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))
        with open(os.path.join(self.dir, "const.kor"), "w") as f:
            f.write("11.48545")

    def make(self, name, kind, mode=0o600):
        """A file of a kind: text, fifo, zero (a link to /dev/zero), dir, big, none."""
        path = os.path.join(self.dir, name)
        if kind == "fifo":
            os.mkfifo(path, 0o600)
        elif kind == "zero":
            os.symlink("/dev/zero", path)
        elif kind == "dir":
            os.mkdir(path, 0o700)
        elif kind == "big":
            with open(path, "w") as f:
                f.write("x" * (1 << 20) + "\n")
        elif kind != "none":
            with open(path, "w") as f:
                f.write(kind)
        if kind not in ("none", "zero"):
            os.chmod(path, mode)
        return path

    def run_tovraks(self, args, env=None):
        return subprocess.run([TOVRAKS] + args, capture_output=True, text=True, timeout=15, cwd=self.dir,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))

    def test_token_file(self):
        secret = "sesame-0123456789\n"
        cases = [  # name, kind, mode, what the one line of refusal says
            ("fifo", "fifo", 0o600, "is not a regular file"),
            ("zero", "zero", 0o600, "is not a regular file"),
            ("dir", "dir", 0o700, "is not a regular file"),
            ("big", "big", 0o600, "is larger than 4096 bytes"),
            ("missing", "none", 0o600, "there is no"),
            ("world-readable", secret, 0o644, "(mode 0644): chmod 600 "),
            ("group-readable", secret, 0o640, "(mode 0640): chmod 600 "),
            ("others may write", secret, 0o602, "(mode 0602): chmod 600 "),
        ]
        for name, kind, mode, says in cases:
            with self.subTest(name=name):
                path = self.make(name, kind, mode)
                r = self.run_tovraks(["--headless", "--sim", "100n", "--web", "0", "--remote-token", path])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("--remote-token", r.stderr)
                self.assertIn(says, r.stderr)
                self.assertNotIn("sesame", r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        # The owner's alone, it is taken (and the start goes on to its end).
        path = self.make("good", secret, 0o600)
        r = self.run_tovraks(["--headless", "--virtual-time", "--mute", "--sim", "100n", "--web", "0",
                              "--remote-token", path, "--keys", "1 n End"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("sesame", r.stderr)

    def test_remembered_ports_file(self):
        for kind in ["fifo", "zero", "dir", "big"]:
            with self.subTest(kind=kind):
                config = os.path.join(self.dir, kind)
                os.makedirs(os.path.join(config, "tovraks"))
                self.make(os.path.join(kind, "tovraks", "tovraks.conf"), kind, 0o700 if kind == "dir" else 0o600)
                env = {"XDG_CONFIG_HOME": config}
                # What needs no port never waits on the file.
                for args in (["--help"], ["--version"]):
                    r = self.run_tovraks(args, env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                # A start that would take a port from it says why it cannot,
                # in one line; COM1 is named, so nothing real is ever opened.
                r = self.run_tovraks(["--com1", "sim:10n", "--headless", "--virtual-time", "--mute",
                                      "--keys", "1 n End"], env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("cannot read the remembered ports: ", r.stderr)
                self.assertIn("is not a regular file" if kind != "big" else "is larger than 16384 bytes", r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)


if __name__ == "__main__":
    TOVRAKS = os.path.abspath(sys.argv[1])
    web_tests.TOVRAKS = TOVRAKS
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
