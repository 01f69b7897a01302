"""The web page as its users meet it: the run's history and statistics, event
streams that resume, events paced by change, static parts compressed and
kept, and the page itself in headless Chromium at a desktop's, a laptop's
and a phone's size (layout, state at each start-up step, the chart, a
restart, axe-core's accessibility check). Every address is loopback.

Run by CTest with Debian's /usr/bin/python3: web_page_tests.py TOVRAKS [TEST ...]
"""
import csv
import gzip
import http.client
import io
import json
import os
import re
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_tests  # noqa: E402
from web_tests import Meter, WebTest, until  # noqa: E402

CHART_JS = "/usr/share/javascript/chart.js/chart.min.js"
NPM_DIR = os.environ.get("TOVRAKS_NPM_DIR") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "tovraks", "npm")
AXE = os.path.join(NPM_DIR, "node_modules", "axe-core", "axe.min.js")
SIZES = [(1920, 1080), (1280, 800), (390, 844)]


def events(port, seconds, headers=None, path="/events", stop=None):
    """The events of one stream for at most seconds: [(event, id, data)]."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=seconds + 5)
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    assert r.status == 200, r.status
    sock = r.fp.raw._sock if hasattr(r.fp, "raw") else None
    got, event, ident, data, end = [], None, None, [], time.monotonic() + seconds
    while time.monotonic() < end:
        if sock:
            sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            line = r.fp.readline()
        except (socket.timeout, TimeoutError):
            break
        if not line:
            break
        line = line.decode().rstrip("\n")
        if line.startswith("event: "):
            event = line[7:]
        elif line.startswith("id: "):
            ident = line[4:]
        elif line.startswith("data: "):
            data.append(line[6:])
        elif line == "":
            if event:
                got.append((event, ident, "\n".join(data)))
                if stop and stop(got):
                    break
            event, data = None, []
    conn.close()
    return got


def points_of(evs):
    out = []
    for e, _, d in evs:
        if e == "points":
            out += json.loads(d)
    return out


def metrics(m):
    text = m.get("/metrics")[2].decode()
    return {k: v for k, v in (l.rsplit(" ", 1) for l in text.splitlines() if l and not l.startswith("#"))}


def cycles_total(m):
    return sum(int(v) for k, v in metrics(m).items() if k.startswith("tovraks_cycles_total"))


def stop(m):
    assert m.post("/key", {"key": "Enter", "js": "1"})[0] == 204
    until(lambda: m.status()["measuring"] == "no")


class History(WebTest):
    """What the server keeps of the run, and the statistics of its cycles."""

    def test_statistics_are_scpis_of_the_same_cycles(self):
        m = self.start(scpi=True, keys="1 n +300ms Enter")
        until(lambda: m.status()["measuring"] == "no")
        # Both cleared on a stopped meter, then the same cycles for both; the
        # first counts after a start differ from the rest, so the spread is
        # not zero.
        self.assertEqual(m.scpi("CALC:AVER:STAT ON;CALC:AVER:CLE;*OPC?"), b"1")
        self.assertEqual(m.post("/clear", {"js": "1"})[0], 204)
        until(lambda: m.status()["statistics"] == "count 0")
        self.assertEqual(m.post("/key", {"key": "Enter", "js": "1"})[0], 204)
        until(lambda: int(m.status()["statistics"].split(",")[0].split()[1]) >= 60)
        stop(m)
        st = [json.loads(d) for e, _, d in events(m.port, 3, stop=lambda g: any(e == "status" for e, _, _ in g))
              if e == "status"][-1]["stats"]
        scpi = {k: float(m.scpi("CALC:AVER:%s?" % k).decode()) for k in ["COUN", "AVER", "SDEV", "MIN", "MAX"]}
        self.assertEqual(st["count"], int(scpi["COUN"]))
        self.assertGreater(st["count"], 50)
        for ours, theirs in [("mean", "AVER"), ("sdev", "SDEV"), ("min", "MIN"), ("max", "MAX")]:
            with self.subTest(figure=ours):
                self.assertAlmostEqual(st[ours] / scpi[theirs], 1, 8)
        self.assertGreater(st["sdev"], 0)
        # And the log's own counts through the factor say the same.
        # (a cycle the range step gave no unit counts too, as in SCPI's)
        rows = [r for r in web_tests.log_rows(m.path("log.csv"))
                if r["status"] in ("ok", "restored") and float(r["count"]) > 0]
        values = [float(r["count"]) / 11.48545 * 1e-9 for r in rows[-st["count"]:]]
        self.assertAlmostEqual(min(values) / st["min"], 1, 8)
        self.assertAlmostEqual(max(values) / st["max"], 1, 8)
        self.assertAlmostEqual(sum(values) / len(values) / st["mean"], 1, 8)
        text = m.status()["statistics"]
        self.assertRegex(text, r"^count %d, mean [\d.]+ nF, sdev [\d.]+ [pn]F, min [\d.]+ nF, max [\d.]+ nF$" %
                         st["count"])

    def test_a_fast_run_is_kept_whole(self):
        # At 1 nF the cycles far outrun what is kept one by one: the CSV of
        # the run is then the chart's points, and they span all of it.
        m = self.start(cap="1n", log=False)
        until(lambda: cycles_total(m) > 0)
        time.sleep(15)
        stop(m)
        total = cycles_total(m)
        for path in ["/readings.csv", "/readings.csv?points=1"]:
            with self.subTest(path=path):
                code, headers, body = m.get(path)
                self.assertEqual(code, 200)
                rows = list(csv.DictReader(io.StringIO(body.decode())))
                if "readings" in rows[0]:  # the points' columns
                    self.assertEqual(sum(int(r["cycles"]) for r in rows), total)
                    self.assertEqual(list(rows[0].keys()), ["time", "seconds", "cycles", "readings", "mean", "min",
                                                            "max", "sdev", "ok", "open", "over", "disturbed",
                                                            "loaded", "null"])
                    for r in rows:
                        self.assertEqual(sum(int(r[k]) for k in ["ok", "open", "over", "disturbed", "loaded"]),
                                         int(r["cycles"]), r)
                    self.assertLessEqual(len(rows), 4096)
                else:  # every cycle, while they all fit (a loaded machine runs fewer)
                    self.assertEqual(path, "/readings.csv")
                    self.assertEqual(len(rows), total)
                seconds = [float(r["seconds"]) for r in rows]
                self.assertLess(seconds[0], 1.0)
                self.assertGreater(seconds[-1], 14.0)
                self.assertEqual(seconds, sorted(seconds))
        # The cycles after a moment, one by one.
        since = seconds[-1] - 0.5
        code, _, body = m.get("/readings.csv?since=%.6f" % since)
        tail = list(csv.DictReader(io.StringIO(body.decode())))
        self.assertGreater(len(tail), 0)
        self.assertEqual(list(tail[0].keys()),
                         ["time", "seconds", "count", "cycles", "mean_count", "value", "unit", "status", "null"])
        self.assertTrue(all(float(r["seconds"]) > since for r in tail))
        for bad in ["?since=x", "?since=", "?since=1e999", "?since=nan"]:
            with self.subTest(query=bad):
                self.assertEqual(m.get("/readings.csv" + bad)[0], 400 if bad != "?since=" else 200)

    def test_a_page_opened_late_gets_the_run(self):
        m = self.start(log=False)
        until(lambda: cycles_total(m) > 300)
        first = points_of(events(m.port, 2))
        self.assertGreater(len(first), 2)
        self.assertEqual(first[0][0], 1)
        seqs = [p[0] for p in first]
        self.assertEqual(seqs, sorted(set(seqs)))
        # Every cycle is in some point.
        stop(m)
        evs = events(m.port, 2)
        self.assertEqual(sum(p[3] for p in points_of(evs)), cycles_total(m))


class Streams(WebTest):
    """Event ids, resuming, pacing by change, and the end."""

    def test_a_stream_cut_and_resumed_repeats_no_point(self):
        m = self.start(log=False)
        until(lambda: cycles_total(m) > 100)
        first = events(m.port, 1.5)
        ids = [i for e, i, _ in first if e == "points"]
        self.assertTrue(ids)
        run, seq = ids[-1].rsplit(":", 1)
        self.assertEqual(json.loads([d for e, _, d in first if e == "run"][0]), {"run": run, "resumed": False,
                                                                                "name": ""})
        time.sleep(1.0)
        again = events(m.port, 1.5, headers={"Last-Event-ID": ids[-1]})
        self.assertTrue(json.loads([d for e, _, d in again if e == "run"][0])["resumed"])
        resumed = points_of(again)
        self.assertTrue(resumed)
        self.assertEqual(resumed[0][0], int(seq) + 1)
        # The same by the page's own parameter, and a stranger's id is a new page.
        self.assertEqual(points_of(events(m.port, 1, path="/events?last=%s:%s" % (run, seq)))[0][0], int(seq) + 1)
        for other in ["elsewhere:3", run + ":x", run + ":99999999", ""]:
            with self.subTest(last=other):
                evs = events(m.port, 1, headers={"Last-Event-ID": other})
                self.assertFalse(json.loads([d for e, _, d in evs if e == "run"][0])["resumed"])
                self.assertEqual(points_of(evs)[0][0], 1)

    def test_quiet_at_the_port_prompt(self):
        m = self.start(keys="", log=False)  # the port prompt waits for an answer
        until(lambda: m.status()["state"] == "PROMPT")
        evs = events(m.port, 5)
        kinds = [e for e, _, _ in evs]
        self.assertLessEqual(len(kinds), 4, kinds)
        self.assertEqual(kinds.count("status"), 1, kinds)
        st = json.loads([d for e, _, d in evs if e == "status"][0])
        self.assertEqual((st["state"], st["port"], st["factor"]), ("PROMPT", "", 11.48545))

    def test_status_goes_on_in_a_manual_range_below_the_reading(self):
        # 100 nF in manual pF: the indicator's overflow, cycle after cycle.
        m = self.start(keys="1 n F2 F5", log=False)
        until(lambda: m.status()["range"] == "manual pF")
        evs = events(m.port, 2.5)
        status = [json.loads(d) for e, _, d in evs if e == "status"]
        self.assertGreaterEqual(len(status), 4)
        self.assertLessEqual(len(status), 12)  # paced: a few a second
        counts = [s["cycles"]["ok"] for s in status]
        self.assertEqual(counts, sorted(counts))
        self.assertGreater(counts[-1], counts[0])
        self.assertEqual(status[-1]["shown_text"], "over range")

    def test_metrics_say_over_range_beyond_a_manual_range(self):
        m = self.start(keys="1 n F2 F5", log=False)
        until(lambda: m.status()["range"] == "manual pF")
        until(lambda: metrics(m).get("tovraks_capacitance_farads") == "+Inf")
        self.assertIn("more than a manual range's four digits hold", m.get("/metrics")[2].decode())


class Static(WebTest):
    """The page's parts: compressed when asked, kept by their hash."""

    def test_compressed_and_cacheable(self):
        m = self.start(log=False, scpi=True)
        body = m.get("/")[2].decode()
        # The VISA address of each front end, for the host the page was asked by.
        self.assertIn("<code>TCPIP::127.0.0.1::%d::SOCKET</code>" % m.scpi_port, body)
        self.assertIn("<code>TCPIP::localhost::%d::SOCKET</code>" % m.scpi_port,
                      m.get("/", {"Host": "localhost:%d" % m.port})[2].decode())
        have_chart = os.path.exists(CHART_JS)
        for name, want in [("page.js", None), ("page.css", None), ("chart.js", CHART_JS if have_chart else None)]:
            with self.subTest(part=name):
                href = re.search(r'"(/%s\?v=[0-9a-f]{16})"' % re.escape(name), body).group(1)
                code, h, plain = m.get(href)
                self.assertEqual(code, 200)
                self.assertNotIn("Content-Encoding", h)
                self.assertIn("immutable", h["Cache-Control"])
                code, hz, zipped = m.get(href, {"Accept-Encoding": "gzip, deflate, br"})
                self.assertEqual((code, hz["Content-Encoding"], hz["Vary"]), (200, "gzip", "Accept-Encoding"))
                self.assertEqual(gzip.decompress(zipped), plain)
                self.assertLess(len(zipped), len(plain) / 2)
                if want:
                    with open(want, "rb") as f:
                        self.assertEqual(plain, f.read())
                # By its plain name it is checked each time, and unchanged is 304.
                code, h2, _ = m.get("/" + name)
                self.assertEqual(h2["Cache-Control"], "no-cache")
                self.assertEqual(m.get("/" + name, {"If-None-Match": h2["ETag"]})[0], 304)
                self.assertEqual(m.get(href.split("?")[0] + "?v=0000000000000000")[1]["Cache-Control"], "no-cache")


