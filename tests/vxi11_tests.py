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
import signal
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

# rpcbind runs in the foreground as this shell's child, in a PID namespace
# of its own: when the shell ends, however the test ended, the kernel ends
# everything left in it. RPCBIND_PID tells the test which process to stop.
RPCBIND_SETUP = """
set -e
ip link set lo up
ip addr add 10.77.0.1/32 dev lo
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind
rpcbind -f -w &
export RPCBIND_PID=$!
for i in $(seq 50); do [ -S /run/rpcbind.sock ] && break; sleep 0.1; done
[ -S /run/rpcbind.sock ] || { echo "rpcbind made no socket in the namespace"; kill $RPCBIND_PID; exit 77; }
set +e
"$@"
status=$?
kill -CONT $RPCBIND_PID
kill $RPCBIND_PID
wait $RPCBIND_PID
exit $status
"""
NAMESPACE = ["unshare", "-n", "-m", "-p", "--fork", "--kill-child", "--mount-proc", "--propagation", "private"]


def in_namespace(test):
    """Runs the test method inside a namespace with rpcbind, once."""

    def run(self):
        if os.environ.get("TOVRAKS_IN_NETNS") == "rpc":
            return test(self)
        if os.geteuid() != 0:
            self.skipTest("rpcbind needs root inside the namespace")
        name = "%s.%s" % (type(self).__name__, test.__name__)
        r = subprocess.run(NAMESPACE + ["sh", "-c", RPCBIND_SETUP, "sh",
                                        "/usr/bin/python3", os.path.abspath(__file__), TOVRAKS, name],
                           env=dict(os.environ, TOVRAKS_IN_NETNS="rpc"), capture_output=True, text=True, timeout=170)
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
        # A Truevolt meter's plugin asks for the screen as a bitmap (FORMat BMP,
        # the instrument's setting from then on).
        shot = os.path.join(m.dir, "lxi.bmp")
        r = subprocess.run(["lxi", "screenshot", "-a", "127.0.0.1", "-p", "keysight-dmm", shot],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(shot, "rb") as f:
            bmp = f.read()
        self.assertEqual(bmp[:2], b"BM")
        self.assertEqual(bmp, self.visa().query_binary_values("HCOP:SDUM:DATA?", datatype="B", container=bytes))


    @in_namespace
    def test_lxi_discover_finds_it(self):
        # The discovery broadcast (to the portmapper, which is rpcbind's),
        # then *IDN? over VXI-11, which a client beyond loopback may read
        # without the token.
        self.start(vxi11="0.0.0.0:0")
        r = subprocess.run(["lxi", "discover", "-t", "2"], capture_output=True, text=True, timeout=60)
        found = re.findall(r'Found "(tovraks,capacitance meter,0,[^"]+)" on address ([0-9.]+)', r.stdout)
        self.assertEqual(sorted(a for _, a in found), ["10.77.0.1", "127.0.0.1"], r.stdout + r.stderr)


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
            ("write over maxRecvSize", lambda: c.device_write(link, 1000, 0, 8, b"x" * (64 * 1024 + 1))[0], 5),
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

    @staticmethod
    def link_threads_cpu(m):
        """User and system ticks of the connections' threads."""
        ticks = 0
        task = "/proc/%d/task" % m.proc.pid
        for tid in os.listdir(task):
            try:
                with open(os.path.join(task, tid, "comm")) as f:
                    if f.read().strip() != "vxi11-link":
                        continue
                with open(os.path.join(task, tid, "stat")) as f:
                    ticks += sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
            except FileNotFoundError:
                pass
        return ticks

    @in_namespace
    def test_half_a_record_holds_up_nobody(self):
        m = self.start()
        with socket.create_connection(("127.0.0.1", m.vxi11_port), timeout=5) as slow:
            body = rpc_call(7, CORE, CORE_VERSION, 0)[4:] + b"\0" * 160  # a NULL call, room to spare
            slow.sendall(struct.pack(">I", 0x80000000 | len(body)) + body[:20])
            t0 = time.monotonic()
            self.alive(m)
            self.assertLess(time.monotonic() - t0, 2)
            # Nor does its connection's thread spin on what is there already.
            before = self.link_threads_cpu(m)
            time.sleep(2)
            self.assertLess(self.link_threads_cpu(m) - before, 20, "ticks of CPU in 2 s with half a record waiting")
            # The rest of it comes: the call is answered.
            slow.sendall(body[20:])
            self.assertEqual(rpc_reply(slow), (7, 0, 0))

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



# ---- A client written from the protocol: ONC RPC records, XDR packed here ----

ASYNC, INTR = 0x0607B0, 0x0607B1
WAITLOCK, END = 0x01, 0x08


def xdr_u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def xdr_opaque(b):
    return xdr_u32(len(b)) + b + b"\0" * (-len(b) % 4)


class Rpc:
    """One TCP connection making calls, one at a time (or one left in flight)."""

    def __init__(self, host, port, source=None):
        self.sock = socket.create_connection((host, port), timeout=60,
                                             source_address=(source, 0) if source else None)
        self.xid = int.from_bytes(os.urandom(3), "big")

    def send(self, prog, vers, proc, args=b""):
        self.xid += 1
        body = struct.pack(">IIIIII", self.xid, 0, 2, prog, vers, proc) + b"\0" * 16 + args
        self.sock.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)
        return self.xid

    def reply(self, timeout=60):
        self.sock.settimeout(timeout)
        data, buf = b"", b""
        while True:  # fragment by fragment, their bodies joined
            while len(buf) < 4:
                buf += self.recv()
            mark = struct.unpack(">I", buf[:4])[0]
            while len(buf) < 4 + (mark & 0x7FFFFFFF):
                buf += self.recv()
            data += buf[4:4 + (mark & 0x7FFFFFFF)]
            buf = buf[4 + (mark & 0x7FFFFFFF):]
            if mark & 0x80000000:
                break
        data = b"\0\0\0\0" + data  # offsets as with the mark in front
        xid, mtype, stat = struct.unpack(">III", data[4:16])
        assert (xid, mtype, stat) == (self.xid, 1, 0), (xid, mtype, stat)
        verf_len = struct.unpack(">I", data[20:24])[0]
        at = 24 + verf_len
        assert struct.unpack(">I", data[at:at + 4])[0] == 0, "call not accepted"
        return data[at + 4:]

    def recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        return chunk

    def call(self, prog, vers, proc, args=b"", timeout=60):
        self.send(prog, vers, proc, args)
        return self.reply(timeout)

    def close(self):
        self.sock.close()


