#!/usr/bin/python3
"""Remote control on loopback: the FETC? round trip, and whether a client
polling FETC? 100 times a second disturbs the count.

    bench/scpi_bench.py [path/to/tovraks]    (default: build/tovraks)
    REALTIME=1 bench/scpi_bench.py ...       (the meter with --realtime)

1. The round trip: a simulated 100 nF measuring on the real clock, one
   connection, 1,000 FETC? one after the other; median and worst, in ms.
2. The count's spread: 1,000 cycles of a simulated 100 nF on the real clock
   (cycles 2 to 1001 of the readings log, as bench/count_spread.sh takes
   them), once with no client and once with a client sending FETC? every
   10 ms; for each the coefficient of variation and the worst outlier. In
   both a second client looks twice a second and starts the meter again
   when a preempted count ended it as an open circuit.
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOVRAKS = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "tovraks"))
CYCLES = 1000
SECONDS = 5


def start(work, log):
    args = [TOVRAKS, "--headless", "--mute", "--sim", "100n", "--keys", "1 n", "--scpi", "0", "--log", log]
    if os.environ.get("REALTIME"):
        args.append("--realtime")
    proc = subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    m = re.search(r":(\d+)$", line.strip())
    if not m:
        proc.kill()
        sys.exit("tovraks did not listen: %r" % line)
    return proc, int(m.group(1))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s, s.makefile("rb")


def ask(s, f, text):
    s.sendall(text.encode() + b"\n")
    return f.readline()


def end(proc, port):
    s, f = connect(port)
    s.sendall(b"SYST:KEY End\n")
    proc.wait(30)
    s.close()


def spread(path):
    # Readings only, and not the first cycle of a start (an uncharged
    # capacitor): a preempted first read on a busy machine can end a run as
    # an open circuit, after which the run is started again.
    with open(path) as f:
        rows = [l.split(",") for l in f.read().splitlines()[1:]]
    counts = [float(r[2]) for r in rows if r[7] == "ok" and r[3] != "1"][:CYCLES]
    if len(counts) < CYCLES:
        sys.exit("only %d cycles in %s" % (len(counts), path))
    mean = statistics.fmean(counts)
    median = statistics.median(counts)
    worst = max(abs(c - median) for c in counts)
    near = 100 * sum(1 for c in counts if abs(c - median) <= 1) / len(counts)
    return 100 * statistics.stdev(counts) / mean, worst, median, near


def main():
    work = tempfile.mkdtemp(prefix="tovraks-scpi-bench-")
    try:
        with open(os.path.join(work, "const.kor"), "w") as f:
            f.write("11.48545")

        proc, port = start(work, "rt.csv")
        s, f = connect(port)
        ask(s, f, "*OPC?")  # the loop runs
        times = []
        for _ in range(1000):
            t = time.perf_counter()
            ask(s, f, "FETC?")
            times.append((time.perf_counter() - t) * 1000)
        s.close()
        end(proc, port)
        print("FETC? round trip, 1,000 on loopback while measuring: median %.3f ms, worst %.3f ms (goal: median below 1 ms)"
              % (statistics.median(times), max(times)))

        for name, polling in (("quiet", False), ("polled", True)):
            proc, port = start(work, name + ".csv")
            stop = threading.Event()
            asked = [0]

            def poll():
                c, cf = connect(port)
                while not stop.is_set():
                    ask(c, cf, "FETC?")
                    asked[0] += 1
                    time.sleep(0.01)
                c.close()

            t = threading.Thread(target=poll)
            if polling:
                t.start()
            keeper, kf = connect(port)
            until = time.time() + SECONDS
            while time.time() < until:
                time.sleep(0.5)
                if ask(keeper, kf, "FETC?").startswith(b"+9.91"):
                    keeper.sendall(b"INIT\n")
            keeper.close()
            stop.set()
            if polling:
                t.join()
            end(proc, port)
            cv, worst, median, near = spread(os.path.join(work, name + ".csv"))
            print("count of 100 nF, %d cycles, %s: CV %.3f %%, %.1f %% within one count of the median %g, "
                  "worst outlier %g%s"
                  % (CYCLES, "a client polling FETC? every 10 ms" if polling else "no client", cv, near, median, worst,
                     " (%d FETC? answered)" % asked[0] if polling else ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