class TcpCutter:
    """A loopback relay the test can cut: the browser's connections go
    through it, and cut() drops every one (a network blip)."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(32)
        self.port = self.listener.getsockname()[1]
        self.pairs, self.lock, self.closed = [], threading.Lock(), False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closed:
            try:
                a, _ = self.listener.accept()
            except OSError:
                return
            try:
                b = socket.create_connection(("127.0.0.1", self.target), timeout=5)
            except OSError:
                a.close()
                continue
            with self.lock:
                self.pairs.append((a, b))
            for x, y in [(a, b), (b, a)]:
                threading.Thread(target=self.pump, args=(x, y), daemon=True).start()

    @staticmethod
    def pump(x, y):
        try:
            while True:
                data = x.recv(65536)
                if not data:
                    break
                y.sendall(data)
        except OSError:
            pass
        for s in (x, y):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for a, b in pairs:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self.closed = True
        self.cut()
        self.listener.close()


class BrowserTest(WebTest):
    def setUp(self):
        super().setUp()
        if not (os.path.exists(web_tests.CHROMEDRIVER) and os.path.exists("/usr/bin/chromium")):
            self.skipTest("chromium and chromium-driver are not installed")
        from selenium.common.exceptions import WebDriverException
        try:
            self.driver, self.profile = web_tests.chrome()
        except WebDriverException as e:
            self.skipTest("chromium does not start here: " + str(e).strip().splitlines()[0])

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        super().tearDown()

    def size(self, w, h):
        """The page's viewport at w x h CSS pixels; a phone's is a touch screen."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": w, "height": h, "deviceScaleFactor": 1, "mobile": w < 600})

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, id_):
        return self.driver.find_element("id", id_).text

    def visible_in_viewport(self, selector):
        """The element's box lies inside the viewport (no scrolling needed)."""
        return self.js("""
            const r = document.querySelector(arguments[0]).getBoundingClientRect();
            return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&
                   r.right <= document.documentElement.clientWidth && r.bottom <= window.innerHeight;""", selector)


