"""The web page's costs, measured with real clients on loopback:

  key       a key posted to the frame event it brings, at a client on
            loopback (both timed by the client's clock), against the floor:
            a plain server that answers the post by sending a frame event
            of the same size at once;
  latency   a frame handed over by the meter to the page in headless
            Chromium (the event's own stamp against the page's clock, the
            same computer's): median and 90th percentile over key presses
            on a stopped meter, each redrawing the panel;
  traffic   bytes and frames per second of one event stream while measuring;
  tab       the browser's cost of a page left open on a measuring meter:
            processor time of all Chromium's processes, and layouts and
            style recalculations a second (DevTools' metrics);
  lighthouse  Lighthouse's mobile scores of the page and its weight, when
            scripts/install-deps.sh bench has put Lighthouse in the npm cache;
  spread    the meter's count spread (standard deviation of the cycles'
            counts, relative) with a browser on the page and a Prometheus
            scraping every second, against none.

Usage: /usr/bin/python3 bench/web_bench.py build/tovraks [SECONDS]
Prints one line per figure. Loopback only; every loop bounded.
"""
import base64
import csv
import http.client
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import web_tests  # noqa: E402
from web_tests import Meter, chrome, until  # noqa: E402


def latency(presses=40):
    m = Meter(keys="1 n +300ms Enter", log=False)
    driver, profile = chrome()
    try:
        until(lambda: m.status()["measuring"] == "no")
        driver.get(m.url + "/")
        img = lambda: driver.find_element("id", "screen")
        until(lambda: img().get_attribute("data-frame"))
        got = []
        for k in range(presses):
            seen = int(img().get_attribute("data-frame"))
            # F2 and F1 in turn: each press redraws the range keys.
            driver.execute_script("fetch('/key', {method: 'POST', body: new URLSearchParams({key: arguments[0], js: '1'})})",
                                  "F2" if k % 2 == 0 else "F1")
            until(lambda: int(img().get_attribute("data-frame")) > seen, timeout=5, step=0.005)
            got.append(float(img().get_attribute("data-latency")))
            time.sleep(0.1)
        got.sort()
        return statistics.median(got), got[int(len(got) * 0.9)]
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        m.close()


class FrameClock:
    """An event stream read on a thread of its own: when each frame event
    arrived (time.monotonic), and its size."""

    def __init__(self, port):
        import threading
        self.arrived = []
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.conn.request("GET", "/events")
        self.r = self.conn.getresponse()
        self.lock = threading.Lock()
        self.stop = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        event = None
        while not self.stop:
            try:
                line = self.r.fp.readline()
            except OSError:
                return
            if not line:
                return
            if line.startswith(b"event: "):
                event = line[7:].strip()
            elif line.startswith(b"data: ") and event == b"frame":
                with self.lock:
                    self.arrived.append((time.monotonic(), len(line)))

    def count(self):
        with self.lock:
            return len(self.arrived)

    def after(self, n, timeout=5):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if len(self.arrived) > n:
                    return self.arrived[n]
            time.sleep(0.0002)
        raise AssertionError("no frame event")

    def close(self):
        self.stop = True
        self.conn.close()


