"""Remote control driven as a test bench drives it: PyVISA with pyvisa-py over
TCPIP::127.0.0.1::PORT::SOCKET, against the built program on a simulated probe.

Run by CTest with Debian's /usr/bin/python3: scpi_remote_tests.py TOVRAKS [TEST ...]
"""
import math
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import pyvisa

TOVRAKS = None
FACTOR = 11.48545


def decode_png(data):
    """Pixels of a non-interlaced PNG, 8-bit RGB or 4-bit palette (the
    screen's 16 colours), as rows of (r, g, b) bytes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height, depth, colour, palette = 8, b"", 0, 0, 8, 2, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) in [(8, 2, 0), (4, 3, 0)]
        elif kind == b"PLTE":
            palette = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    bpp = 3 if colour == 2 else 1  # bytes a filter looks back
    stride = width * 3 if colour == 2 else (width + 1) // 2
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if colour == 3:
            index = [(line[x // 2] >> (4 if x % 2 == 0 else 0)) & 15 for x in range(width)]
            line = b"".join(palette[3 * i:3 * i + 3] for i in index)
        rows.append(bytes(line))
    return width, height, rows


def decode_bmp(data):
    """Pixels of a 4-bit BI_RLE4 bottom-up BMP as decode_png gives them."""
    assert data[:2] == b"BM", "not a BMP"
    offset, = struct.unpack("<I", data[10:14])
    width, height, planes, bits, compression = struct.unpack("<iiHHI", data[18:34])
    assert (bits, compression) == (4, 2) and height > 0
    palette = [data[54 + 4 * k:54 + 4 * k + 3][::-1] for k in range(16)]
    rows = [bytearray() for _ in range(height)]
    y, pos = height - 1, offset
    while True:
        n, v = data[pos], data[pos + 1]
        pos += 2
        if n:
            rows[y].extend(bytes([v >> 4 if k % 2 == 0 else v & 15 for k in range(n)]))
        elif v == 0:
            y -= 1
        elif v == 1:
            break
        else:
            raise AssertionError("escape %d not written by the meter" % v)
    return width, height, [b"".join(palette[i] for i in row) for row in rows]


class Meter:
    """One run of the program with remote control on a free loopback port."""

    def __init__(self, cap, extra=(), log=False, kor="11.48545"):
        self.dir = tempfile.mkdtemp(prefix="tovraks-scpi-")
        if kor is not None:
            with open(os.path.join(self.dir, "const.kor"), "w") as f:
                f.write(kor)
        args = [TOVRAKS, "--headless", "--mute", "--sim", cap, "--keys", "1 n", "--scpi", "0"]
        if log:
            args += ["--log", "log.csv"]
        args += list(extra)
        self.proc = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode()
        m = re.match(r"scpi: listening on 127\.0\.0\.1:(\d+)$", line.strip())
        if not m:
            self.proc.kill()
            raise AssertionError("no listening line: %r" % line)
        self.port = int(m.group(1))
        self.rm = pyvisa.ResourceManager("@py")
        self.insts = []
        self.err = ""

    def open(self, timeout_ms=20000):
        inst = self.rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % self.port,
                                     read_termination="\n", write_termination="\n")
        inst.timeout = timeout_ms
        self.insts.append(inst)
        return inst

    def path(self, name):
        return os.path.join(self.dir, name)

    def wait(self, timeout=20):
        for inst in self.insts:
            try:
                inst.close()
            except Exception:
                pass
        self.insts = []
        if self.proc.stderr.closed:
            return self.proc.returncode
        try:
            return self.proc.wait(timeout)
        finally:
            # What the program said after its first line (a sanitizer's
            # report, say), for the failure message.
            self.err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.proc.stdout.close()
            self.proc.stderr.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.wait()
        self.rm.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return status


def nr3(text):
    assert re.fullmatch(r"[+-]\d\.\d{8}E[+-]\d{2}", text), "not NR3: %r" % text
    return float(text)


def log_lines(path):
    with open(path) as f:
        header = f.readline().strip().split(",")
        return [dict(zip(header, line.strip().split(","))) for line in f if line.strip()]


class RemoteTest(unittest.TestCase):
    cap = "100n"
    extra = ()
    log = False

    def setUp(self):
        self.meter = Meter(self.cap, self.extra, self.log)
        self.inst = self.meter.open()

    def tearDown(self):
        # SIGTERM ends it as End does; a sanitizer's report would not.
        status = self.meter.close()
        self.assertEqual(status, 0, self.meter.err[-4000:])

    def q(self, text):
        return self.inst.query(text).strip()


class CommandTable(RemoteTest):
    def test_commands_and_their_answers(self):
        version = subprocess.run([TOVRAKS, "--version"], capture_output=True, text=True).stdout.split()[-1]
        table = [
            ("*IDN?", "tovraks,capacitance meter,0," + version),
            ("*TST?", "0"),
            ("SYST:VERS?", "1999.0"),
            ("SYSTem:ERRor:NEXT?", '0,"No error"'),
            ("CONF?", '"CAP AUTO"'),
            ("CONF:CAP 100n;CONF?", '"CAP +1.00000000E-05"'),
            ("conf:cap 470 PF;:CONFigure?", '"CAP +1.00000000E-08"'),
            ("SENS:CAP:RANG 4.7uF;RANG?", "+1.00000000E-05"),  # 4700 nF fit
            ("SENS:CAP:RANG 47uF;RANG?", "+1.00000000E-02"),
            ("CAP:RANG:AUTO?", "0"),
            ("CAP:RANG:AUTO ON;AUTO?", "1"),
            ("CONF?", '"CAP AUTO"'),
            ("SAMP:COUN 5;COUN?", "5"),
            ("SAMPle:COUNt DEF;:SAMP:COUN?", "10"),
            ("CAL:FACT?", "+1.14854500E+01"),
            ("*ESE 36;*ESE?", "36"),
            ("CALC:AVER:STAT?;:CALC:LIM:STAT?;:CAP:NULL?", "0;0;0"),
            ("SYST:KEY F2;KEY?", str(0x3C00)),
            ("SYST:KEY #H3B00;KEY?", str(0x3B00)),
            ("*OPC?", "1"),
            ("SYST:ERR?", '0,"No error"'),
        ]
        for command, want in table:
            with self.subTest(command=command):
                self.assertEqual(self.q(command), want)

    def test_reset_stops_and_turns_everything_off_but_the_factor(self):
        self.q("CONF:CAP 100n;:CAP:NULL ON;:CALC:AVER:STAT ON;:CALC:LIM:STAT ON;:CAL:FACT 12;*OPC?")
        self.q("*RST;*OPC?")
        self.assertEqual(self.q("CONF?;:CAP:NULL?;:CALC:AVER:STAT?;:CALC:LIM:STAT?;:CAL:FACT?;:SAMP:COUN?"),
                         '"CAP AUTO";0;0;0;+1.20000000E+01;10')
        shown = self.q("FETC?")
        time.sleep(0.2)
        self.assertEqual(self.q("FETC?"), shown, "stopped: no cycle changes the reading")

    def test_range_commands_engage_the_range_keys_on_the_panel(self):
        # The panel's F-buttons after CONF:CAP 100n look as after F2, F4:
        # pressed buttons have a light-red (12) label, raised ones black.
        self.q("CONF:CAP 100n;*OPC?")
        _, _, rows = decode_png(self.read_screen())
        def label_red(y):
            return any(rows[y + k][3 * x:3 * x + 3] == b"\xff\x55\x55" for k in range(2, 10) for x in range(345, 370))
        self.assertEqual([label_red(y) for y in (190, 210, 254, 274, 294)], [False, True, False, True, False])
        self.q("CAP:RANG:AUTO ON;*OPC?")
        _, _, rows = decode_png(self.read_screen())
        self.assertEqual([label_red(y) for y in (190, 210, 254, 274, 294)], [True, False, False, False, False])

    def read_screen(self):
        return self.inst.query_binary_values("HCOP:SDUM:DATA?", datatype="B", container=bytes)

    def test_screen_dump_changes_nothing(self):
        self.q("CONF:CAP 100n;:CALC:AVER:STAT ON;*OPC?")
        self.read_screen()
        before = int(self.q("CALC:AVER:COUN?"))
        deadline = time.time() + 10
        while int(self.q("CALC:AVER:COUN?")) <= before and time.time() < deadline:
            time.sleep(0.01)
        self.assertGreater(int(self.q("CALC:AVER:COUN?")), before, "a screen dump stopped the meter")
        self.assertEqual(self.q("CONF?"), '"CAP +1.00000000E-05"')

    def test_screen_dump_is_the_screenshot(self):
        # Stopped, the screen stays as it is until End writes the screenshot.
        self.meter.close()
        self.meter = Meter(self.cap, ["--screenshot", "s.png"])
        self.inst = self.meter.open()
        self.q("ABOR;*OPC?")
        png = self.read_screen()
        self.inst.write("SYST:KEY End")
        self.assertEqual(self.meter.wait(), 0)
        with open(self.meter.path("s.png"), "rb") as f:
            shot = f.read()
        self.assertEqual(decode_png(png), decode_png(shot))

    def test_screen_dump_as_a_bitmap_is_the_same_picture(self):
        self.q("ABOR;*OPC?")
        png = self.read_screen()
        self.q("HCOP:SDUM:DATA:FORM BMP;*OPC?")
        bmp = self.read_screen()
        self.assertEqual(self.q("HCOP:SDUM:DATA:FORM?;:SYST:ERR?"), 'BMP;0,"No error"')
        self.assertEqual(decode_bmp(bmp), decode_png(png))
        self.assertLess(len(bmp), 64 * 1024, "a flat panel run-length encoded")
        self.q("*RST;*OPC?")
        self.assertEqual(self.q("HCOP:SDUM:DATA:FORM?"), "PNG")

    def test_end_saves_a_factor_set_remotely(self):
        self.q("CAL:FACT 12.5;*OPC?")
        self.inst.write("SYST:KEY End")
        self.assertEqual(self.meter.wait(), 0)
        with open(self.meter.path("const.kor")) as f:
            self.assertEqual(f.read(), "12.5")

    def test_sigterm_ends_a_stopped_meter_waiting_for_commands(self):
        self.q("CAL:FACT 12;ABOR;*OPC?")
        time.sleep(0.5)
        self.assertIsNone(self.meter.proc.poll(), "a headless meter with remote control must wait")
        self.meter.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.meter.wait(), 0)
        with open(self.meter.path("const.kor")) as f:
            self.assertEqual(f.read(), "12  ", "blanks make the four bytes a reader needs")

    def test_sigterm_ends_at_once_whatever_the_clients_do(self):
        # Each end with the clients in one state; the end waits on none of them.
        def slow_read(port):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"SAMP:COUN 1000000;:READ?\n")
            return [s]

        def never_reads(port):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"HCOP:SDUM:DATA?\n" * 200)
            return [s]

        def half_a_message(port):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b'SYST:KEY "End')
            return [s]

        def every_place(port):
            return [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(8)]

        cases = [("measuring, a slow read", False, slow_read), ("stopped, a client that never reads", True, never_reads),
                 ("stopped, half a message", True, half_a_message), ("stopped, every place taken", True, every_place)]
        self.meter.close()
        for name, stopped, clients in cases:
            with self.subTest(case=name):
                self.meter = Meter(self.cap)
                if stopped:
                    with socket.create_connection(("127.0.0.1", self.meter.port), timeout=10) as c:
                        c.sendall(b"ABOR;*OPC?\n")
                        self.assertEqual(c.makefile("rb").readline(), b"1\n")
                socks = clients(self.meter.port)
                time.sleep(0.5)
                self.assertIsNone(self.meter.proc.poll())
                t = time.monotonic()
                self.meter.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.meter.wait(), 0, self.meter.err[-2000:])
                self.assertLess(time.monotonic() - t, 2.0, "the end waited on a client")
                for s in socks:
                    s.close()
                shutil.rmtree(self.meter.dir, ignore_errors=True)
        self.meter = Meter(self.cap)


class Calibration(RemoteTest):
    extra = ("--virtual-time",)

    def test_calibration_sets_the_default_factor_and_measures_again(self):
        for start in ("", "ABOR;"):  # measuring, and stopped
            with self.subTest(start=start or "measuring"):
                self.q(start + "CAL:FACT 12;*OPC?")
                self.inst.write("CAL:AUTO")
                self.assertEqual(self.q("*OPC?"), "1")
                self.assertEqual(self.q("CAL:FACT?"), "+1.14854500E+01")
                first = nr3(self.q("MEAS:CAP?"))
                self.assertAlmostEqual(first, 100e-9, delta=1e-9)
                self.assertEqual(self.q("SYST:ERR?"), '0,"No error"')


class ErrorQueue(RemoteTest):
    def test_each_fault_gives_its_code_and_where_it_was(self):
        table = [
            ("BOGUS", '-113,"Undefined header;BOGUS"'),
            ("CAP:NULL:VAL", '-109,"Missing parameter"'),
            ("CONF:CAP 1n,2n,3", '-108,"Parameter not allowed"'),
            ("CAL:FACT -1", '-222,"Data out of range;-1"'),
            ("SAMP:COUN 0", '-222,"Data out of range;0"'),
            ("CONF:CAP 1 F", '-222,"Data out of range"'),
            ("CAL:FACT 1e", '-102,"Syntax error;1e"'),
            ("CAP::NULL ON", '-102,"Syntax error;CAP::NULL"'),
            ("CAL:FACT ABC", '-104,"Data type error;ABC"'),
            ("CAP:NULL MAYBE", '-224,"Illegal parameter value;MAYBE"'),
            ("SYST:KEY NoSuchKey", '-224,"Illegal parameter value;NoSuchKey"'),
            ("FETC", '-113,"Undefined header;FETC"'),
            ("CALC2:LIM:STAT ON", '-114,"Header suffix out of range;CALC2:LIM:STAT"'),
        ]
        for command, want in table:
            with self.subTest(command=command):
                self.inst.write(command)
                self.assertEqual(self.q("SYST:ERR?"), want)
                self.assertEqual(self.q("SYST:ERR?"), '0,"No error"')

    def test_queue_order_overflow_status_and_clear(self):
        self.inst.write("BOGUS")
        self.inst.write("CAL:FACT -1")
        self.assertEqual(self.q("SYST:ERR:COUN?"), "2")
        self.assertEqual(int(self.q("*STB?")) & 4, 4)  # error queue not empty
        self.assertEqual(self.q("SYST:ERR?"), '-113,"Undefined header;BOGUS"')
        self.assertEqual(self.q("SYST:ERR?"), '-222,"Data out of range;-1"')
        for _ in range(25):
            self.inst.write("BOGUS")
        errors = [self.q("SYST:ERR?") for _ in range(21)]
        self.assertEqual(errors[:19], ['-113,"Undefined header;BOGUS"'] * 19)
        self.assertEqual(errors[19:], ['-350,"Queue overflow"', '0,"No error"'])
        self.inst.write("BOGUS")
        self.assertEqual(int(self.q("*ESR?")) & 32, 32)  # command error
        self.assertEqual(self.q("*ESR?"), "0")            # read clears it
        self.inst.write("BOGUS")
        self.inst.write("*CLS")
        self.assertEqual(self.q("SYST:ERR?;*ESR?"), '0,"No error";0')
        self.inst.write("BOGUS;:CAL:FACT 2e9")  # the first fault ends the line
        self.inst.write("SAMP:COUN 1 NF")
        self.assertEqual(self.q("SYST:ERR:ALL?"),
                         '-113,"Undefined header;BOGUS",-138,"Suffix not allowed;1 NF"')
        self.assertEqual(self.q("SYST:ERR:ALL?;:SYST:ERR:COUN?"), '0,"No error";0')

    def test_a_fault_drops_the_rest_of_its_line_only(self):
        self.assertEqual(self.q("*IDN?;BOGUS;*IDN?;:SYST:ERR?").count("tovraks"), 1)
        self.assertEqual(self.q("SYST:ERR?"), '-113,"Undefined header;BOGUS"')
        self.assertEqual(self.q("*TST?"), "0")

    def test_one_queue_and_one_status_for_the_instrument(self):
        # A client that opens a connection per command still reads its error.
        other = self.meter.open()
        other.write("BOGUS")
        other.write("*ESE 32")
        other.query("*OPC?")
        other.close()
        self.meter.insts.remove(other)
        self.assertEqual(self.q("*ESE?"), "32")
        self.assertEqual(self.q("*STB?"), "36")  # an error queued, and its command error bit
        self.assertEqual(self.q("SYST:ERR?"), '-113,"Undefined header;BOGUS"')


class StrictNumbers(RemoteTest):
    def test_a_suffix_only_where_the_setting_has_a_unit(self):
        # Each refused setting leaves what was set before it.
        self.q("SAMP:COUN 7;*ESE 4;:CALC:LIM:STAT ON;:CAL:FACT 12;*OPC?")
        table = [
            ("SAMP:COUN 2000M", '-138,"Suffix not allowed;2000M"'),
            ("*ESE 10 NF", '-138,"Suffix not allowed;10 NF"'),
            ("CALC:LIM:STAT 1 UF", '-138,"Suffix not allowed;1 UF"'),
            ("CAL:FACT 11.5M", '-138,"Suffix not allowed;11.5M"'),
            ("CAP:NULL:VAL 5 V", '-131,"Invalid suffix;5 V"'),
            ("CAL:FACT 1e6", '-222,"Data out of range;1e6"'),
            ("CAL:FACT 0", '-222,"Data out of range;0"'),
            ("SAMP:COUN 0.4", '-222,"Data out of range;0.4"'),
        ]
        for command, want in table:
            with self.subTest(command=command):
                self.inst.write(command)
                self.assertEqual(self.q("SYST:ERR?"), want)
        self.assertEqual(self.q("SAMP:COUN?;*ESE?;:CALC:LIM:STAT?;:CAL:FACT?"), "7;4;1;+1.20000000E+01")

    def test_rounding_exponents_and_the_bounds(self):
        table = [
            ("SAMP:COUN 4.6;COUN?", "5"),
            ("SAMP:COUN 2.5 E 1;COUN?", "25"),
            ("SAMP:COUN MAX;COUN?", "1000000"),
            ("SAMP:COUN? MIN;COUN? MAX;COUN? DEF", "1;1000000;10"),
            ("SAMP:COUN DEF;COUN?", "10"),
            ("CAP:NULL:VAL 4.7 E -9;VAL?", "+4.70000000E-09"),
            ("CAP:NULL:VAL 4.7 nF;VAL?", "+4.70000000E-09"),
            ("CAP:NULL:VAL MIN;VAL?", "-1.00000000E-02"),
            ("CAP:NULL:VAL? MAX", "+1.00000000E-02"),
            ("CALC:LIM:UPP? MIN", "-1.00000000E-02"),
            ("CAL:FACT DEF;FACT?", "+1.14854500E+01"),
            ("CAL:FACT? MIN;FACT? MAX", "+1.00000000E-03;+1.00000000E+03"),
            ("*ESE 4.6;*ESE?", "5"),
            ("SYST:ERR?", '0,"No error"'),
        ]
        for command, want in table:
            with self.subTest(command=command):
                self.assertEqual(self.q(command), want)
        self.inst.write("SAMP:COUN? 5")
        self.assertEqual(self.q("SYST:ERR?"), '-224,"Illegal parameter value;5"')

    def test_a_factor_refused_is_never_saved(self):
        self.inst.write("CAL:FACT 11.5M")
        self.inst.write("CAL:FACT 2e4")
        self.q("*OPC?")
        self.inst.write("SYST:KEY End")
        self.assertEqual(self.meter.wait(), 0)
        with open(self.meter.path("const.kor")) as f:
            self.assertEqual(f.read(), "11.48545")


class Framing(RemoteTest):
    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.meter.port), timeout=10)
        return s, s.makefile("rb")

    def test_a_line_feed_in_a_string_or_a_block_is_data(self):
        s, f = self.raw()
        try:
            # Each message in one send; each answer on one line, so that
            # no line feed inside a message was taken for its end.
            table = [
                # A key named in a string with a line feed in it: no such key.
                (b'SYST:KEY "a\nb";:SYST:ERR?\n', b'-224,"Illegal parameter value;""a b"""\n'),
                (b"SYST:KEY 'x\ny';:SYST:ERR?;*IDN?\n", b"'x y'\";tovraks,"),
                # A block where none is taken ends its message.
                (b"CAP:NULL:VAL #13a\nb;:SYST:ERR?\n:SYST:ERR?;*IDN?\n",
                 b'-168,"Block data not allowed;CAP:NULL:VAL";tovraks,'),
                (b"CAP:NULL:VAL #0a;b\n:SYST:ERR?;*IDN?\n", b'-168,"Block data not allowed;CAP:NULL:VAL";tovraks,'),
                # A quote left open: the line feed ends its message when no
                # quote closes it before the next line's end, so the lines
                # after it are read as lines.
                (b'SYST:KEY "End\nSYST:ERR?\n', b'-102,"Syntax error;unterminated string"\n'),
                (b"SYST:KEY 'End\n:SYST:ERR?;*IDN?\n", b'-102,"Syntax error;unterminated string";tovraks,'),
            ]
            for sent, want in table:
                with self.subTest(sent=sent):
                    s.sendall(sent)
                    self.assertIn(want, f.readline())
            # The same, its line feed in one send and the next line in another.
            s.sendall(b'SYST:KEY "F1\n')
            time.sleep(0.2)
            s.sendall(b"SYST:ERR?\n")
            self.assertEqual(f.readline(), b'-102,"Syntax error;unterminated string"\n')
            s.sendall(b"SYST:ERR:COUN?\n")
            self.assertEqual(f.readline(), b"0\n")
        finally:
            s.close()