class Layout(BrowserTest):
    """The page at a desktop's, a laptop's and a phone's size."""

    def test_the_three_sizes(self):
        m = self.start(log=False)
        d = self.driver
        for w, h in SIZES:
            with self.subTest(size="%dx%d" % (w, h)):
                self.size(w, h)
                d.get(m.url + "/")
                until(lambda: self.js("return document.getElementById('screen').src.startsWith('data:')"))
                until(lambda: self.text("statew") == "MEASURING")
                time.sleep(0.3)  # the crop follows the first picture
                self.assertEqual(self.js("return document.querySelector('meta[name=viewport]').content"),
                                 "width=device-width, initial-scale=1")
                self.assertEqual(self.js("return window.innerWidth"), w)
                # No horizontal scrolling, at any size.
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), w)
                # The picture fits the viewport and is cropped to the panel.
                box = self.js("return document.getElementById('panel').getBoundingClientRect().toJSON()")
                self.assertLessEqual(box["right"], w)
                self.assertLessEqual(box["bottom"], h)
                scale = float(self.js("return document.getElementById('screen').dataset.scale"))
                if scale >= 1:
                    self.assertEqual(scale, int(scale))
                    self.assertIn(self.js("return getComputedStyle(document.getElementById('screen')).imageRendering"),
                                  ["pixelated", "crisp-edges"])
                else:
                    self.assertEqual(self.js("return getComputedStyle(document.getElementById('screen')).imageRendering"),
                                     "auto")
                self.assertLess(box["width"], 640 * scale)  # black margins cropped
                if (w, h) != (1920, 1080):
                    # Keys and reading without scrolling.
                    for sel in ["#bigreading", 'button[value="Enter"]', 'button[value="F5"]']:
                        self.assertTrue(self.visible_in_viewport(sel), sel)
                if w >= 1280:
                    # Beside the panel where there is room.
                    side = self.js("return document.getElementById('side').getBoundingClientRect().left")
                    self.assertGreaterEqual(side, box["right"])
                # Buttons big enough for a finger.
                self.assertGreaterEqual(self.js("return document.querySelector('button[value=\"F1\"]')"
                                                ".getBoundingClientRect().height"), 32)
        # At 1920x1080 the picture grows by whole steps and still fits.
        self.size(1920, 1080)
        d.get(m.url + "/")
        until(lambda: float(self.js("return document.getElementById('screen').dataset.scale || 0")) >= 2)

    def test_large_display_and_dark_theme(self):
        m = self.start(log=False)
        d = self.driver
        self.size(1280, 800)
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        d.get(m.url + "/")
        until(lambda: self.text("statew") == "MEASURING")
        bg = self.js("return getComputedStyle(document.body).backgroundColor")
        self.assertEqual(bg, "rgb(18, 18, 18)")
        d.find_element("id", "bigmode").click()
        size = self.js("return parseFloat(getComputedStyle(document.getElementById('big')).fontSize)")
        self.assertGreater(size, 150)
        self.assertFalse(d.find_element("id", "panel").is_displayed())
        until(lambda: self.text("bigreading").endswith("µF") or self.text("bigreading").endswith("nF"))


