"""The same bytes to every SCPI front end give the same answers and the same
error queue: the raw socket, standard input and output, and a VXI-11 link
(pyvisa-py's own VXI-11 client, an rpcbind of the test's own in network,
mount and PID namespaces of its own). One table of byte sequences, played
on each.

Run by CTest with Debian's /usr/bin/python3: scpi_parity_tests.py TOVRAKS [TEST ...]
"""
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

TOVRAKS = None
IDN = re.compile(r"^tovraks,capacitance meter,0,[0-9.]+$")
NR3 = re.compile(r"^[+-]\d\.\d{8}E[+-]\d{2}$")

# Each case: what is written, one message at a time, and what each message
# answers (None: no answer), then the error queue as SYSTem:ERRor:ALL? reads
# it afterwards through the same front end. A pattern answer is matched.
NO_ERROR = '0,"No error"'
CASES = [
    ("identity", [(b"*IDN?\n", IDN)], NO_ERROR),
    ("an unknown header", [(b"FOO:BAR\n", None)], '-113,"Undefined header;FOO:BAR"'),
    ("a setting and its query", [(b"SAMP:COUN 3;SAMP:COUN?\n", "3"), (b"*RST\n", None)], NO_ERROR),
    ("a line feed inside a string is data",
     [(b'SYST:KEY "a\nb";:SYST:ERR?\n', '-224,"Illegal parameter value;""a b"""')], NO_ERROR),
    ("a line feed inside a block ends nothing",
     [(b"CAP:NULL:VAL #13a\nb;:SYST:ERR?\n", None)], '-168,"Block data not allowed;CAP:NULL:VAL"'),
    ("an unclosed quote swallows no later message",
     [(b'SYST:KEY "End\n', None), (b"*IDN?\n", IDN)], '-102,"Syntax error;unterminated string"'),
    ("a query after *IDN? in one message",
     [(b"*IDN?;SYST:VERS?\n", IDN)], '-440,"Query UNTERMINATED after indefinite response"'),
    ("a message over 4096 bytes, then the next",
     [(b"SYST:KEY " + b"1" * 5000 + b"\n", None), (b"SYST:VERS?\n", "1999.0")], '-363,"Input buffer overrun"'),
    ("a channel list where a switch is wanted",
     [(b"CALC:LIM:STAT (@1)\n", None)], '-178,"Expression data not allowed;CALC:LIM:STAT"'),
    ("READ:CAP? as FETC:CAP?", [(b"SAMP:COUN 1;:READ:CAP?\n", NR3), (b"FETC:CAP?\n", NR3), (b"*RST\n", None)],
     NO_ERROR),
    ("CONF:CAP with a resolution", [(b"CONF:CAP 1n,1p;:CONF?\n", '"CAP +1.00000000E-08"'), (b"*RST\n", None)],
     NO_ERROR),
    ("the screen dump's format",
     [(b"HCOP:SDUM:DATA:FORM BMP;FORM?\n", "BMP"), (b"HCOP:SDUM:DATA:FORM JPG\n", None), (b"*RST;*OPC?\n", "1"),
      (b"HCOP:SDUM:DATA:FORM?\n", "PNG")],
     '-224,"Illegal parameter value;PNG or BMP, not JPG"'),
    ("answers joined in one response message", [(b"SYST:VERS?;*OPC?;SYST:ERR:COUN?\n", "1999.0;1;0")], NO_ERROR),
]
# Where a new message gives up a query still waiting for the meter (a script
# on standard input waits for each answer in turn instead).
INTERRUPTING = [
    ("a new message before a slow query's answer",
     [(b"SAMP:COUN 1000000;:READ?\n", "no answer yet"), (b"*IDN?\n", IDN), (b"SAMP:COUN 10\n", None)],
     '-410,"Query INTERRUPTED;a new message before the answer was read"'),
]


def meter_args(extra):
    return [TOVRAKS, "--headless", "--mute", "--sim", "100n", "--keys", "1 n"] + extra


class FrontEnd:
    """One meter and one way in: write a message, read one answer line or
    find none within a time."""
    sees_silence = True

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="tovraks-parity-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "const.kor"), "w") as f:
            f.write("11.48545")

    def popen(self, test, extra, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL):
        self.proc = subprocess.Popen(meter_args(extra), cwd=self.dir, stdin=stdin, stdout=stdout,
                                     stderr=subprocess.PIPE)
        test.addCleanup(self.end)

    def listening(self, pattern):
        end = time.monotonic() + 10
        said = b""
        while time.monotonic() < end:
            r, _, _ = select.select([self.proc.stderr], [], [], 0.2)
            if r:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                said += chunk
                m = re.search(pattern, said.decode(errors="replace"))
                if m:
                    return m
        raise AssertionError("no listening line: %r" % said)

    def end(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stderr.close()

    def ask(self, message, timeout=5.0):
        self.write(message)
        return self.answer(timeout)


class LineReader:
    def __init__(self):
        self.buf = b""

    def answer(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd()], [], [], left)
            if not r:
                return None
            chunk = self.read_some()
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace")