def getport(prog, host="127.0.0.1"):
    pm = Rpc(host, 111)
    try:
        return struct.unpack(">I", pm.call(100000, 2, 3, xdr_u32(prog) + xdr_u32(1) + xdr_u32(6) + xdr_u32(0)))[0]
    finally:
        pm.close()


def words(b, n):
    return struct.unpack(">%dI" % n, b[:4 * n])


class Core(Rpc):
    def __init__(self, host="127.0.0.1", source=None):
        super().__init__(host, getport(CORE, host), source)
        self.host, self.source = host, source

    def create_link(self, lock=False, lock_timeout=0, device=b"inst0"):
        error, lid, abort_port, max_recv = words(self.call(CORE, 1, 10, xdr_u32(7) + xdr_u32(lock) +
                                                           xdr_u32(lock_timeout) + xdr_opaque(device)), 4)
        self.abort_port = abort_port
        return error, lid

    @staticmethod
    def write_args(lid, data, io, lock_timeout, flags):
        return xdr_u32(lid) + xdr_u32(io) + xdr_u32(lock_timeout) + xdr_u32(flags) + xdr_opaque(data)

    def write(self, lid, data, io=2000, lock_timeout=0, flags=END):
        return words(self.call(CORE, 1, 11, self.write_args(lid, data, io, lock_timeout, flags)), 2)

    @staticmethod
    def read_args(lid, io, lock_timeout, flags, size=65536):
        return xdr_u32(lid) + xdr_u32(size) + xdr_u32(io) + xdr_u32(lock_timeout) + xdr_u32(flags) + xdr_u32(0)

    def read(self, lid, io=5000, lock_timeout=0, flags=0, size=65536):
        r = self.call(CORE, 1, 12, self.read_args(lid, io, lock_timeout, flags, size))
        error, reason, n = words(r, 3)
        return error, reason, r[12:12 + n]

    def ask(self, lid, text, io=5000):
        error, _ = self.write(lid, text.encode())
        if error:
            return error
        error, _, data = self.read(lid, io)
        return data.decode().strip() if error == 0 else error

    def generic(self, proc, lid, flags=0, lock_timeout=0, io=2000):
        return words(self.call(CORE, 1, proc, xdr_u32(lid) + xdr_u32(flags) + xdr_u32(lock_timeout) + xdr_u32(io)), 1)[0]

    def readstb(self, lid, flags=0, lock_timeout=0):
        r = self.call(CORE, 1, 13, xdr_u32(lid) + xdr_u32(flags) + xdr_u32(lock_timeout) + xdr_u32(2000))
        return words(r, 2)

    def clear(self, lid, flags=0, lock_timeout=0):
        return self.generic(15, lid, flags, lock_timeout)

    def lock(self, lid, flags=0, lock_timeout=0):
        return words(self.call(CORE, 1, 18, xdr_u32(lid) + xdr_u32(flags) + xdr_u32(lock_timeout)), 1)[0]

    def unlock(self, lid):
        return words(self.call(CORE, 1, 19, xdr_u32(lid)), 1)[0]

    def destroy(self, lid):
        return words(self.call(CORE, 1, 23, xdr_u32(lid)), 1)[0]

    def enable_srq(self, lid, enable, handle):
        return words(self.call(CORE, 1, 20, xdr_u32(lid) + xdr_u32(enable) + xdr_opaque(handle)), 1)[0]

    def create_intr_chan(self, addr, port, prog=INTR, vers=1, family=0):
        return words(self.call(CORE, 1, 25, xdr_u32(addr) + xdr_u32(port) + xdr_u32(prog) + xdr_u32(vers) +
                               xdr_u32(family)), 1)[0]

    def abort_channel(self):
        a = Rpc(self.host, self.abort_port, self.source)
        a.abort = lambda lid: words(a.call(ASYNC, 1, 1, xdr_u32(lid)), 1)[0]
        return a