def press_to_frame(port, keys, presses, pause=0.1):
    """Milliseconds from each key's post to its frame event, at the client."""
    clock = FrameClock(port)
    post = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        until(lambda: clock.count() > 0)
        time.sleep(0.5)
        got, size = [], 0
        for k in range(presses):
            n = clock.count()
            body = "key=%s&js=1" % keys[k % len(keys)]
            t0 = time.monotonic()
            post.request("POST", "/key", body=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
            post.getresponse().read()
            t1, size = clock.after(n)
            got.append((t1 - t0) * 1000)
            time.sleep(pause)
        got.sort()
        return statistics.median(got), got[int(len(got) * 0.9)], size
    finally:
        post.close()
        clock.close()


def plain_server(port_out, frame_line):
    """The floor: an HTTP server of a few lines that answers a posted key by
    writing a ready frame event to the open event stream at once."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port_out.put(listener.getsockname()[1])
    streams = []
    import select
    conns = [listener]
    buf = {}
    end = time.monotonic() + 120
    while time.monotonic() < end:
        r, _, _ = select.select(conns, [], [], 1)
        for s in r:
            if s is listener:
                c, _ = listener.accept()
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conns.append(c)
                buf[c] = b""
                continue
            data = s.recv(65536)
            if not data:
                conns.remove(s)
                continue
            buf[s] += data
            while b"\r\n\r\n" in buf[s]:
                head, rest = buf[s].split(b"\r\n\r\n", 1)
                length = int((re.search(rb"Content-Length: (\d+)", head, re.I) or [0, b"0"])[1])
                if len(rest) < length:
                    break
                buf[s] = rest[length:]
                if head.startswith(b"GET /events"):
                    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
                              b"event: frame\n" + frame_line + b"\n")
                    streams.append(s)
                else:
                    for st in streams:
                        st.sendall(b"event: frame\n" + frame_line + b"\n")
                    s.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")


def key_to_event(presses=60):
    m = Meter(keys="1 n +300ms Enter", log=False)
    try:
        until(lambda: m.status()["measuring"] == "no")
        ours = press_to_frame(m.port, ["F2", "F1"], presses)
    finally:
        m.close()
    line = b"data: 1 0.000 " + base64.b64encode(os.urandom(ours[2] * 3 // 4))[:ours[2] - 15] + b"\n"
    q = multiprocessing.Queue()
    p = multiprocessing.Process(target=plain_server, args=(q, line), daemon=True)
    p.start()
    try:
        floor = press_to_frame(q.get(timeout=10), ["F2"], presses)
    finally:
        p.terminate()
        p.join(5)
    return ours, floor


def traffic(seconds):
    m = Meter(log=False)
    try:
        until(lambda: int(m.status()["cycles"].split(",")[0].split()[1]) > 10)
        conn = http.client.HTTPConnection("127.0.0.1", m.port, timeout=10)
        conn.request("GET", "/events")
        r = conn.getresponse()
        total, frames, t0 = 0, 0, time.monotonic()
        while time.monotonic() - t0 < seconds:
            line = r.fp.readline()
            total += len(line)
            if line.startswith(b"event: frame"):
                frames += 1
        elapsed = time.monotonic() - t0
        conn.close()
        return total / elapsed, frames / elapsed
    finally:
        m.close()


def process_tree_cpu(root):
    """Processor seconds (user + system) of root and all its descendants."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(pid))
    total, todo = 0.0, [root]
    tick = os.sysconf("SC_CLK_TCK")
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
        todo += children.get(pid, [])
    return total


def tab(seconds):
    m = Meter(log=False)
    driver, profile = chrome()
    try:
        driver.get(m.url + "/")
        until(lambda: driver.find_element("id", "statew").text == "MEASURING")
        time.sleep(5)  # past the page's start
        driver.execute_cdp_cmd("Performance.enable", {})
        browser = driver.service.process.pid  # chromedriver: the browser is its child
        def metrics():
            got = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
            return {x["name"]: x["value"] for x in got}
        a, cpu0, t0 = metrics(), process_tree_cpu(browser), time.monotonic()
        time.sleep(seconds)
        b, cpu1, t1 = metrics(), process_tree_cpu(browser), time.monotonic()
        dt = t1 - t0
        return ((cpu1 - cpu0) / dt, (b["LayoutCount"] - a["LayoutCount"]) / dt,
                (b["RecalcStyleCount"] - a["RecalcStyleCount"]) / dt, b["JSHeapUsedSize"] / 1e6)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        m.close()


NPM_DIR = os.environ.get("TOVRAKS_NPM_DIR") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "tovraks", "npm")
LIGHTHOUSE = os.path.join(NPM_DIR, "node_modules", "lighthouse", "cli", "index.js")


