"""VXI-11 as lab tools speak it: PyVISA's TCPIP::127.0.0.1::INSTR, lxi-tools
without --raw, pyvisa-py's own VXI-11 client for the protocol's errors, and
raw RPC records that are wrong. Each case runs inside a network and mount
namespace of the test's own, with an rpcbind started there (never the
machine's own); skipped with the reason where one cannot be made.

Run by CTest with Debian's /usr/bin/python3: vxi11_tests.py TOVRAKS [TEST ...]
"""
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import web_tests
from web_tests import Meter, until

TOVRAKS = None
CORE, CORE_VERSION = 0x0607AF, 1

RPCBIND_SETUP = """
set -e
ip link set lo up
ip addr add 10.77.0.1/32 dev lo
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind
rpcbind -w || { echo "rpcbind did not start in the namespace"; exit 77; }
for i in $(seq 50); do [ -S /run/rpcbind.sock ] && break; sleep 0.1; done
[ -S /run/rpcbind.sock ] || { echo "rpcbind made no socket in the namespace"; exit 77; }
exec "$@"
"""


def in_namespace(test):
    """Runs the test method inside a namespace with rpcbind, once."""

    def run(self):
        if os.environ.get("TOVRAKS_IN_NETNS") == "rpc":
            return test(self)
        if os.geteuid() != 0:
            self.skipTest("rpcbind needs root inside the namespace")
        name = "%s.%s" % (type(self).__name__, test.__name__)
        r = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", RPCBIND_SETUP, "sh",
                            "/usr/bin/python3", os.path.abspath(__file__), TOVRAKS, name],
                           env=dict(os.environ, TOVRAKS_IN_NETNS="rpc"), capture_output=True, text=True, timeout=120)
        if r.returncode == 77:
            self.skipTest((r.stdout + r.stderr).strip().splitlines()[-1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    run.__name__ = test.__name__
    return run


class Vxi11Test(web_tests.WebTest):
    def start(self, vxi11="0", **kw):
        kw.setdefault("log", False)
        extra = list(kw.pop("extra", [])) + ["--vxi11", vxi11]
        m = super().start(extra=extra, **kw)
        port = until(lambda: re.search(r"vxi11: listening on [0-9.]+:(\d+)", m.err + self.more(m)), 10)
        m.vxi11_port = int(port.group(1))
        return m

    @staticmethod
    def more(m):
        # The lines after web's, read as they come.
        r, _, _ = select.select([m.proc.stderr], [], [], 0.1)
        if r:
            chunk = os.read(m.proc.stderr.fileno(), 4096).decode()
            m.err += chunk
            return chunk
        return ""

    def visa(self):
        import pyvisa
        rm = pyvisa.ResourceManager("@py")
        inst = rm.open_resource("TCPIP::127.0.0.1::INSTR")
        inst.timeout = 10000
        self.addCleanup(rm.close)
        self.addCleanup(inst.close)
        return inst


class Clients(Vxi11Test):
    """Real clients find the meter through rpcbind and drive it."""

    @in_namespace
    def test_pyvisa_drives_the_meter(self):
        m = self.start(web="127.0.0.1:0", scpi=True)
        inst = self.visa()
        self.assertRegex(inst.query("*IDN?").strip(), r"^tovraks,capacitance meter,0,[0-9.]+$")
        self.assertLess(abs(float(inst.query("MEAS:CAP?")) / 100e-9 - 1), 0.05)  # a loaded machine reads a little high
        # The same commands, the same error queue as the raw socket.
        inst.write("FOO:BAR")
        self.assertEqual(m.scpi("SYST:ERR?").decode(), '-113,"Undefined header;FOO:BAR"')
        inst.write("CONF:CAP 1n")
        until(lambda: m.status()["range"] == "manual pF")
        self.assertEqual(inst.query("CONF?").strip(), m.scpi("CONF?").decode())
        # Status byte: MAV once a query's answer waits, clear after reading.
        inst.write("*IDN?")
        self.assertEqual(inst.read_stb() & 0x10, 0x10)
        inst.read()
        self.assertEqual(inst.read_stb() & 0x10, 0)
        # Device clear drops an answer not read.
        inst.write("*IDN?")
        inst.clear()
        self.assertEqual(inst.query("SYST:ERR?").strip(), '0,"No error"')
        # The screen dump over VXI-11 is the screen dump over the socket.
        inst.write("ABOR")
        until(lambda: m.status()["measuring"] == "no")
        time.sleep(0.3)
        block = inst.query_binary_values("HCOP:SDUM:DATA?", datatype="B", container=bytes)
        self.assertEqual(block, m.scpi("HCOP:SDUM:DATA?"))
        code, _, body = m.get("/lxi/identification")
        self.assertIn(b"<InstrumentAddressString>TCPIP::127.0.0.1::INSTR</InstrumentAddressString>", body)

    @in_namespace
    def test_lxi_tools_without_raw(self):
        m = self.start()
        r = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True, timeout=30)
        self.assertRegex(r.stdout.strip(), r"^tovraks,capacitance meter,0,")
        # One connection per command: the error of the first is there for the next.
        subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "FOO"], capture_output=True, timeout=30)
        r = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "SYST:ERR?"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), '-113,"Undefined header;FOO"')
        subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "ABOR"], capture_output=True, timeout=30)
        time.sleep(0.5)
        # A Truevolt meter's plugin asks for the screen as this meter answers it.
        shot = os.path.join(m.dir, "lxi.png")
        r = subprocess.run(["lxi", "screenshot", "-a", "127.0.0.1", "-p", "keysight-dmm", shot],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(shot, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(png, self.visa().query_binary_values("HCOP:SDUM:DATA?", datatype="B", container=bytes))


class Protocol(Vxi11Test):
    """The protocol's own errors, through pyvisa-py's VXI-11 client."""

    @in_namespace
    def test_protocol_errors(self):
        from pyvisa_py.protocols import vxi11
        self.start()
        c = vxi11.CoreClient("127.0.0.1")
        self.addCleanup(c.close)
        error, link, abort_port, max_recv = c.create_link(1, 0, 0, "inst0")
        self.assertEqual(error, 0)
        self.assertEqual(max_recv, 64 * 1024)
        self.assertGreater(abort_port, 0)
        cases = [  # what, call, error
            ("another device", lambda: c.create_link(2, 0, 0, "inst7")[0], 3),
            ("write on no link", lambda: c.device_write(link + 99, 1000, 0, 8, b"*IDN?\n")[0], 4),
            ("read on no link", lambda: c.device_read(link + 99, 100, 1000, 0, 0, 0)[0], 4),
            ("read with nothing asked", lambda: c.device_read(link, 100, 200, 0, 0, 0)[0], 15),
            ("trigger", lambda: c.device_trigger(link, 0, 0, 1000), 8),
            ("write over the limit", lambda: c.device_write(link, 1000, 0, 8, b"x" * (64 * 1024 + 1))[0], 9),
            ("unlock without the lock", lambda: c.device_unlock(link), 12),
        ]
        for what, call, error in cases:
            with self.subTest(what):
                self.assertEqual(call(), error)
        # A query in two writes, END only on the second; the answer in pieces.
        self.assertEqual(c.device_write(link, 1000, 0, 0, b"*ID")[0], 0)
        self.assertEqual(c.device_write(link, 1000, 0, 8, b"N?")[0], 0)
        error, reason, first = c.device_read(link, 8, 5000, 0, 0, 0)
        self.assertEqual((error, reason), (0, 1))  # the request's count
        error, reason, rest = c.device_read(link, 1000, 5000, 0, 0, 0)
        self.assertEqual((error, reason), (0, 4))  # END
        self.assertRegex((first + rest).decode(), r"^tovraks,capacitance meter,0,[0-9.]+\n$")
        # Links are bounded: the first 16 are taken, the next is refused.
        links = [link] + [c.create_link(10 + k, 0, 0, "inst0")[1] for k in range(15)]
        self.assertEqual(c.create_link(99, 0, 0, "inst0")[0], 9)
        for l in links:
            self.assertEqual(c.destroy_link(l), 0)
        self.assertEqual(c.destroy_link(link), 4)
        self.assertEqual(c.create_link(100, 0, 0, "inst0")[0], 0)


class Access(Vxi11Test):
    """Beyond loopback a link gives the token before anything is carried out."""

    @in_namespace
    def test_token_beyond_loopback(self):
        from pyvisa_py.protocols import vxi11
        with tempfile.NamedTemporaryFile("w", suffix=".token", delete=False) as f:
            f.write("sesame-0123456789\n")
        self.addCleanup(os.unlink, f.name)
        m = self.start(vxi11="0.0.0.0:0", extra=["--remote-token", f.name])
        self.assertIn("reachable from the network; the token is the --remote-token file's", m.err)
        self.assertNotIn("sesame", m.err)
        near, far = vxi11.CoreClient("127.0.0.1"), vxi11.CoreClient("10.77.0.1")  # 10.77.0.1: lo in the namespace
        self.addCleanup(near.close)
        self.addCleanup(far.close)
        n_link, f_link = near.create_link(1, 0, 0, "inst0")[1], far.create_link(2, 0, 0, "inst0")[1]

        def ask(c, link, line, timeout_ms=5000):
            self.assertEqual(c.device_write(link, 1000, 0, 8, line.encode() + b"\n")[0], 0)
            error, _, data = c.device_read(link, 1000, timeout_ms, 0, 0, 0)
            return data.decode().strip() if error == 0 else error

        self.assertEqual(ask(near, n_link, "*CLS;SAMP:COUN 3;SAMP:COUN?"), "3")
        # Refused with -203 in the link's own queue, never the shared one: a
        # setting, a query, a wrong token. Its identity and its own errors
        # are open to it, as to anyone.
        self.assertEqual(ask(far, f_link, "SAMP:COUN 7;SAMP:COUN?", 300), 15)
        self.assertRegex(ask(far, f_link, "*IDN?"), r"^tovraks,")
        self.assertEqual(ask(far, f_link, 'SYST:TOK "wrong-token-123";SAMP:COUN?', 300), 15)
        errors = ask(far, f_link, "SYST:ERR:ALL?")
        self.assertEqual(errors.count("-203,"), 4, errors)
        self.assertIn("not this meter's token", errors)
        self.assertEqual(ask(near, n_link, "SAMP:COUN?;SYST:ERR:ALL?"), '3;0,"No error"')
        # With the token the link is carried out, and a device clear keeps it.
        self.assertEqual(ask(far, f_link, 'SYST:TOK "sesame-0123456789";SAMP:COUN 7;SAMP:COUN?'), "7")
        self.assertEqual(far.device_clear(f_link, 0, 0, 1000), 0)
        self.assertEqual(ask(far, f_link, "SAMP:COUN?"), "7")
        # The token is the link's: another from beyond starts without it.
        other = far.create_link(3, 0, 0, "inst0")[1]
        self.assertEqual(ask(far, other, "SAMP:COUN?", 300), 15)
        self.assertEqual(ask(near, n_link, "SAMP:COUN?;SYST:ERR?"), '7;0,"No error"')
        self.assertEqual(m.close(), 0, m.err[-4000:])
        self.meters.remove(m)


def rpc_call(xid, prog, vers, proc, args=b""):
    body = struct.pack(">IIIIII", xid, 0, 2, prog, vers, proc) + struct.pack(">IIII", 0, 0, 0, 0) + args
    return struct.pack(">I", 0x80000000 | len(body)) + body


def rpc_reply(sock, timeout=5):
    sock.settimeout(timeout)
    data = b""
    while len(data) < 4 or len(data) < 4 + (struct.unpack(">I", data[:4])[0] & 0x7FFFFFFF):
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    xid, mtype, stat = struct.unpack(">III", data[4:16])
    accept = struct.unpack(">I", data[24:28])[0] if stat == 0 else None
    return xid, stat, accept


def closed_soon(sock, timeout=5):
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class Abuse(Vxi11Test):
    """Bad RPC records: the connection is dropped, the others are served,
    the meter measures on."""

    def alive(self, m):
        with socket.create_connection(("127.0.0.1", m.vxi11_port), timeout=5) as s:
            s.sendall(rpc_call(7, CORE, CORE_VERSION, 0))
            self.assertEqual(rpc_reply(s), (7, 0, 0))

    @in_namespace
    def test_bad_rpc_records(self):
        m = self.start()
        cases = [  # what, bytes, the reply's accept status or None for a dropped connection
            ("text instead of a record", b"hello, meter\r\n", None),
            ("a record of 2 GiB", struct.pack(">I", 0xFFFFFFFF) + b"\0" * 64, None),
            ("a fragment over the limit", struct.pack(">I", 0x00100000) + b"\0" * 4096, None),
            ("another program", rpc_call(1, 0x20000001, 1, 0), 1),   # PROG_UNAVAIL
            ("another version", rpc_call(2, CORE, 9, 0), 2),         # PROG_MISMATCH
            ("no such procedure", rpc_call(3, CORE, CORE_VERSION, 99), 3),  # PROC_UNAVAIL
            ("create_link cut short", rpc_call(4, CORE, CORE_VERSION, 10, b"\0\0\0\1"), 4),  # GARBAGE_ARGS
        ]
        for what, data, accept in cases:
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", m.vxi11_port), timeout=5) as s:
                    s.sendall(data)
                    if accept is None:
                        self.assertTrue(closed_soon(s), "kept a connection that sent " + what)
                    else:
                        reply = rpc_reply(s)
                        self.assertIsNotNone(reply)
                        self.assertEqual(reply[2], accept)
                self.alive(m)
        self.assertEqual(m.status()["measuring"], "yes")

    @in_namespace
    def test_half_a_record_holds_up_nobody(self):
        m = self.start()
        with socket.create_connection(("127.0.0.1", m.vxi11_port), timeout=5) as slow:
            slow.sendall(struct.pack(">I", 0x80000000 | 200) + b"\0" * 20)
            t0 = time.monotonic()
            self.alive(m)
            self.assertLess(time.monotonic() - t0, 2)

    @in_namespace
    def test_client_that_never_reads(self):
        m = self.start()
        s = socket.create_connection(("127.0.0.1", m.vxi11_port), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        # Calls and calls, their replies never read.
        call = rpc_call(9, CORE, CORE_VERSION, 0)
        sent, end = 0, time.monotonic() + 5
        while time.monotonic() < end and sent < 200000:
            try:
                sent += s.send(call * 64)
            except BlockingIOError:
                time.sleep(0.01)
        t0 = time.monotonic()
        self.alive(m)
        self.assertLess(time.monotonic() - t0, 5)
        s.close()
        self.assertEqual(m.status()["measuring"], "yes")


class Start(unittest.TestCase):
    def test_without_rpcbind_is_one_line_and_status_2(self):
        # A namespace of the test's own, where no rpcbind runs.
        cmd = ["unshare", "-n", "-m", "--propagation", "private"] if os.geteuid() == 0 else ["unshare", "-rnm"]
        script = "ip link set lo up; mount -t tmpfs tmpfs /run; exec \"$@\""
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run(cmd + ["sh", "-c", script, "sh", TOVRAKS, "--headless", "--mute", "--sim", "100n",
                                      "--keys", "1 n", "--vxi11", "0"],
                               capture_output=True, text=True, timeout=30, cwd=d)
        if "Operation not permitted" in r.stderr and "vxi11" not in r.stderr:
            self.skipTest("no namespace here")
        self.assertEqual(r.returncode, 2, r.stderr)
        lines = r.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertRegex(lines[0], r"^tovraks: --vxi11: rpcbind did not take the registration \(is rpcbind running\?\)")


if __name__ == "__main__":
    TOVRAKS = web_tests.TOVRAKS = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
