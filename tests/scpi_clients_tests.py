"""Remote control as lab software drives it, from the start: the meter is
started as a lab script starts it (no --keys, a simulated probe, remote
control on a free loopback port), and real clients take it through the port
prompt, the question, measuring, statistics, limits and End.

Clients: PyVISA with pyvisa-py, a small PyMeasure instrument class, and
lxi-tools (`lxi scpi --raw`, one connection per command).

Run by CTest with Debian's /usr/bin/python3: scpi_clients_tests.py TOVRAKS [TEST ...]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import pyvisa
from pymeasure.adapters import VISAAdapter
from pymeasure.instruments import Instrument

TOVRAKS = None


class Meter:
    """One run of the program, its remote control on a free loopback port."""

    def __init__(self, cap="100n", kor="11.48545", extra=()):
        self.dir = tempfile.mkdtemp(prefix="tovraks-clients-")
        if kor is not None:
            with open(os.path.join(self.dir, "const.kor"), "w") as f:
                f.write(kor)
        args = [TOVRAKS, "--headless", "--mute", "--virtual-time", "--sim", cap, "--scpi", "127.0.0.1:0"]
        self.proc = subprocess.Popen(args + list(extra), cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode()
        m = re.match(r"scpi: listening on 127\.0\.0\.1:(\d+)$", line.strip())
        if not m:
            self.proc.kill()
            raise AssertionError("no listening line: %r" % line)
        self.port = int(m.group(1))
        self.resource = "TCPIP::127.0.0.1::%d::SOCKET" % self.port

    def factor_file(self):
        with open(os.path.join(self.dir, "const.kor")) as f:
            return f.read()

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        finally:
            self.err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return status


def until(ask, want, seconds=20):
    """Asks until the answer is want (a state the meter reaches by itself)."""
    deadline = time.time() + seconds
    got = ask()
    while got != want and time.time() < deadline:
        time.sleep(0.02)
        got = ask()
    return got


class PyVisaFromTheStart(unittest.TestCase):
    def setUp(self):
        self.meter = Meter()
        self.rm = pyvisa.ResourceManager("@py")
        self.inst = self.rm.open_resource(self.meter.resource, read_termination="\n", write_termination="\n")
        self.inst.timeout = 20000

    def tearDown(self):
        self.inst.close()
        self.rm.close()
        self.meter.close()

    def q(self, text):
        return self.inst.query(text).strip()

    def test_port_prompt_question_measuring_statistics_limits_end(self):
        self.assertEqual(self.q("SYST:STAT?"), "PROMPT")
        # A reading is refused at once, not waited for, where there is none.
        for query, answer in (("FETC?", "+9.91000000E+37"), ("READ?", "+9.91000000E+37"),
                              ("MEAS:CAP? 100n,DEF", "+9.91000000E+37"), ("*OPC?;FETC?", "1;+9.91000000E+37")):
            with self.subTest(query=query):
                t = time.time()
                self.assertEqual(self.q(query), answer)
                got = self.q("SYST:ERR?")
                self.assertLess(time.time() - t, 5)
                self.assertTrue(got.startswith('-221,"Settings conflict;'), got)
                self.assertIn("port prompt", got)
        self.inst.write("*CLS")
        self.assertEqual(self.q("SYST:KEY 1;:SYST:STAT?"), "QUESTION")
        self.assertEqual(self.q("SYST:KEY n;:SYST:STAT?"), "MEASURING")
        self.q("SAMP:COUN 5;:CALC:AVER:STAT ON;:CALC:LIM:LOW 99n;UPP 101n;STAT ON;*OPC?")
        value = float(self.q("MEAS:CAP?"))
        self.assertAlmostEqual(value, 100e-9, delta=1e-9)
        self.assertGreaterEqual(int(self.q("CALC:AVER:COUN?")), 5)
        self.assertEqual(self.q("CALC:LIM:FAIL?"), "0")
        self.assertEqual(self.q("SYST:ERR:ALL?"), '0,"No error"')
        self.inst.write("SYST:KEY END")
        self.assertEqual(self.meter.wait(), 0, self.meter.err)
        self.assertEqual(self.meter.factor_file(), "11.48545")

    def test_a_setting_at_the_question_is_refused_and_the_key_still_answers(self):
        self.assertEqual(self.q("SYST:KEY '1';:SYST:STAT?"), "QUESTION")
        # Only the loop carries a setting out: at the question it is refused
        # at once, and the key behind it reaches the question.
        self.assertEqual(self.q("CAL:FACT 13;:SYST:KEY n;*OPC?"), "1")
        self.assertEqual(self.q("SYST:ERR?"), '-221,"Settings conflict;not at the panel: at the calibration question"')
        self.assertEqual(self.q("SYST:STAT?;:CAL:FACT?"), "MEASURING;+1.14854500E+01")
        # Behind its own key, a setting waits for the panel the key leads to.
        self.assertEqual(self.q("CAL:FACT 12;*OPC?;:CAL:FACT?"), "1;+1.20000000E+01")

    def test_a_key_passes_settings_to_close_the_help_page(self):
        self.assertEqual(self.q("SYST:KEY 1;KEY n;*OPC?;:SYST:STAT?"), "1;MEASURING")
        # Ctrl+F1 opens the help page; the range setting behind it waits
        # for the panel, and the key after it still closes the page.
        self.assertEqual(self.q("SYST:KEY C-F1;:CONF:CAP 100n;:SYST:KEY Space;*OPC?"), "1")
        self.assertEqual(self.q("SYST:STAT?;:CONF?"), 'MEASURING;"CAP +1.00000000E-05"')
        self.assertEqual(self.q("SYST:ERR?"), '0,"No error"')


class NotesExample(unittest.TestCase):
    def test_the_pyvisa_example_runs_as_written(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "remote-control.md")) as f:
            text = f.read()
        block = re.search(r"```python\n(import pyvisa.*?)```", text, re.S).group(1)
        meter = Meter()
        try:
            code = block.replace("::5025::", "::%d::" % meter.port)
            r = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertTrue(lines[0].startswith("tovraks,capacitance meter,"), lines)
            self.assertEqual(lines[1:3], ["PROMPT", "1;MEASURING"])
            self.assertAlmostEqual(float(lines[3]), 100e-9, delta=1e-9)
            done, value = lines[4].split(";")
            self.assertEqual(done, "1")
            self.assertAlmostEqual(float(value), 100e-9, delta=1e-9)
            value, fail = lines[5].split(";")
            self.assertAlmostEqual(float(value), 100e-9, delta=1e-9)
            self.assertEqual(fail, "0")
            self.assertEqual(lines[6], '0,"No error"')
        finally:
            meter.close()


class Tovraks(Instrument):
    """The meter as a PyMeasure instrument: what a lab's own class says."""

    def __init__(self, resource, **kwargs):
        super().__init__(VISAAdapter(resource, visa_library="@py", read_termination="\n",
                                     write_termination="\n", timeout=20000),
                         "tovraks capacitance meter", includeSCPI=True, **kwargs)

    state = Instrument.measurement("SYST:STAT?", "What the meter does or waits for.",
                                   get_process=lambda v: v.strip() if isinstance(v, str) else v)
    capacitance = Instrument.measurement("MEAS:CAP?", "A new reading in farads.")
    sample_count = Instrument.control("SAMP:COUN?", "SAMP:COUN %d", "Cycles in a reading.",
                                      validator=lambda v, values: int(v), cast=int)
    statistics = Instrument.control("CALC:AVER:STAT?", "CALC:AVER:STAT %d", "Statistics on.",
                                    cast=int)
    mean = Instrument.measurement("CALC:AVER:AVER?", "The mean of the readings since on.")

    def key(self, name):
        self.write("SYST:KEY %s" % name)

    def error(self):
        return self.ask("SYST:ERR?").strip()