class Socket(FrontEnd, LineReader):
    def __init__(self, test):
        FrontEnd.__init__(self, test)
        LineReader.__init__(self)
        self.popen(test, ["--scpi", "0"])
        port = int(self.listening(r"scpi: listening on 127\.0\.0\.1:(\d+)").group(1))
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        test.addCleanup(self.sock.close)

    def write(self, message):
        self.sock.sendall(message)

    def fd(self):
        return self.sock

    def read_some(self):
        return self.sock.recv(65536)


class Stdio(FrontEnd, LineReader):
    def __init__(self, test):
        FrontEnd.__init__(self, test)
        LineReader.__init__(self)
        self.popen(test, ["--scpi", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        test.addCleanup(self.proc.stdout.close)
        test.addCleanup(lambda: self.proc.stdin.closed or self.proc.stdin.close())

    def write(self, message):
        self.proc.stdin.write(message)
        self.proc.stdin.flush()

    def fd(self):
        return self.proc.stdout

    def read_some(self):
        return os.read(self.proc.stdout.fileno(), 65536)


class Vxi11(FrontEnd):
    END = 0x08
    sees_silence = False

    def __init__(self, test):
        from pyvisa_py.protocols import vxi11
        FrontEnd.__init__(self, test)
        self.popen(test, ["--vxi11", "0"])
        self.listening(r"vxi11: listening on")
        self.client = vxi11.CoreClient("127.0.0.1")
        test.addCleanup(self.client.close)
        error, self.link = self.client.create_link(1, 0, 0, "inst0")[:2]
        assert error == 0, "create_link: %d" % error

    def write(self, message):
        # One device_write a message, END with its last byte, as VISA writes.
        error, _ = self.client.device_write(self.link, 2000, 0, self.END, message)
        assert error == 0, "device_write: %d" % error

    def answer(self, timeout):
        error, _, data = self.client.device_read(self.link, 1 << 20, int(timeout * 1000), 0, 0, 0)
        if error == 15:  # timed out: no answer
            return None
        assert error == 0, "device_read: %d" % error
        return data.decode(errors="replace").rstrip("\n")


RPCBIND_SETUP = """
set -e
ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind
exec "$@"
"""


class Parity:
    """The table on one front end (a mix-in: kind names the front end)."""
    kind = None
    interrupts = True

    def play(self, cases):
        for name, steps, errors in cases:
            with self.subTest(case=name):
                fe = self.kind(self)
                for message, want in steps:
                    # A VXI-11 read when nothing was asked is itself -420: silence is
                    # seen on the other front ends only.
                    if want == "no answer yet" or (want is None and not fe.sees_silence):
                        fe.write(message)
                        continue
                    got = fe.ask(message, 10.0 if want is not None else 0.5)
                    if hasattr(want, "match"):
                        self.assertIsNotNone(got, message[:60])
                        self.assertRegex(got, want, message[:60])
                    else:
                        self.assertEqual(got, want, message[:60])
                self.assertEqual(fe.ask(b"SYST:ERR:ALL?\n", 10.0), errors)

    def test_the_table(self):
        self.play(CASES + (INTERRUPTING if self.interrupts else []))


class OnTheSocket(Parity, unittest.TestCase):
    kind = Socket


class OnStandardInput(Parity, unittest.TestCase):
    kind = Stdio
    interrupts = False


class OverVxi11(Parity, unittest.TestCase):
    kind = Vxi11

    def setUp(self):
        if os.environ.get("TOVRAKS_IN_NETNS") == "parity":
            self.rpcbind = subprocess.Popen(["rpcbind", "-f", "-w"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(self.stop_rpcbind)
            end = time.monotonic() + 5
            while not os.path.exists("/run/rpcbind.sock"):
                if self.rpcbind.poll() is not None or time.monotonic() > end:
                    self.skipTest("rpcbind did not start in the namespace")
                time.sleep(0.05)
            return
        if os.geteuid() != 0:
            self.skipTest("rpcbind needs root inside the namespace")
        if not shutil.which("rpcbind", path=os.environ.get("PATH", "") + ":/usr/sbin"):
            self.skipTest("rpcbind is not installed")

    def stop_rpcbind(self):
        self.rpcbind.terminate()
        try:
            self.rpcbind.wait(5)
        except subprocess.TimeoutExpired:
            self.rpcbind.kill()
            self.rpcbind.wait()

    def test_the_table(self):
        if os.environ.get("TOVRAKS_IN_NETNS") == "parity":
            return super().test_the_table()
        # --kill-child: the namespaces' processes end with this test's child.
        r = subprocess.run(["unshare", "-n", "-m", "-p", "--fork", "--kill-child", "--propagation", "private",
                            "sh", "-c", RPCBIND_SETUP, "sh", "/usr/bin/python3", os.path.abspath(__file__), TOVRAKS,
                            "OverVxi11.test_the_table"],
                           env=dict(os.environ, TOVRAKS_IN_NETNS="parity"), capture_output=True, text=True,
                           timeout=240)
        if "skipped" in r.stderr and "OK" in r.stderr:
            self.skipTest(r.stderr.strip().splitlines()[-1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    TOVRAKS = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
