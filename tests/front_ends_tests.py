"""Two front ends at once, the second one unable to start: whatever started
before it is stopped again, nothing says it listens, and the program ends
with status 2 and one line on standard error (never SIGABRT). One table:
every ordered pair of front ends, the second failing in each way it can.

Everything runs inside a network and mount namespace of the test's own,
with an rpcbind started there (never the machine's own) for VXI-11; the
rows without rpcbind run the program in a second namespace inside it.

Run by CTest with Debian's /usr/bin/python3: front_ends_tests.py TOVRAKS [TEST ...]
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

TOVRAKS = None
VXI11_CORE = 395183  # the program number rpcbind lists for DEVICE_CORE

# rpcbind in the foreground, a child of this shell, ended with the test
# (a daemonized one outlived the namespace, reparented to init).
RPCBIND_SETUP = """
set -e
ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind
rpcbind -f -w &
rpcbind_pid=$!
for i in $(seq 50); do [ -S /run/rpcbind.sock ] && break; sleep 0.1; done
[ -S /run/rpcbind.sock ] || { echo "rpcbind made no socket in the namespace"; kill $rpcbind_pid; exit 77; }
set +e
"$@"
status=$?
kill $rpcbind_pid
wait $rpcbind_pid
exit $status
"""
# Inside the first namespace: one more, where nothing answers for rpcbind.
WITHOUT_RPCBIND = ["unshare", "-n", "-m", "--propagation", "private", "sh", "-c",
                   'ip link set lo up; mount -t tmpfs tmpfs /run; exec "$@"', "sh"]

FRONT_ENDS = ["scpi", "vxi11", "web"]
# How the second one fails: its address, and the line that says so.
WAYS = {
    "not an address": ("abc", r"not \[ADDR:\]PORT( or -)?: abc \(see --help\)$"),
    "port out of range": ("127.0.0.1:99999", r"not \[ADDR:\]PORT( or -)?: 127\.0\.0\.1:99999 \(see --help\)$"),
    "port taken": ("127.0.0.1:{busy}", r"cannot listen on 127\.0\.0\.1:{busy}: Address already in use"),
    "no rpcbind": ("127.0.0.1:0", r"rpcbind did not take the registration \(is rpcbind running\?\)"),
}


def free_port():
    # Nothing else runs in this namespace: a port free now stays free.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def vxi11_registered():
    r = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True, timeout=10)
    return re.search(r"^\s*%d\s" % VXI11_CORE, r.stdout, re.M) is not None


class SecondFails(unittest.TestCase):
    def setUp(self):
        if os.environ.get("TOVRAKS_IN_NETNS") == "front-ends":
            return
        if os.geteuid() != 0:
            self.skipTest("rpcbind needs root inside the namespace")

    def test_every_pair_every_way(self):
        if os.environ.get("TOVRAKS_IN_NETNS") != "front-ends":
            # Its own PID namespace too: whatever is left in it dies with it.
            r = subprocess.run(["unshare", "-n", "-m", "-p", "--fork", "--kill-child", "--mount-proc",
                                "--propagation", "private", "sh", "-c", RPCBIND_SETUP, "sh",
                                "/usr/bin/python3", os.path.abspath(__file__), TOVRAKS,
                                "SecondFails.test_every_pair_every_way"],
                               env=dict(os.environ, TOVRAKS_IN_NETNS="front-ends"), capture_output=True, text=True,
                               timeout=240)
            if r.returncode == 77:
                self.skipTest((r.stdout + r.stderr).strip().splitlines()[-1])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return
        rows = [(first, second, way) for first in FRONT_ENDS for second in FRONT_ENDS if second != first
                for way in WAYS if way != "no rpcbind" or second == "vxi11"]
        for first, second, way in rows:
            with self.subTest(first=first, second=second, way=way):
                self.one_row(first, second, way)

    def one_row(self, first, second, way):
        first_port = free_port()
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        where, said = WAYS[way]
        where, said = where.format(busy=busy), said.format(busy=busy)
        cmd = [TOVRAKS, "--headless", "--mute", "--sim", "10n", "--keys", "1 n End",
               "--" + first, "127.0.0.1:%d" % first_port, "--" + second, where]
        if way == "no rpcbind":
            cmd = WITHOUT_RPCBIND + cmd
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=30, cwd=d)
        self.assertEqual(r.returncode, 2, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertRegex(lines[0], r"^tovraks: --%s: %s" % (second, said))
        self.assertNotIn("listening", r.stderr)
        self.assertFalse(listening(first_port), "the first front end's port still answers")
        self.assertFalse(vxi11_registered(), "VXI-11 is still registered with rpcbind")


if __name__ == "__main__":
    TOVRAKS = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