class ProtocolTest(Vxi11Test):
    def core(self, host="127.0.0.1", source=None):
        c = Core(host, source)
        self.addCleanup(c.close)
        return c

    def link(self, c, **kw):
        error, lid = c.create_link(**kw)
        self.assertEqual(error, 0)
        return lid

    def errors(self, c, lid):
        return c.ask(lid, "SYST:ERR:ALL?")


class Locks(ProtocolTest):
    """The lock belongs to a link; waitlock waits for it; it goes with its
    link and its connection."""

    @in_namespace
    def test_lock_rules(self):
        self.start()
        a, b = self.core(), self.core()
        la, lb = self.link(a), self.link(b)
        self.assertEqual(a.lock(la), 0)
        cases = [  # what, call, error
            ("the same link locks again", lambda: a.lock(la), 11),
            ("another link's lock, no waitlock", lambda: b.lock(lb), 11),
            ("another's unlock", lambda: b.unlock(lb), 12),
            ("write under another's lock", lambda: b.write(lb, b"*CLS\n")[0], 11),
            ("read under another's lock", lambda: b.read(lb, io=100)[0], 11),
            ("readstb under another's lock", lambda: b.readstb(lb)[0], 11),
            ("clear under another's lock", lambda: b.clear(lb), 11),
            ("create_link with lockDevice", lambda: b.create_link(lock=True, lock_timeout=0)[0], 11),
            ("the holder goes on", lambda: a.ask(la, "*CLS;*OPC?"), "1"),
        ]
        for what, call, expected in cases:
            with self.subTest(what):
                self.assertEqual(call(), expected)
        # waitlock: the lock_timeout is waited out, then 11.
        t0 = time.monotonic()
        self.assertEqual(b.lock(lb, WAITLOCK, 600), 11)
        self.assertGreaterEqual(time.monotonic() - t0, 0.55)
        # A lock freed during the wait is taken, at once.
        for what, start, finish in [
            ("device_lock", lambda: b.send(CORE, 1, 18, xdr_u32(lb) + xdr_u32(WAITLOCK) + xdr_u32(10000)),
             lambda: words(b.reply(), 1)[0]),
            ("create_link with lockDevice", lambda: b.send(CORE, 1, 10, xdr_u32(8) + xdr_u32(1) + xdr_u32(10000) +
                                                           xdr_opaque(b"inst0")),
             lambda: words(b.reply(), 2)),
        ]:
            with self.subTest("freed during " + what):
                start()
                time.sleep(0.3)
                t0 = time.monotonic()
                self.assertEqual(a.unlock(la), 0)
                got = finish()
                self.assertLess(time.monotonic() - t0, 1.0)
                holder = lb if what == "device_lock" else got[1]
                if what != "device_lock":
                    self.assertEqual(got[0], 0)
                self.assertEqual(a.lock(la), 11)
                self.assertEqual(b.unlock(holder), 0)
                self.assertEqual(a.lock(la), 0)
        # Destroying the link frees its lock; so does its connection going.
        self.assertEqual(a.destroy(la), 0)
        self.assertEqual(b.lock(lb), 0)
        self.assertEqual(b.unlock(lb), 0)
        c = Core()
        lc = self.link(c, lock=True)
        self.assertEqual(b.lock(lb), 11)
        c.close()  # hung up, holding it
        self.assertEqual(b.lock(lb, WAITLOCK, 3000), 0)

    @in_namespace
    def test_vanished_clients_free_their_links(self):
        self.start()
        for round in range(3):
            c = Core()
            # The last round's links go as its thread sees the hang-up.
            for k in range(16):
                until(lambda: c.create_link()[0] == 0, 5)
            self.assertEqual(c.create_link()[0], 9)
            c.sock.close()
        d = self.core()
        self.assertRegex(d.ask(self.link(d), "*IDN?"), r"^tovraks,")


