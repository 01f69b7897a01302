"""The LXI identification as lab tools read it: the document checked by
xmllint against the InstrumentIdentification 1.0 schema kept beside this
file, its fields against *IDN?, and open to read from beyond loopback while
everything else still needs the token (in a network namespace of the test's
own, with an interface of known address, MAC and gateway).

Run by CTest with Debian's /usr/bin/python3: lxi_tests.py TOVRAKS [TEST ...]
"""
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import web_tests

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "lxi", "InstrumentIdentification-1.0.xsd")
NS = {"l": "http://www.lxistandard.org/InstrumentIdentification/1.0"}
XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"

NETNS_SETUP = """
set -e
ip link set lo up
ip link add d0 address 02:00:5e:10:20:30 type veth peer name d1
ip link set d1 up
ip addr add 10.79.0.1/24 dev d0
ip link set d0 up
ip route add default via 10.79.0.254 dev d0 onlink
exec "$@"
"""


RPCBIND_SETUP = """
set -e
ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind
exec "$@"
"""


def in_netns(test, setup=NETNS_SETUP, root=False):
    """Runs the test method again inside a network namespace of its own
    (with root: mount and PID ones too, whose processes end with it)."""

    def run(self):
        if os.environ.get("TOVRAKS_IN_NETNS") == "lxi":
            return test(self)
        if root and os.geteuid() != 0:
            self.skipTest("needs root inside the namespace")
        if root:
            cmd = ["unshare", "-n", "-m", "-p", "--fork", "--kill-child", "--propagation", "private"]
        else:
            cmd = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        r = subprocess.run(cmd + ["sh", "-c", setup, "sh", "/usr/bin/python3", os.path.abspath(__file__),
                                  web_tests.TOVRAKS, "%s.%s" % (type(self).__name__, test.__name__)],
                           env=dict(os.environ, TOVRAKS_IN_NETNS="lxi"), capture_output=True, text=True, timeout=120)
        if r.returncode != 0 and "Operation not permitted" in r.stderr and "Ran" not in r.stderr:
            self.skipTest("no network namespace here: " + r.stderr.strip().splitlines()[-1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    run.__name__ = test.__name__
    return run


def schema_errors(body):
    """What xmllint says against the schema; empty when the document validates."""
    with tempfile.NamedTemporaryFile("wb", suffix=".xml", delete=False) as f:
        f.write(body)
    try:
        r = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", SCHEMA, f.name], capture_output=True,
                           text=True, timeout=20)
        return "" if r.returncode == 0 else r.stderr
    finally:
        os.unlink(f.name)


def fields(body):
    root = ET.fromstring(body)
    top = {child.tag.split("}")[1]: (child.text or "") for child in root}
    iface = root.find("l:Interface", NS)
    net = {child.tag.split("}")[1]: (child.text or "") for child in iface}
    net["addresses"] = [e.text for e in iface.findall("l:InstrumentAddressString", NS)]
    net.update({k: v for k, v in iface.attrib.items()})
    return top, net


class LxiTest(unittest.TestCase):
    def setUp(self):
        self.meters = []

    def tearDown(self):
        for m in self.meters:
            m.close()

    def start(self, **kw):
        m = web_tests.Meter(log=False, **kw)
        self.meters.append(m)
        return m


class Identification(LxiTest):
    def test_the_schema_refuses_what_the_meter_once_answered(self):
        # The schema is a real check: the document of old, DriverURLs and an
        # Interface without its network information, fails it.
        old = (b'<?xml version="1.0"?><LXIDevice xmlns="http://www.lxistandard.org/InstrumentIdentification/1.0">'
               b"<Manufacturer>a</Manufacturer><Model>b</Model><SerialNumber>0</SerialNumber>"
               b"<FirmwareRevision>1</FirmwareRevision><ManufacturerDescription>d</ManufacturerDescription>"
               b"<HomepageURL>http://h/</HomepageURL><DriverURLs/><IdentificationURL>http://h/lxi/identification"
               b'</IdentificationURL><Interface InterfaceType="LXI"/><LXIVersion>1.5</LXIVersion></LXIDevice>')
        self.assertIn("DriverURLs", schema_errors(old))

    def test_valid_and_the_same_identity_as_idn(self):
        m = self.start(scpi=True)
        code, headers, body = m.get("/lxi/identification")
        self.assertEqual(code, 200)
        self.assertEqual(headers["Content-Type"], "text/xml; charset=utf-8")
        self.assertEqual(schema_errors(body), "")
        top, net = fields(body)
        maker, model, serial, firmware = m.scpi("*IDN?").decode().strip().split(",")
        self.assertEqual((top["Manufacturer"], top["Model"], top["SerialNumber"], top["FirmwareRevision"]),
                         (maker, model, serial, firmware))
        self.assertEqual(net[XSI_TYPE], "NetworkInformation")
        self.assertEqual((net["InterfaceType"], net["IPType"], net["InterfaceName"]), ("LXI", "IPv4", "lo"))
        self.assertEqual((net["IPAddress"], net["MACAddress"]), ("127.0.0.1", "00:00:00:00:00:00"))
        self.assertIn("TCPIP::127.0.0.1::%d::SOCKET" % m.scpi_port, net["addresses"])
        self.assertEqual(top["IdentificationURL"], "http://127.0.0.1:%d/lxi/identification" % m.port)

    @in_netns
    def test_open_beyond_loopback_and_nothing_else_is(self):
        m = self.start(web="0.0.0.0:0")
        m.url = "http://10.79.0.1:%d" % m.port  # a peer that is not loopback
        cases = [  # path, headers, status
            ("/lxi/identification", {}, 200),
            ("/status", {}, 403),
            ("/metrics", {}, 403),
            ("/", {}, 403),
            ("/status", {"Authorization": "Bearer " + m.token}, 200),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, token=bool(headers)):
                self.assertEqual(m.get(path, headers)[0], status)
        self.assertEqual(m.post("/key", {"key": "F2"})[0], 403)
        body = m.get("/lxi/identification")[2]
        self.assertEqual(schema_errors(body), "")
        top, net = fields(body)
        # The interface the request came in on, as the kernel has it.
        self.assertEqual((net["InterfaceName"], net["IPAddress"], net["SubnetMask"], net["MACAddress"],
                          net["Gateway"]), ("d0", "10.79.0.1", "255.255.255.0", "02:00:5E:10:20:30", "10.79.0.254"))
        self.assertEqual(top["HomepageURL"], "http://10.79.0.1:%d/" % m.port)
        self.assertEqual(net["Hostname"], os.uname().nodename)


class Screenshot(LxiTest):
    """lxi-tools' screenshot over VXI-11, through an rpcbind in the
    foreground inside the test's namespaces."""

    def rpcbind(self):
        p = subprocess.Popen(["rpcbind", "-f", "-w"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)

        def stop():
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

        self.addCleanup(stop)
        end = time.monotonic() + 5
        while not os.path.exists("/run/rpcbind.sock"):
            if p.poll() is not None or time.monotonic() > end:
                self.skipTest("rpcbind did not start in the namespace")
            time.sleep(0.05)

    def read_more(self, m):
        r, _, _ = select.select([m.proc.stderr], [], [], 0.1)
        if r:
            m.err += os.read(m.proc.stderr.fileno(), 4096).decode()
        return re.search(r"vxi11: listening on", m.err)

    def keysight_dmm(self):
        self.rpcbind()
        m = self.start(scpi=True, extra=["--vxi11", "0"])
        web_tests.until(lambda: self.read_more(m), 10)
        out = os.path.join(m.dir, "shot.bmp")
        r = subprocess.run(["lxi", "screenshot", "-a", "127.0.0.1", "-p", "keysight-dmm", out], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(2), b"BM", "the plugin asks for a bitmap")
        self.assertEqual(m.scpi("SYST:ERR:ALL?").decode().strip(), '0,"No error"')

    test_keysight_dmm_plugin_leaves_no_error = in_netns(keysight_dmm, RPCBIND_SETUP, root=True)


if __name__ == "__main__":
    web_tests.TOVRAKS = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
