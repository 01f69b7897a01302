"""The options are rows that parse_options walks: --help shows every row in
its group, and the manual page's option list and the README's option table
name the same options with the same value names. A row added, renamed or
given another value shows here until all three say it.

Run by CTest with Debian's /usr/bin/python3: options_tests.py TOVRAKS SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOVRAKS = SOURCE = None
BUILT_IN = {"-h", "--help", "-V", "--version"}  # CLI11's own, not rows


def help_rows():
    """(group, name, value) of each option --help shows, in order."""
    with tempfile.TemporaryDirectory() as home:
        # No remembered ports of this machine's user in the text.
        r = subprocess.run([TOVRAKS, "--help"], capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=home))
    assert r.returncode == 0, r.stderr
    rows, group = [], None
    for line in r.stdout.splitlines():
        m = re.match(r"^(\S[^:]*):$", line)
        if m:
            group = m.group(1)
            continue
        m = re.match(r"^  (-[A-Za-z],)?(--[a-z0-9-]+)(?: ([^ =]+)(?:=\S*)?)?", line)
        if m and m.group(2) not in BUILT_IN:
            rows.append((group, m.group(2), m.group(3)))
    return rows


def man_options():
    """(name, value) of each option the manual page's OPTIONS section tags."""
    with open(os.path.join(SOURCE, "docs/tovraks.1")) as f:
        text = f.read()
    section = text.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0].splitlines()
    found = []
    for i, line in enumerate(section):
        if line != ".TP" or i + 1 >= len(section):
            continue
        tag = section[i + 1]
        # .BI \-\-name " VALUE" (several on one tag), .B \-\-flag, .BR \-h ", " \-\-help
        tokens = re.findall(r'"[^"]*"|\S+', tag.split(None, 1)[1] if " " in tag else "")
        for j, tok in enumerate(tokens):
            if not tok.startswith("\\-\\-"):
                continue
            name = tok.replace("\\-", "-")
            value = None
            if j + 1 < len(tokens) and tokens[j + 1].startswith('"'):
                words = re.sub(r"\\f[RPBI]", " ", tokens[j + 1].strip('"')).replace(",", " ").split()
                value = words[0] if words else None
            if name not in BUILT_IN:
                found.append((name, value))
    return found


def readme_rows():
    """(group, name, value) of each row of the README's option tables, in order."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    section = text.split("\n## Options\n", 1)[1].split("\n## ", 1)[0].splitlines()
    rows, group = [], None
    for line in section:
        m = re.match(r"^\| ([^`|][^|]*?) \| \|$", line)
        if m:
            group = m.group(1)
            continue
        m = re.match(r"^\| `(--[a-z0-9-]+)(?: ([^`]+))?` \|", line)
        if m:
            rows.append((group, m.group(1), m.group(2)))
    return rows


class OneList(unittest.TestCase):
    def test_help_manual_and_readme_name_the_same_options(self):
        rows = help_rows()
        self.assertGreater(len(rows), 0)
        self.assertTrue(all(group and group != "Options" for group, _, _ in rows),
                        "an option without a group: %s" % [r for r in rows if not r[0] or r[0] == "Options"])
        names = [name for _, name, _ in rows]
        self.assertEqual(len(names), len(set(names)), "an option twice")
        # The manual page: the same options and value names, in its own order.
        self.assertEqual(sorted(man_options()), sorted((name, value) for _, name, value in rows))
        # The README: the same rows, groups and order as --help.
        self.assertEqual(readme_rows(), rows)


if __name__ == "__main__":
    TOVRAKS, SOURCE = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