class Waits(ProtocolTest):
    """io_timeout as long as asked, an abort that ends a waiting call at once,
    and no link waiting on another's read."""

    def slow_query(self):
        # The automatic calibration runs on the clock, some 15 s whatever the load.
        return "CAL:AUTO;*OPC?"

    @in_namespace
    def test_long_io_timeout_and_other_links_meanwhile(self):
        self.start()
        a, b = self.core(), self.core()
        la, lb = self.link(a), self.link(b)
        self.assertEqual(a.write(la, self.slow_query().encode())[0], 0)
        t0 = time.monotonic()
        a.send(CORE, 1, 12, Core.read_args(la, 60000, 0, 0))
        # Meanwhile another link is answered at once, status byte and query.
        time.sleep(0.5)
        t1 = time.monotonic()
        self.assertEqual(b.readstb(lb)[0], 0)
        self.assertRegex(b.ask(lb, "*IDN?"), r"^tovraks,")
        self.assertLess(time.monotonic() - t1, 1.0)
        r = a.reply(70)
        took = time.monotonic() - t0
        error, reason, n = words(r, 3)
        self.assertEqual((error, reason), (0, 4))
        self.assertGreater(took, 10.5)  # past what was once a cap
        self.assertEqual(r[12:12 + n], b"1\n")

    @in_namespace
    def test_abort(self):
        m = self.start()
        a = self.core()
        la = self.link(a)
        ab = a.abort_channel()
        self.addCleanup(ab.close)
        for what, start in [
            ("a read waiting for its answer", lambda: (a.write(la, self.slow_query().encode()),
                                                        a.send(CORE, 1, 12, Core.read_args(la, 60000, 0, 0)))),
            ("a lock waiting for another's", lambda: a.send(CORE, 1, 18, xdr_u32(la) + xdr_u32(WAITLOCK) +
                                                            xdr_u32(60000))),
        ]:
            with self.subTest(what):
                other = None
                if "lock" in what:
                    other = self.core()
                    self.assertEqual(other.lock(self.link(other)), 0)
                start()
                time.sleep(0.5)
                t0 = time.monotonic()
                self.assertEqual(ab.abort(la), 0)
                self.assertEqual(words(a.reply(), 1)[0], 23)
                latency = time.monotonic() - t0
                self.assertLess(latency, 0.5)
                print("abort latency (%s): %.1f ms" % (what, latency * 1000), file=sys.stderr)
                if other:
                    other.close()
        # The link goes on: an abort with nothing under way changes nothing.
        self.assertEqual(ab.abort(la), 0)
        # (The other's lock goes as its thread sees the hang-up: waited for.)
        self.assertEqual(a.clear(la, WAITLOCK, 3000), 0)
        self.assertRegex(a.ask(la, "*IDN?"), r"^tovraks,")
        self.assertEqual(ab.abort(la ^ 1), 4)