class StatusModel(RemoteTest):
    extra = ("--virtual-time",)

    def until(self, query, mask, seconds=20):
        deadline = time.time() + seconds
        got = int(self.q(query))
        while not got & mask and time.time() < deadline:
            time.sleep(0.02)
            got = int(self.q(query))
        return got

    def test_the_status_subsystem_and_the_status_byte(self):
        table = [
            ("STAT:PRES;:STAT:QUES:ENAB?;PTR?;NTR?", "0;32767;0"),
            ("STAT:OPER:ENAB 16;ENAB?", "16"),
            ("*SRE 255;*SRE?", "191"),  # bit 6 cannot be set
            ("*SRE 0;*ESE 0;*CLS;:STAT:QUES?", "0"),
        ]
        for command, want in table:
            with self.subTest(command=command):
                self.assertEqual(self.q(command), want)
        # Measuring again: bit 4 rises into the operation summary.
        self.assertEqual(self.q("ABOR;*OPC?;:STAT:OPER:COND?"), "1;0")
        self.q("INIT;*OPC?")
        self.assertEqual(self.until("STAT:OPER:COND?", 16) & 16, 16)
        self.assertEqual(self.until("*STB?", 128) & 128, 128)
        # A reading below the lower limit: bit 11 rises and latches.
        self.q("STAT:QUES:ENAB 6144;:CALC:LIM:LOW 200n;UPP 300n;STAT ON;*OPC?")
        self.assertEqual(self.until("STAT:QUES:COND?", 2048) & 6144, 2048)
        stb = self.until("*STB?", 8)
        self.assertEqual(stb & 8, 8, "QUES summary")
        self.assertEqual(self.q("*SRE 8;*STB?"), str(stb | 64), "MSS with bit 3 enabled")
        self.assertEqual(int(self.q("STAT:QUES?")) & 6144, 2048)
        self.assertEqual(int(self.q("STAT:QUES?")) & 6144, 0, "reading cleared it")
        # Above the upper limit: bit 12; the fall of bit 11 latches with NTR.
        self.q("STAT:QUES:NTR 2048;:CALC:LIM:LOW 10n;UPP 50n;*OPC?")
        self.assertEqual(self.until("STAT:QUES:COND?", 4096) & 6144, 4096)
        self.assertEqual(int(self.q("STAT:QUES?")) & 6144, 6144)
        # MAV: an answer of this line waits to be read when *STB? runs.
        self.assertEqual(int(self.q("SYST:VERS?;*STB?").split(";")[1]) & 16, 16)
        self.assertEqual(int(self.q("*STB?")) & 16, 0)
        self.inst.write("*OPC;*ESE 1")
        self.assertEqual(int(self.q("*STB?")) & 32, 32, "ESB after *OPC")
        self.assertEqual(self.q("*ESR?"), "1")

    def test_open_circuit_and_over_range_are_questionable(self):
        for cap, bit in [("open", 1024), ("stuck", 512)]:
            with self.subTest(cap=cap):
                self.meter.close()
                self.meter = Meter(cap, self.extra)
                self.inst = self.meter.open()
                self.assertEqual(self.until("STAT:QUES:COND?", bit) & 1536, bit)
                self.assertEqual(int(self.q("STAT:QUES?")) & 1536, bit)
                self.assertEqual(int(self.q("STAT:OPER:COND?")) & 16, 0, "stopped")