def lighthouse():
    """Lighthouse's mobile run (its default) of the page on a measuring meter."""
    import json
    m = Meter(log=False)
    out = tempfile.mkdtemp(prefix="tovraks-lighthouse-")
    try:
        until(lambda: m.status()["measuring"] == "yes")
        flags = "--headless=new --disable-gpu" + (" --no-sandbox" if os.geteuid() == 0 else "")
        subprocess.run(["node", LIGHTHOUSE, m.url + "/", "--chrome-path=/usr/bin/chromium", "--chrome-flags=" + flags,
                        "--only-categories=performance,accessibility,best-practices,seo", "--output=json",
                        "--output-path=" + os.path.join(out, "r.json"), "--quiet"], timeout=180, check=True)
        with open(os.path.join(out, "r.json")) as f:
            r = json.load(f)
        scores = {k: round(v["score"] * 100) for k, v in r["categories"].items()}
        a = r["audits"]
        return scores, {k: a[k].get("displayValue", "") for k in
                        ["total-byte-weight", "total-blocking-time", "cumulative-layout-shift",
                         "largest-contentful-paint"]}
    finally:
        shutil.rmtree(out, ignore_errors=True)
        m.close()


def spread(seconds, attached):
    m = Meter(log=True)
    driver = prom = profile = d = None
    try:
        if attached:
            driver, profile = chrome()
            driver.get(m.url + "/")
            d = tempfile.mkdtemp(prefix="tovraks-bench-prometheus-")
            with open(os.path.join(d, "p.yml"), "w") as f:
                f.write("global: {scrape_interval: 1s}\nscrape_configs:\n  - job_name: t\n"
                        "    static_configs: [{targets: ['127.0.0.1:%d']}]\n" % m.port)
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
            prom = subprocess.Popen([web_tests.PROMETHEUS, "--config.file=" + os.path.join(d, "p.yml"),
                                     "--storage.tsdb.path=" + os.path.join(d, "data"),
                                     "--web.listen-address=127.0.0.1:%d" % port],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        m.post("/key", {"key": "Enter", "js": "1"})
        until(lambda: m.status()["measuring"] == "no")
        time.sleep(1.5)  # the log is flushed at the wait
        with open(m.path("log.csv")) as f:
            counts = [float(r["count"]) for r in csv.DictReader(f) if r["status"] == "ok"]
        counts = counts[len(counts) // 10:]  # past the start-up's first cycles
        return statistics.pstdev(counts) / statistics.mean(counts), len(counts)
    finally:
        if driver:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)
        if prom:
            prom.send_signal(signal.SIGTERM)
            prom.wait(15)
            shutil.rmtree(d, ignore_errors=True)
        m.close()


def main():
    web_tests.TOVRAKS = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    ours, floor = key_to_event()
    print("key posted -> its frame event at a client: median %.2f ms, 90th percentile %.2f ms (%d-byte events); "
          "a plain server's floor: median %.2f ms, 90th percentile %.2f ms" % (ours[0], ours[1], ours[2], floor[0],
                                                                              floor[1]))
    med, p90 = latency()
    print("push latency, frame handed over -> page in Chromium: median %.1f ms, 90th percentile %.1f ms" % (med, p90))
    cpu, layouts, styles, heap = tab(max(seconds, 30))
    print("a tab open on the measuring meter: %.1f %% of a processor (all Chromium's processes), %.1f layouts/s, "
          "%.1f style recalculations/s, %.1f MB of script heap" % (cpu * 100, layouts, styles, heap))
    if os.path.exists(LIGHTHOUSE):
        scores, figures = lighthouse()
        print("Lighthouse, mobile: " + ", ".join("%s %d" % kv for kv in scores.items()) + "; " +
              ", ".join("%s %s" % kv for kv in figures.items()))
    else:
        print("Lighthouse: not installed (scripts/install-deps.sh bench puts it in %s)" % NPM_DIR)
    bps, fps = traffic(seconds)
    print("event stream while measuring: %.0f bytes/s, %.1f frames/s" % (bps, fps))
    for attached in (False, True, False, True):
        rel, n = spread(seconds, attached)
        print("count spread, %s: %.3f %% over %d cycles" %
              ("browser and Prometheus attached" if attached else "no client", rel * 100, n))


if __name__ == "__main__":
    main()
