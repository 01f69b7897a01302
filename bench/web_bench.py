"""The web page's costs, measured with real clients on loopback:

  latency   a frame handed over by the meter to the page in headless
            Chromium (the event's own stamp against the page's clock, the
            same computer's): median and 90th percentile over key presses
            on a stopped meter, each redrawing the panel;
  traffic   bytes and frames per second of one event stream while measuring;
  spread    the meter's count spread (standard deviation of the cycles'
            counts, relative) with a browser on the page and a Prometheus
            scraping every second, against none.

Usage: /usr/bin/python3 bench/web_bench.py build/tovraks [SECONDS]
Prints one line per figure. Loopback only; every loop bounded.
"""
import csv
import http.client
import os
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
    med, p90 = latency()
    print("push latency, frame handed over -> page in Chromium: median %.1f ms, 90th percentile %.1f ms" % (med, p90))
    bps, fps = traffic(seconds)
    print("event stream while measuring: %.0f bytes/s, %.1f frames/s" % (bps, fps))
    for attached in (False, True, False, True):
        rel, n = spread(seconds, attached)
        print("count spread, %s: %.3f %% over %d cycles" %
              ("browser and Prometheus attached" if attached else "no client", rel * 100, n))


if __name__ == "__main__":
    main()
