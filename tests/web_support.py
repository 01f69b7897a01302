"""How the web tests start what they need beside the program: a test run
again inside a network namespace of its own, where FAR is on lo (a peer that
is not loopback, and no other), and headless Chromium through
chromium-driver, the test skipped where either cannot start.

Imported by web_tests.py and web_security_tests.py; a test module run as a
script names its program in its own TOVRAKS.
"""
import os
import subprocess
import sys
import tempfile

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"
FAR = "10.77.0.1"

NETNS_SETUP = """
set -e
ip link set lo up
ip addr add %s/32 dev lo
exec "$@"
""" % FAR


def in_netns(test=None, *, timeout=120):
    """Runs the test method again inside a network namespace of its own: its
    module's file, as a script, with the module's TOVRAKS. As @in_netns, or
    @in_netns(timeout=SECONDS) for the bound on that run."""
    if test is None:
        return lambda t: in_netns(t, timeout=timeout)

    def run(self):
        if os.environ.get("TOVRAKS_IN_NETNS") == "1":
            return test(self)
        module = sys.modules[type(self).__module__]
        cmd = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        r = subprocess.run(cmd + ["sh", "-c", NETNS_SETUP, "sh", "/usr/bin/python3", os.path.abspath(module.__file__),
                                  module.TOVRAKS, "%s.%s" % (type(self).__name__, test.__name__)],
                           env=dict(os.environ, TOVRAKS_IN_NETNS="1"), capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0 and "Operation not permitted" in r.stderr and "Ran" not in r.stderr:
            self.skipTest("no network namespace here: " + r.stderr.strip().splitlines()[-1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    run.__name__ = test.__name__
    return run


def chrome(javascript=True):
    """Headless Chromium on a profile of its own: (driver, profile directory)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--window-size=1400,1200"]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    if not javascript:
        opts.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    profile = tempfile.mkdtemp(prefix="tovraks-chromium-")
    opts.add_argument("--user-data-dir=" + profile)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    return driver, profile


def chrome_or_skip(test, javascript=True):
    """chrome() for a test, or the test skipped where Chromium is not
    installed or does not start."""
    if not (os.path.exists(CHROMEDRIVER) and os.path.exists(CHROMIUM)):
        test.skipTest("chromium and chromium-driver are not installed")
    from selenium.common.exceptions import WebDriverException
    try:
        return chrome(javascript)
    except WebDriverException as e:
        # Its sandbox needs user namespaces or root, which a machine may not give.
        test.skipTest("chromium does not start here: " + str(e).strip().splitlines()[0])