class PyMeasureFromTheStart(unittest.TestCase):
    def test_the_instrument_class_drives_the_meter(self):
        meter = Meter()
        try:
            m = Tovraks(meter.resource)
            self.assertEqual(m.state, "PROMPT")
            self.assertTrue(m.id.startswith("tovraks,capacitance meter,"))
            m.key("1")
            m.key('"n"')
            self.assertEqual(until(lambda: m.state, "MEASURING"), "MEASURING")
            m.sample_count = 3
            self.assertEqual(m.sample_count, 3)
            m.statistics = 1
            self.assertAlmostEqual(m.capacitance, 100e-9, delta=1e-9)
            self.assertAlmostEqual(m.mean, 100e-9, delta=1e-9)
            self.assertEqual(m.error(), '0,"No error"')
            m.key("End")
            self.assertEqual(meter.wait(), 0, meter.err)
        finally:
            meter.close()


class LxiOneConnectionPerCommand(unittest.TestCase):
    def lxi(self, port, command):
        r = subprocess.run(["lxi", "scpi", "--raw", "-a", "127.0.0.1", "-p", str(port), "-t", "10", command],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_the_error_queue_belongs_to_the_instrument(self):
        meter = Meter()
        try:
            self.assertEqual(self.lxi(meter.port, "SYST:STAT?"), "PROMPT")
            self.lxi(meter.port, "FOO")
            self.assertEqual(self.lxi(meter.port, "SYST:ERR:COUN?"), "1")
            self.assertEqual(self.lxi(meter.port, "SYST:ERR?"), '-113,"Undefined header;FOO"')
            self.lxi(meter.port, "SYST:KEY 1")
            self.lxi(meter.port, "SYST:KEY N")
            self.assertEqual(until(lambda: self.lxi(meter.port, "SYST:STAT?"), "MEASURING"), "MEASURING")
            self.assertAlmostEqual(float(self.lxi(meter.port, "MEAS:CAP?")), 100e-9, delta=1e-9)
            self.lxi(meter.port, "SYST:KEY END")
            self.assertEqual(meter.wait(), 0, meter.err)
        finally:
            meter.close()


if __name__ == "__main__":
    TOVRAKS = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