class Links(ProtocolTest):
    """A link is its connection's: a client beyond loopback without the token
    cannot reach a loopback client's link by its id."""

    @in_namespace
    def test_another_connections_link_is_unknown(self):
        with tempfile.NamedTemporaryFile("w", suffix=".token", delete=False) as f:
            f.write("sesame-0123456789\n")
        os.chmod(f.name, 0o600)
        self.addCleanup(os.unlink, f.name)
        m = self.start(vxi11="0.0.0.0:0", extra=["--remote-token", f.name])
        with open(m.path("const.kor")) as f:
            factor = f.read()
        near = self.core("127.0.0.1")
        far = self.core("10.77.0.1", source="10.77.0.1")
        ln = self.link(near)
        self.assertEqual(near.lock(ln), 0)
        lf = self.link(far)
        # Link ids do not follow one another.
        ids = [self.link(near) for _ in range(4)]
        self.assertNotEqual([b - a for a, b in zip(ids, ids[1:])], [1, 1, 1])
        for lid in ids:
            self.assertEqual(near.destroy(lid), 0)
        far_abort = far.abort_channel()
        self.addCleanup(far_abort.close)
        cases = [  # what, call on near's lid from far
            ("write", lambda: far.write(ln, b"CAL:FACT 500\n")[0]),
            ("read", lambda: far.read(ln, io=100)[0]),
            ("readstb", lambda: far.readstb(ln)[0]),
            ("lock", lambda: far.lock(ln)),
            ("unlock", lambda: far.unlock(ln)),
            ("clear", lambda: far.clear(ln)),
            ("trigger", lambda: far.generic(14, ln)),
            ("enable_srq", lambda: far.enable_srq(ln, 1, b"x")),
            ("abort", lambda: far_abort.abort(ln)),
            ("destroy", lambda: far.destroy(ln)),
        ]
        for what, call in cases:
            with self.subTest(what):
                self.assertEqual(call(), 4)
        # Nor from another connection of the same loopback client.
        other = self.core("127.0.0.1")
        self.assertEqual(other.write(ln, b"CAL:FACT 500\n")[0], 4)
        self.assertEqual(other.destroy(ln), 4)
        # Without the token, far holds no lock of its own either.
        self.assertEqual(far.lock(lf), 3)
        self.assertEqual(far.create_link(lock=True)[0], 3)
        # The link and its lock are near's still; its connection going frees both.
        self.assertRegex(near.ask(ln, "*IDN?"), r"^tovraks,")
        lo = self.link(other)
        self.assertEqual(other.lock(lo), 11)
        near.close()
        self.assertEqual(other.lock(lo, WAITLOCK, 3000), 0)
        self.assertEqual(other.unlock(lo), 0)
        # A stranger that goes on sending what it may not is let go.
        with self.assertRaises(ConnectionError):
            for _ in range(8):
                far.write(lf, b"SAMP:COUN 7\n")
        # Nothing of it reached the meter: the factor saved at the end is the one it had.
        m.proc.send_signal(signal.SIGTERM)
        self.assertEqual(m.proc.wait(20), 0)
        with open(m.path("const.kor")) as f:
            self.assertEqual(f.read(), factor)
        m.close()
        self.meters.remove(m)