class Measuring(unittest.TestCase):
    def measure(self, cap, extra, count, expected, tolerance):
        meter = Meter(cap, extra)
        try:
            inst = meter.open(timeout_ms=60000)
            inst.write("SAMP:COUN %d" % count)
            value = nr3(inst.query("MEAS:CAP?").strip())
            self.assertAlmostEqual(value, expected, delta=tolerance * expected, msg=cap)
            # The reading stays on the panel: FETC? gives the same mean.
            self.assertAlmostEqual(nr3(inst.query("FETC?").strip()), value, delta=tolerance * expected)
            self.assertEqual(inst.query("SYST:ERR?").strip(), '0,"No error"')
        finally:
            meter.close()

    def test_meas_within_the_panels_tolerance(self):
        # On the modelled clock, so that no preemption of this process cuts
        # a count short. A count below 10 is coarse: 470 pF is 5 or 6 counts.
        for cap, count, nominal, tolerance in [("470p", 10, 470e-12, 0.2), ("100n", 10, 100e-9, 0.01),
                                               ("100u", 3, 100e-6, 0.01)]:
            with self.subTest(cap=cap):
                self.measure(cap, ["--virtual-time"], count, nominal, tolerance)

    def test_open_circuit_is_no_reading_and_stops(self):
        meter = Meter("open", [])
        try:
            inst = meter.open()
            self.assertEqual(inst.query("MEAS:CAP?").strip(), "+9.91000000E+37")
            self.assertEqual(inst.query("FETC?").strip(), "+9.91000000E+37")
        finally:
            meter.close()

    def test_stuck_line_reads_over_range(self):
        meter = Meter("stuck", ["--virtual-time"])
        try:
            inst = meter.open(timeout_ms=60000)
            self.assertEqual(inst.query("SAMP:COUN 1;:MEAS:CAP?").strip(), "+9.90000000E+37")
        finally:
            meter.close()