class PageState(BrowserTest):
    """The instrument's state on the page, step by step from the start."""

    def test_each_start_up_step(self):
        m = self.start(keys="", scpi=True, extra=["--name", "bench 3 <ref>"])
        d = self.driver
        self.size(1280, 800)
        d.get(m.url + "/")
        self.assertIn(b"<UserDescription>bench 3 &lt;ref&gt;</UserDescription>", m.get("/lxi/identification")[2])
        steps = [  # answer, state, port shown, gloss shown
            (None, "PROMPT", "none yet", "Choose the port"),
            ("1", "QUESTION", "COM1 sim:100n", "Run the automatic calibration?"),
            ("n", "MEASURING", "COM1 sim:100n", None),
        ]
        for answer, state, port, gloss in steps:
            with self.subTest(state=state):
                if answer:
                    d.find_element("css selector", 'button[value="%s"]' % answer).click()
                until(lambda: self.text("statew") == state)
                self.assertEqual(m.scpi("SYST:STAT?").decode(), state)
                self.assertEqual(self.text("state"), state)
                self.assertEqual(self.text("port"), port)
                # The factor the meter holds, never a 0 before it is read.
                self.assertEqual(self.text("factor"), "11.48545")
                glosses = [p.text for p in d.find_elements("css selector", "#glosses p") if p.is_displayed()]
                if gloss:
                    self.assertEqual(len(glosses), 1, glosses)
                    self.assertIn(gloss, glosses[0])
                else:
                    self.assertEqual(glosses, [])
        # The title: name, port and reading, for a row of tabs.
        until(lambda: re.match(r"^tovraks bench 3 <ref> · COM1 · [\d.]+ [µnp]F$", d.title))
        # Limits as a colour.
        self.assertEqual(m.scpi("CALC:LIM:LOW 1e-9;UPP 2e-9;STAT ON;*OPC?"), b"1")
        until(lambda: "outside" in self.text("limits"))
        self.assertIn("fail", d.find_element("id", "big").get_attribute("class"))
        self.assertEqual(m.scpi("CALC:LIM:UPP 1e-6;*OPC?"), b"1")
        until(lambda: "inside" in self.text("limits"))
        self.assertIn("pass", d.find_element("id", "big").get_attribute("class"))

    def test_keys_on_the_keyboard_and_labels(self):
        m = self.start(scpi=True, log=False)
        d = self.driver
        self.size(1280, 800)
        d.get(m.url + "/")
        until(lambda: self.text("statew") == "MEASURING")
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        body = d.find_element("tag name", "body")
        cases = [  # keys typed, what the meter shows after
            (Keys.F2, lambda: self.text("range").startswith("manual")),
            (Keys.F4, lambda: self.text("range") == "manual nF"),
            (Keys.F1, lambda: self.text("range").startswith("auto")),
            (".", lambda: self.text("factor") != "11.48545"),
        ]
        for key, shown in cases:
            with self.subTest(key=repr(key)):
                body.click()
                ActionChains(d).send_keys(key).perform()
                until(shown)
                until(lambda: self.text("note").startswith("Sent "))
        # '.' lowers the factor, so the reading goes up: so says its label.
        factor = float(m.scpi("CAL:FACT?").decode())
        self.assertLess(factor, 11.48545)
        label = d.find_element("css selector", 'button[value="."]').text
        self.assertIn("reading +0.01 %", label)
        self.assertIn("reading −0.1 %", d.find_element("css selector", 'button[value="<"]').text)
        # Help: the help page, then any key closes it.
        d.find_element("css selector", 'button[value="C-F1"]').click()
        until(lambda: m.scpi("SYST:STAT?") == b"HELP")
        ActionChains(d).send_keys(Keys.F1).perform()
        until(lambda: m.scpi("SYST:STAT?") != b"HELP")
        # End asks first.
        end = d.find_element("css selector", 'button[value="End"]')
        self.assertFalse(end.is_displayed())
        d.find_element("css selector", "#end summary").click()
        self.assertTrue(end.is_displayed())
        end.click()
        self.assertEqual(m.proc.wait(10), 0)
        until(lambda: "ended" in self.text("conn"))