class Service(ProtocolTest):
    """The status byte as it is now, and a service request on the interrupt
    channel to a client that asked for it."""

    @in_namespace
    def test_status_byte_and_service_request(self):
        self.start()
        c = self.core()
        lid = self.link(c)
        # The interrupt channel's server: the test's own, on loopback.
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        self.addCleanup(srv.close)
        self.assertEqual(c.create_intr_chan(0x7F000001, srv.getsockname()[1]), 0)
        self.assertEqual(c.create_intr_chan(0x7F000001, srv.getsockname()[1]), 29)
        conn, _ = srv.accept()
        self.addCleanup(conn.close)
        self.assertEqual(c.enable_srq(lid, 1, b"my-handle"), 0)
        self.assertEqual(c.write(lid, b"*CLS;*ESE 1;*SRE 32;ABOR;*OPC\n")[0], 0)
        # The call comes: DEVICE_INTR, device_intr_srq, the handle given.
        conn.settimeout(5)
        data = b""
        while len(data) < 4 or len(data) < 4 + (struct.unpack(">I", data[:4])[0] & 0x7FFFFFFF):
            data += conn.recv(4096)
        xid, mtype, rpcvers, prog, vers, proc = struct.unpack(">6I", data[4:28])
        self.assertEqual((mtype, prog, vers, proc), (0, INTR, 1, 30))
        n = struct.unpack(">I", data[44:48])[0]
        self.assertEqual(data[48:48 + n], b"my-handle")
        # The status byte shows it: ESB and RQS, with no MAV.
        error, stb = c.readstb(lid)
        self.assertEqual((error, stb & 0x70), (0, 0x60))
        self.assertEqual(c.ask(lid, "*ESR?"), "1")
        error, stb = c.readstb(lid)
        self.assertEqual(stb & 0x60, 0)
        # MAV while an answer waits.
        c.write(lid, b"*IDN?\n")
        self.assertEqual(c.readstb(lid)[1] & 0x10, 0x10)
        # Someone else's address is not called back.
        self.assertEqual(self.core().create_intr_chan(0x0A4D0001, srv.getsockname()[1]), 6)