class Readings(RemoteTest):
    """Readings that say when they are bad, on the modelled clock."""
    extra = ("--virtual-time",)

    def test_what_each_reading_query_answers(self):
        # (commands, answer, error): the overload of a manual range too
        # small, a reading not taken since a reset or a range change, and
        # INIT's cycles awaited.
        table = [
            ("CONF:CAP 1n;:MEAS:CAP? 1n", "+9.90000000E+37", '0,"No error"'),  # 100 nF on the pF range
            ("*RST;:FETC?", "+9.91000000E+37", '-230,"Data corrupt or stale;no reading since the reset or range change"'),
            ("INIT;*WAI;:FETC?", None, '0,"No error"'),
            ("ABOR;:CONF:CAP 100u;*OPC?;:FETC?", "1;+9.91000000E+37",  # stopped: no cycle since
             '-230,"Data corrupt or stale;no reading since the reset or range change"'),
            ("MEAS:CAP? DEF,DEF", None, '0,"No error"'),
            ("MEAS:CAP? 10u,1e-9", None, '0,"No error"'),
            ("MEAS:CAP? 10u,1 V", "", '-131,"Invalid suffix;1 V"'),  # a command error: no answer
        ]
        for commands, answer, error in table:
            with self.subTest(commands=commands):
                if answer == "":
                    self.inst.write(commands)
                    got = ""
                else:
                    got = self.q(commands)
                if answer is None:
                    self.assertAlmostEqual(nr3(got.split(";")[-1]), 100e-9, delta=1e-9)
                else:
                    self.assertEqual(got, answer)
                self.assertEqual(self.q("SYST:ERR?"), error)
                self.q("*CLS;*OPC?")

    def test_opc_after_init_waits_for_the_sample_count(self):
        self.q("ABOR;:SAMP:COUN 30;:CALC:AVER:STAT ON;*OPC?")
        self.q("CALC:AVER:CLE;:INIT;*OPC?")
        # Each cycle of the 30 is in the statistics once *OPC? answers.
        self.assertGreaterEqual(int(self.q("CALC:AVER:COUN?")), 30)
        self.assertAlmostEqual(nr3(self.q("FETC?")), 100e-9, delta=1e-9)
        # Measuring stopped before the count was in: stale.
        self.inst.write("SAMP:COUN 1000000;:INIT")
        self.assertEqual(self.q("ABOR;*OPC?;:FETC?"), "1;+9.91000000E+37")
        self.assertEqual(self.q("SYST:ERR?"), '-230,"Data corrupt or stale;measuring stopped before the count was in"')


