#!/usr/bin/python3
"""VXI-11 against an rpcbind of its own (a network, mount and PID namespace
made here; root): how fast an abort ends a waiting call, how fast SIGTERM
ends the meter whatever its clients and rpcbind do, and the memory of 16
links flooding screen copies.

    bench/vxi11_bench.py [path/to/tovraks]    (default: build/tovraks)

1. Abort latency: a link waits for another link's lock (waitlock, 60 s);
   device_abort on the abort channel; the time from sending the abort to
   the waiting call's error 23. 20 times: median and worst, in ms.
2. SIGTERM to exit, 5 runs each: rpcbind stopped (SIGSTOP); two reads in
   flight (one for 100,000 readings, one for a lock); both, with a SCPI
   socket and a web event stream busy too. Median and worst, in s.
3. Memory: 16 links each writing 4 KiB messages of HCOP:SDUM:DATA?; (the
   longest message taken) as fast as they are answered, for 20 s, reading
   the answers, then for 20 s never reading them; and one 64 KiB write of
   them per link. The meter's VmRSS before, and its peak (VmHWM), in MB.
"""
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import vxi11_tests as v  # noqa: E402
import web_tests  # noqa: E402

TOVRAKS = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "tovraks"))
v.TOVRAKS = web_tests.TOVRAKS = TOVRAKS


def meter(**kw):
    return web_tests.Meter(log=False, extra=["--vxi11", "0"] + kw.pop("extra", []), **kw)


def status_mb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def abort_latency():
    m = meter()
    try:
        time.sleep(0.3)
        a, b = v.Core(), v.Core()
        la, lb = a.create_link()[1], b.create_link()[1]
        ab = a.abort_channel()
        b.lock(lb)
        got = []
        for _ in range(20):
            a.send(v.CORE, 1, 18, v.xdr_u32(la) + v.xdr_u32(v.WAITLOCK) + v.xdr_u32(60000))
            time.sleep(0.2)
            t0 = time.monotonic()
            ab.abort(la)
            assert v.words(a.reply(), 1)[0] == 23
            got.append((time.monotonic() - t0) * 1000)
        print("abort latency: median %.2f ms, worst %.2f ms (20 aborts)" % (statistics.median(got), max(got)))
    finally:
        m.close()


def sigterm_times():
    rpcbind = int(os.environ["RPCBIND_PID"])
    for what in ("rpcbind stopped", "reads in flight", "everything busy"):
        took = []
        for _ in range(5):
            m = meter(scpi=True)
            held = []
            try:
                time.sleep(0.3)
                if what != "rpcbind stopped":
                    c, d, e = v.Core(), v.Core(), v.Core()
                    lc, ld, le = c.create_link()[1], d.create_link()[1], e.create_link()[1]
                    d.lock(ld)
                    c.write(lc, b"SAMP:COUN 100000;READ?\n")
                    c.send(v.CORE, 1, 12, v.Core.read_args(lc, 60000, 0, 0))
                    e.send(v.CORE, 1, 12, v.Core.read_args(le, 60000, 60000, v.WAITLOCK))
                    held += [c, d, e]
                if what != "reads in flight":
                    os.kill(rpcbind, signal.SIGSTOP)
                if what == "everything busy":
                    import socket
                    s = socket.create_connection(("127.0.0.1", m.scpi_port))
                    s.sendall(b"SAMP:COUN 100000;READ?\n")
                    w = socket.create_connection(("127.0.0.1", m.port))
                    w.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % m.port)
                    held += [s, w]
                time.sleep(0.3)
                t0 = time.monotonic()
                m.proc.send_signal(signal.SIGTERM)
                m.proc.wait(60)
                took.append(time.monotonic() - t0)
            finally:
                os.kill(rpcbind, signal.SIGCONT)
                for h in held:
                    h.close()
                m.close()
        print("SIGTERM with %s: median %.2f s, worst %.2f s (5 runs)" % (what, statistics.median(took), max(took)))


def flood(links, message, seconds, read):
    stop = time.monotonic() + seconds

    def one(c, lid):
        while time.monotonic() < stop:
            c.write(lid, message, io=10000)
            if read:
                while True:
                    error, reason, _ = c.read(lid, io=10000)
                    if error or reason & 4:
                        break

    threads = [threading.Thread(target=one, args=cl) for cl in links]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def memory():
    m = meter()
    try:
        time.sleep(0.5)
        links = []
        for _ in range(16):
            c = v.Core()
            links.append((c, c.create_link()[1]))
        links[0][0].ask(links[0][1], "ABOR;*OPC?")
        before = status_mb(m.proc.pid, "VmRSS")
        unit = b"HCOP:SDUM:DATA?;"
        flood(links, unit * 255 + b"*OPC?\n", 20, True)
        read_peak = status_mb(m.proc.pid, "VmHWM")
        flood(links, unit * 255 + b"*OPC?\n", 20, False)
        unread_peak = status_mb(m.proc.pid, "VmHWM")
        for c, lid in links:
            c.write(lid, unit * 4095 + b"*OPC?\n")  # 64 KiB, refused with -363
        big = status_mb(m.proc.pid, "VmHWM")
        print("memory, 16 links of screen copies: %.1f MB before, peak %.1f MB reading them, %.1f MB not reading"
              " them, %.1f MB after a 64 KiB message each" % (before, read_peak, unread_peak, big))
    finally:
        m.close()


def main():
    if os.environ.get("TOVRAKS_IN_NETNS") != "rpc":
        if os.geteuid() != 0:
            sys.exit("vxi11_bench: needs root for its namespace and rpcbind")
        r = subprocess.run(v.NAMESPACE + ["sh", "-c", v.RPCBIND_SETUP, "sh", sys.executable, os.path.abspath(__file__),
                                          TOVRAKS], env=dict(os.environ, TOVRAKS_IN_NETNS="rpc"))
        sys.exit(r.returncode)
    abort_latency()
    sigterm_times()
    memory()


if __name__ == "__main__":
    main()