class Exchange(ProtocolTest):
    """The message exchange rules as on the socket."""

    @in_namespace
    def test_message_exchange(self):
        self.start()
        c = self.core()
        lid = self.link(c)
        c.ask(lid, "*CLS;*OPC?")
        cases = [  # what, writes, the answer read then (or an error code), the error queue after
            ("two queries before one read", [b"*IDN?\n", b"*OPC?\n"], "1",
             '-410,"Query INTERRUPTED;a new message before the answer was read"'),
            ("a read with nothing asked", [], 15, '-420,"Query UNTERMINATED;a read with nothing asked"'),
            ("a line feed inside a string", [b'SYST:TOK "a\nb";*OPC?\n'], "1",
             '-203,"Command protected;not this meter\'s token"'),
            ("END closes an open quote", [b'SYST:TOK "a'], 15,
             '-102,"Syntax error;unterminated string",-420,"Query UNTERMINATED;a read with nothing asked"'),
        ]
        for what, writes, answer, errors in cases:
            with self.subTest(what):
                for w in writes:
                    self.assertEqual(c.write(lid, w)[0], 0)
                got = c.read(lid, io=3000)
                self.assertEqual(got[2].decode().strip() if got[0] == 0 else got[0], answer)
                self.assertEqual(self.errors(c, lid), errors)
        # One write over maxRecvSize is refused; a long message in pieces
        # is -363, as on the socket, and the link goes on.
        self.assertEqual(c.write(lid, b"x" * (64 * 1024 + 1))[0], 5)
        self.assertEqual(c.write(lid, b"*IDN?;" * 6000, flags=0)[0], 0)
        self.assertEqual(c.write(lid, b"*IDN?;" * 6000 + b"*IDN?\n")[0], 0)
        self.assertRegex(c.ask(lid, "*IDN?"), r"^tovraks,")
        self.assertEqual(self.errors(c, lid), '-363,"Input buffer overrun"')
        # Answers to one message are bounded as they grow: screen copies
        # without end in one message come back cut short, with -363.
        c.ask(lid, "ABOR;*OPC?")
        self.assertEqual(c.write(lid, b"HCOP:SDUM:DATA?;" * 255 + b"*OPC?\n")[0], 0)
        total = 0
        while True:
            error, reason, data = c.read(lid, io=10000)
            self.assertEqual(error, 0)
            total += len(data)
            if reason & 4:
                break
        self.assertLess(total, 300 * 1024)
        self.assertRegex(self.errors(c, lid), r'^-363,"Input buffer overrun;the answers to one message passed \d+ KiB"$')


class Ends(ProtocolTest):
    """SIGTERM ends the meter within 2 s whatever the clients and rpcbind do."""

    @in_namespace
    def test_sigterm_ends_at_once(self):
        import signal as sig
        rpcbind = int(os.environ["RPCBIND_PID"])
        cases = ["rpcbind stopped", "a read in flight", "every front end busy"]
        for what in cases:
            with self.subTest(what):
                m = self.start(scpi=True)
                held = []
                try:
                    if what == "rpcbind stopped":
                        os.kill(rpcbind, sig.SIGSTOP)
                    else:
                        # One read waits for many readings, another for a lock.
                        c, d = self.core(), self.core()
                        lc, ld = self.link(c), self.link(d)
                        self.assertEqual(d.lock(ld), 0)
                        c.write(lc, b"SAMP:COUN 100000;READ?\n")
                        c.send(CORE, 1, 12, Core.read_args(lc, 60000, 0, 0))
                        e = self.core()
                        e.send(CORE, 1, 12, Core.read_args(self.link(e), 60000, 60000, WAITLOCK))
                    if what == "every front end busy":
                        s = socket.create_connection(("127.0.0.1", m.scpi_port))
                        s.sendall(b"SAMP:COUN 100000;READ?\n")
                        w = socket.create_connection(("127.0.0.1", m.port))
                        w.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % m.port)
                        held += [s, w]
                    time.sleep(0.5)
                    t0 = time.monotonic()
                    m.proc.send_signal(sig.SIGTERM)
                    status = m.proc.wait(30)
                    took = time.monotonic() - t0
                finally:
                    os.kill(rpcbind, sig.SIGCONT)
                    for h in held:
                        h.close()
                print("SIGTERM with %s: %.2f s" % (what, took), file=sys.stderr)
                m.close()
                self.meters.remove(m)
                self.assertEqual(status, 0, m.err[-3000:])
                self.assertLess(took, 2.0)

    @in_namespace
    def test_start_with_rpcbind_hung(self):
        import signal as sig
        rpcbind = int(os.environ["RPCBIND_PID"])
        os.kill(rpcbind, sig.SIGSTOP)
        try:
            with tempfile.TemporaryDirectory() as d:
                t0 = time.monotonic()
                r = subprocess.run([TOVRAKS, "--headless", "--mute", "--sim", "100n", "--keys", "1 n", "--vxi11", "0"],
                                   capture_output=True, text=True, timeout=30, cwd=d)
                took = time.monotonic() - t0
        finally:
            os.kill(rpcbind, sig.SIGCONT)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("rpcbind did not take the registration", r.stderr)
        self.assertLess(took, 5.0)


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