class NullOffset(RemoteTest):
    cap = "470p"
    log = True
    extra = ("--virtual-time",)

    def test_null_taken_from_the_next_reading_and_set_by_value(self):
        raw = nr3(self.q("MEAS:CAP?"))
        self.assertAlmostEqual(raw, 470e-12, delta=0.2 * 470e-12)
        self.inst.write("CAP:NULL:VAL:AUTO ON")
        nulled = nr3(self.q("READ?"))
        self.assertEqual(self.q("CAP:NULL?;NULL:VAL:AUTO?"), "1;0")
        null = nr3(self.q("CAP:NULL:VAL?"))
        self.assertAlmostEqual(null, raw, delta=0.2 * raw)
        self.assertLess(abs(nulled), 0.2 * raw)
        self.assertAlmostEqual(nr3(self.q("FETC?")), nr3(self.q("FETC?")), delta=0.2 * raw)
        self.inst.write("CAP:NULL:VAL 100p")
        self.assertAlmostEqual(nr3(self.q("READ?")), raw - 100e-12, delta=0.2 * raw)
        self.inst.write("CAP:NULL OFF")
        self.assertAlmostEqual(nr3(self.q("READ?")), raw, delta=0.2 * raw)
        # The log names the null in force for each cycle.
        self.inst.write("CAP:NULL ON")
        self.q("READ?")
        self.q("ABOR;*OPC?")
        self.inst.write("SYST:KEY End")
        self.assertEqual(self.meter.wait(), 0)
        lines = log_lines(self.meter.path("log.csv"))
        self.assertEqual(float(lines[-1]["null"]), 100e-12)
        self.assertIn("0", [l["null"] for l in lines])