class Chart(BrowserTest):
    """The strip chart: each cycle's value, an axis fitted to it, the run kept."""

    def chart_state(self):
        return self.js("""
            const t = window.tovraks, c = t.chart, p = t.points();
            if (!c || !p.length) return null;
            t.redraw();
            const vals = p.filter(q => q[4] > 0);
            return {y: t.yTicks(), x: t.xTicks(), ymin: c.scales.y.min, ymax: c.scales.y.max,
                    xmin: c.scales.x.min, xmax: c.scales.x.max, first: p[0][1], last: p[p.length - 1][2],
                    lo: Math.min(...vals.map(q => q[6])), hi: Math.max(...vals.map(q => q[7])),
                    n: p.length, seqs: p.map(q => q[0])};""")

    def test_axis_fitted_after_a_long_run(self):
        # The modelled clock: 100 µF cycles of about a second each, many an hour's worth.
        m = self.start(cap="100u", log=False, extra=["--virtual-time"])
        d = self.driver
        self.size(1280, 800)
        until(lambda: cycles_total(m) > 200, timeout=60)
        d.get(m.url + "/")
        until(lambda: self.chart_state())
        d.find_element("css selector", 'button[data-window="all"]').click()
        # Points are closed by real time, each of many modelled seconds here.
        st = until(lambda: (lambda s: s if s and s["n"] >= 10 and s["last"] - s["first"] > 120000 else None)(
            self.chart_state()), timeout=60)
        self.assertEqual(len(set(st["y"])), len(st["y"]), st["y"])  # ticks that differ
        self.assertEqual(len(set(st["x"])), len(st["x"]), st["x"])
        self.assertGreaterEqual(len(st["y"]), 3)
        self.assertLessEqual(st["ymin"], st["lo"])
        self.assertGreaterEqual(st["ymax"], st["hi"])
        self.assertLess(st["ymax"] - st["ymin"], (st["hi"] - st["lo"]) * 1.5 + abs(st["hi"]) * 1e-3)
        self.assertLessEqual(st["xmin"], st["first"])
        self.assertGreaterEqual(st["xmax"], st["last"])
        self.assertGreater(st["last"] - st["first"], 60 * 1000)  # more than a minute on the meter's clock
        for label in st["x"]:
            self.assertRegex(label, r"^\d\d:\d\d:\d\d")  # the time of day
        for label in st["y"]:
            self.assertRegex(label, r"^-?\d+(\.\d+)? [µnp]F$")

    def test_a_fast_run_spans_the_chart(self):
        m = self.start(cap="1n", log=False)
        d = self.driver
        self.size(1920, 1080)
        d.get(m.url + "/")
        until(lambda: self.chart_state())
        t0 = time.monotonic()
        time.sleep(15)
        stop(m)
        d.find_element("css selector", 'button[data-window="all"]').click()
        st = until(self.chart_state)
        self.assertGreater(st["last"] - st["first"], 14000)
        self.assertLess(time.monotonic() - t0, 40)
        # The page's points are the server's: nothing twice.
        self.assertEqual(st["seqs"], sorted(set(st["seqs"])))

    def test_cut_and_restart(self):
        m = self.start(log=False)
        relay = TcpCutter(m.port)
        self.addCleanup(relay.close)
        d = self.driver
        self.size(1280, 800)
        d.get("http://127.0.0.1:%d/" % relay.port)
        until(lambda: (self.chart_state() or {}).get("n", 0) > 5)
        for _ in range(2):
            relay.cut()
            until(lambda: "lost" in self.text("conn") or self.text("conn") == "")
            time.sleep(1.5)
        before = self.chart_state()
        until(lambda: self.chart_state()["n"] > before["n"] + 5, timeout=15)
        st = self.chart_state()
        self.assertEqual(st["seqs"], sorted(set(st["seqs"])))  # no point twice
        self.assertEqual(st["seqs"], list(range(1, len(st["seqs"]) + 1)))  # none lost either
        run = self.js("return window.tovraks.run()")
        # The meter ends and comes back on the same port: a new chart.
        port = m.port
        self.assertEqual(m.close(), 0)
        self.meters.remove(m)
        until(lambda: "ended" in self.text("conn") or "lost" in self.text("conn"))
        m2 = self.start(web="127.0.0.1:%d" % port, log=False)
        relay.target = m2.port
        until(lambda: self.js("return window.tovraks.run()") not in ("", run), timeout=20)
        until(lambda: (self.chart_state() or {}).get("n", 0) > 2)
        st = self.chart_state()
        self.assertEqual(st["seqs"][0], 1)
        self.assertGreater(st["first"], before["last"])  # nothing of the old run
        self.assertEqual(self.text("conn"), "")

    def test_without_chart_js(self):
        m = self.start(log=False)
        d = self.driver
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*chart.js*"]})
        d.get(m.url + "/")
        until(lambda: self.text("statew") == "MEASURING")
        until(lambda: int(self.text("count")) > 0)
        self.assertIn("chart.js", self.text("chartnote"))
        until(lambda: self.js("return document.getElementById('screen').src.startsWith('data:')"))


class Accessibility(BrowserTest):
    """axe-core's WCAG checks at each size, light and dark: nothing serious."""

    def test_axe_finds_nothing_serious(self):
        if not os.path.exists(AXE):
            self.skipTest("axe-core is not installed (scripts/install-deps.sh test puts it in %s)" % NPM_DIR)
        with open(AXE) as f:
            axe = f.read()
        m = self.start(log=False)
        d = self.driver
        for (w, h), scheme in [(SIZES[0], "light"), (SIZES[1], "dark"), (SIZES[2], "light"), (SIZES[2], "dark")]:
            with self.subTest(size="%dx%d" % (w, h), scheme=scheme):
                self.size(w, h)
                d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                  {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                d.get(m.url + "/")
                until(lambda: self.text("statew") == "MEASURING")
                d.execute_script(axe)
                result = d.execute_async_script(
                    "axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa']}})"
                    ".then(r => arguments[0](r.violations.map(v => [v.id, v.impact, v.nodes.length])));")
                serious = [v for v in result if v[1] in ("serious", "critical")]
                self.assertEqual(serious, [], result)


if __name__ == "__main__":
    web_tests.TOVRAKS = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