class Statistics(RemoteTest):
    log = True
    # The modelled clock: on a busy machine a preempted first read would end
    # a real-clock run as an open circuit before the hundredth cycle.
    extra = ("--virtual-time",)

    def test_statistics_over_100_cycles_match_the_readings_log(self):
        self.q("CAP:NULL:VAL 1n;:CAP:NULL ON;:CALC:AVER:STAT ON;*OPC?")
        deadline = time.time() + 30
        while int(self.q("CALC:AVER:COUN?")) < 100 and time.time() < deadline:
            time.sleep(0.05)
        self.q("ABOR;*OPC?")
        got = [nr3(v) if "E" in v else int(v) for v in
               self.q("CALC:AVER:COUN?;MIN?;MAX?;AVER?;SDEV?;PTP?").split(";")]
        count = got[0]
        self.assertGreaterEqual(count, 100)
        self.inst.write("SYST:KEY End")
        self.assertEqual(self.meter.wait(), 0)
        lines = [l for l in log_lines(self.meter.path("log.csv")) if l["unit"] in ("pF", "nF", "uF")]
        tail = lines[-count:]
        self.assertTrue(all(float(l["null"]) == 1e-9 for l in tail))
        readings = [float(l["count"]) / FACTOR * 1e-9 - 1e-9 for l in tail]
        mean = sum(readings) / count
        sdev = math.sqrt(sum((r - mean) ** 2 for r in readings) / (count - 1))
        want = [count, min(readings), max(readings), mean, sdev, max(readings) - min(readings)]
        for name, g, w in zip(["count", "min", "max", "mean", "sdev", "ptp"], got, want):
            with self.subTest(name=name):
                self.assertAlmostEqual(g, w, delta=abs(w) * 1e-6 + 1e-18)

    def test_clear_and_off(self):
        self.q("CALC:AVER:STAT ON;*OPC?")
        time.sleep(0.2)
        self.q("CALC:AVER:CLE;:ABOR;*OPC?")
        self.assertEqual(self.q("CALC:AVER:COUN?;AVER?"), "0;+9.91000000E+37")


class Limits(RemoteTest):
    extra = ("--virtual-time",)

    def test_pass_and_fail_against_the_limits(self):
        self.assertEqual(self.q("CALC:LIM:FAIL?"), "0")  # off: nothing fails
        self.q("CALC:LIM:LOW 99n;UPP 101n;STAT ON;*OPC?")
        self.q("MEAS:CAP?")
        self.q("ABOR;*OPC?")
        self.assertEqual(self.q("CALC:LIM:FAIL?"), "0")
        self.assertEqual(self.q("CALC:LIM:UPP 90n;LOW 80n;*WAI;FAIL?"), "1")
        self.assertEqual(self.q("CALC:LIM:LOW?;UPP?"), "+8.00000000E-08;+9.00000000E-08")
        self.assertEqual(self.q("CALC:LIM:CLE;FAIL?"), "0")
        self.q("CALC:LIM:LOW 10n;UPP 1u;*OPC?")
        self.assertEqual(self.q("MEAS:CAP?;:CALC:LIM:FAIL?").split(";")[1], "0")
        self.assertEqual(self.q("CAP:NULL:VAL 95n;:CAP:NULL ON;:READ?;:CALC:LIM:FAIL?").split(";")[1], "1")
        self.assertEqual(self.q("CALC:LIM:STAT OFF;FAIL?"), "0")


class Transport(unittest.TestCase):
    def test_standard_input_and_output(self):
        d = tempfile.mkdtemp(prefix="tovraks-scpi-")
        try:
            with open(os.path.join(d, "const.kor"), "w") as f:
                f.write("11.48545")
            r = subprocess.run([TOVRAKS, "--headless", "--mute", "--virtual-time", "--sim", "100n", "--keys", "1 n",
                                "--scpi", "-"],
                               cwd=d, input=b"*IDN?\r\nCAL:FACT 12\nBOGUS\nMEAS:CAP?;:SYST:ERR?\nCAL:FACT?",
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.decode().split("\n")
            self.assertEqual(len(out), 4, out)  # three answers and the last line end
            self.assertTrue(out[0].startswith("tovraks,capacitance meter,0,"))
            value, error = out[1].split(";", 1)
            self.assertAlmostEqual(nr3(value), 100e-9 * 11.48545 / 12, delta=1e-9)
            self.assertEqual(error, '-113,"Undefined header;BOGUS"')
            self.assertEqual(out[2], "+1.20000000E+01")
            with open(os.path.join(d, "const.kor")) as f:
                self.assertEqual(f.read(), "12  ")  # the input's end quits as SIGTERM does
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def run_stdio(self, keys, text, d):
        args = [TOVRAKS, "--headless", "--mute", "--virtual-time", "--sim", "100n", "--scpi", "-"]
        if keys is not None:
            args += ["--keys", keys]
        return subprocess.run(args, cwd=d, input=text, capture_output=True, timeout=60)

    def test_the_end_of_input_carries_out_all_it_read_in_every_state(self):
        d = tempfile.mkdtemp(prefix="tovraks-scpi-")
        try:
            # (key script, input, answers, factor saved): measuring, at the
            # port prompt, at the question, and a key just before the end.
            table = [
                ("1 n", b"CAL:FACT 13\n", b"", "13  "),
                (None, b"SYST:STAT?\n", b"PROMPT\n", "11.48545"),
                (None, b"SYST:KEY 1\nSYST:STAT?\n", b"QUESTION\n", "11.48545"),
                ("1", b"CAL:FACT 13\n", b"", "11.48545"),  # never reaches the loop: ends all the same
                (None, b"SYST:KEY 1\nSYST:KEY n\nSYST:KEY S->\n", b"", None),  # trimmed by 0.1 %
            ]
            for keys, text, answers, factor in table:
                for attempt in range(3):
                    with self.subTest(keys=keys, text=text, attempt=attempt):
                        with open(os.path.join(d, "const.kor"), "w") as f:
                            f.write("11.48545")
                        r = self.run_stdio(keys, text, d)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(r.stdout, answers)
                        with open(os.path.join(d, "const.kor")) as f:
                            saved = f.read()
                        if factor is None:
                            self.assertAlmostEqual(abs(float(saved) / 11.48545 - 1), 0.001, delta=1e-6)
                        else:
                            self.assertEqual(saved, factor)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_a_lost_standard_output_ends_the_program_with_one_message(self):
        d = tempfile.mkdtemp(prefix="tovraks-scpi-")
        try:
            with open(os.path.join(d, "const.kor"), "w") as f:
                f.write("11.48545")
            # Its reader gone, and a reader that never reads.
            for how in ("closed", "unread"):
                with self.subTest(how=how):
                    r_fd, w_fd = os.pipe()
                    if how == "closed":
                        os.close(r_fd)
                    p = subprocess.Popen([TOVRAKS, "--headless", "--mute", "--sim", "100n", "--keys", "1 n",
                                          "--scpi", "-"], cwd=d, stdin=subprocess.PIPE, stdout=w_fd,
                                         stderr=subprocess.PIPE)
                    os.close(w_fd)
                    try:
                        p.stdin.write(b"*IDN?\n" * 6000)
                        p.stdin.flush()
                    except BrokenPipeError:
                        pass
                    err = p.communicate(timeout=60)[1].decode()
                    if how == "unread":
                        os.close(r_fd)
                    self.assertEqual(p.returncode, 7, err)
                    self.assertEqual(err.count("cannot write the SCPI answers"), 1, err)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_a_wrong_address_is_a_usage_error(self):
        for args in [["--scpi", "abc"], ["--scpi", "127.0.0.1:99999"], ["--scpi", "nosuchhost.invalid:5025"],
                     ["--scpi", "-", "--log", "-"]]:
            where = " ".join(args)
            r = subprocess.run([TOVRAKS, "--headless", "--sim", "100n"] + args,
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2, where)
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)


class Abuse(RemoteTest):
    log = True
    # The modelled clock: whatever else runs on this machine, a count is never
    # cut short, so a reading off by more than the panel's tolerance is a
    # fault of ours.
    extra = ("--virtual-time",)

    def still_measuring_and_answering(self):
        before = int(self.q("CALC:AVER:COUN?"))
        deadline = time.time() + 10
        while int(self.q("CALC:AVER:COUN?")) <= before and time.time() < deadline:
            time.sleep(0.01)
        self.assertGreater(int(self.q("CALC:AVER:COUN?")), before, "the meter stopped measuring")
        value = nr3(self.q("MEAS:CAP?"))
        self.assertAlmostEqual(value, 100e-9, delta=1e-9, msg=self.q("SYST:ERR?"))

    def setUp(self):
        super().setUp()
        self.q("CALC:AVER:STAT ON;*OPC?")

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.meter.port), timeout=10)
        return s

    def test_eight_clients_at_once_and_a_ninth_let_go(self):
        # A first reading to fetch: a loaded machine may not have ended a cycle yet.
        deadline = time.time() + 30
        while int(self.q("CALC:AVER:COUN?")) < 1 and time.time() < deadline:
            time.sleep(0.01)
        others = [self.meter.open() for _ in range(7)]
        answers = [None] * 7
        def ask(k):
            answers[k] = [others[k].query("FETC?").strip() for _ in range(20)]
        threads = [threading.Thread(target=ask, args=(k,)) for k in range(7)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for a in answers:
            self.assertIsNotNone(a)
            for v in a:
                self.assertAlmostEqual(nr3(v), 100e-9, delta=1e-9)
        ninth = self.raw()
        try:
            ninth.sendall(b"*IDN?\n")
            self.assertEqual(ninth.recv(100), b"")  # closed at once
        except ConnectionResetError:
            pass
        ninth.close()
        self.still_measuring_and_answering()

    def test_a_one_mebibyte_line(self):
        s = self.raw()
        s.sendall(b"A" * (1 << 20) + b"\n*IDN?\n")
        f = s.makefile("rb")
        self.assertTrue(f.readline().startswith(b"tovraks,"))
        s.sendall(b"SYST:ERR?\n")
        self.assertEqual(f.readline(), b'-363,"Input buffer overrun"\n')
        s.close()
        self.still_measuring_and_answering()

    def test_answers_to_one_message_are_bounded(self):
        s = self.raw()
        f = s.makefile("rb")

        def blocks():
            """The definite-length blocks of one response message, to its end."""
            got = []
            while True:
                assert f.read(1) == b"#"
                n = int(f.read(1))
                got.append(f.read(int(f.read(n))))
                sep = f.read(1)
                if sep == b"\n":
                    return got
                assert sep == b";", sep

        try:
            # As many units as a message holds (4096 bytes): *IDN? answers once,
            # the screen dumps until their answers pass 64 KiB.
            table = [
                (b"*IDN?;" * 680, lambda: [f.readline()], 1, '-440,"Query UNTERMINATED after indefinite response"'),
                (b"HCOP:SDUM:DATA?;" * 255, blocks, None,
                 '-363,"Input buffer overrun;the answers to one message passed 64 KiB"'),
            ]
            for line, read, count, error in table:
                with self.subTest(line=line[:20]):
                    s.sendall(line.rstrip(b";") + b"\n")
                    answers = read()
                    self.assertLessEqual(sum(len(a) + 1 for a in answers), 64 * 1024)
                    if count is not None:
                        self.assertEqual(len(answers), count)
                    else:
                        self.assertGreater(len(answers), 1)
                    s.sendall(b"SYST:ERR:ALL?\n")
                    self.assertEqual(f.readline().decode().strip(), error)
            # The connection goes on.
            s.sendall(b"*IDN?\n")
            self.assertTrue(f.readline().startswith(b"tovraks,"))
        finally:
            s.close()
        self.still_measuring_and_answering()

    def test_random_bytes(self):
        rng = random.Random(16)
        s = self.raw()
        junk = bytes(rng.randrange(256) for _ in range(1 << 16))
        try:
            s.sendall(junk + b"\n*CLS\n*IDN?\n")
            s.settimeout(10)
            got = b""
            while b"tovraks," not in got:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass  # let go is as good as an error
        s.close()
        self.still_measuring_and_answering()

    def test_a_client_that_never_reads(self):
        s = self.raw()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(1)
        sent = 0
        start = time.time()
        line = b"*IDN?;*IDN?;*IDN?;*IDN?\n"
        try:
            while sent < 16 << 20 and time.time() - start < 20:
                sent += s.send(line * 256)
        except OSError:
            pass  # the server closed it, or would not take more
        # Meanwhile the others are served at once.
        t = time.time()
        self.q("*IDN?")
        self.assertLess(time.time() - t, 5.0)
        # And the one that never read has been let go: what it finally reads
        # ends in the connection's end, not in a wait.
        s.settimeout(10)
        ended = False
        try:
            while s.recv(1 << 16):
                pass
            ended = True
        except ConnectionResetError:
            ended = True
        except socket.timeout:
            pass
        s.close()
        self.assertTrue(ended, "a client that never reads is kept on")
        self.still_measuring_and_answering()

    def test_clients_gone_before_their_answers(self):
        for _ in range(20):
            s = self.raw()
            s.sendall(b"READ?\nHCOP:SDUM:DATA?\n")
            s.close()
        self.still_measuring_and_answering()

    def test_a_new_message_before_the_answer_interrupts_the_query(self):
        s = self.raw()
        f = s.makefile("rb")
        try:
            # The long read is given up for the message after it, which is
            # answered; the error says what happened.
            s.sendall(b"SAMP:COUN 1000000;:READ?\n*IDN?\n")
            self.assertTrue(f.readline().startswith(b"tovraks,"))
            s.sendall(b"SYST:ERR?;:SAMP:COUN 10\n")
            self.assertEqual(f.readline(),
                             b'-410,"Query INTERRUPTED;a new message before the answer was read"\n')
            # A measurement INIT started is no query: *WAI holds the next one.
            s.sendall(b"SAMP:COUN 3;:INIT;*WAI\nFETC?\n")
            self.assertAlmostEqual(nr3(f.readline().strip().decode()), 100e-9, delta=1e-9)
        finally:
            s.close()
        self.still_measuring_and_answering()

    def test_clients_that_hang_up_give_their_places_at_once(self):
        # Eight long reads, each client gone before its answer.
        for _ in range(8):
            s = self.raw()
            s.sendall(b"SAMP:COUN 1000000;:READ?\n")
            s.close()
        # A client that comes before the server saw the last hang-up is
        # refused: it tries again, within the same 5 s.
        t = time.time()
        while True:
            other = self.meter.open(timeout_ms=5000)
            try:
                self.assertTrue(other.query("*IDN?").startswith("tovraks,"))
                break
            except (ConnectionResetError, BrokenPipeError):
                other.close()
                if time.time() - t >= 5:
                    raise
                time.sleep(0.1)
        self.assertLess(time.time() - t, 5)
        self.inst.write("SAMP:COUN 10")
        self.still_measuring_and_answering()

    def test_idle_connections_give_their_places_up(self):
        self.meter.close()
        self.meter = Meter(self.cap, ["--virtual-time", "--scpi-idle", "1"])
        self.inst = self.meter.open()
        idle = [self.raw() for _ in range(7)]
        refused = self.raw()  # the ninth, before any has been idle a second
        try:
            refused.sendall(b"*IDN?\n")
            self.assertEqual(refused.recv(100), b"")
        except ConnectionResetError:
            pass
        refused.close()
        time.sleep(1.5)
        late = self.raw()
        late.sendall(b"*IDN?\n")
        self.assertTrue(late.makefile("rb").readline().startswith(b"tovraks,"))
        late.close()
        for s in idle:
            s.close()

    def test_two_hundred_connects_in_a_row(self):
        for _ in range(200):
            s = self.raw()
            s.close()
        for _ in range(50):
            s = self.raw()
            s.sendall(b"*IDN?\n")
            s.close()
        self.still_measuring_and_answering()


if __name__ == "__main__":
    TOVRAKS = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
