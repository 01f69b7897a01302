"""What scripts/check-layers.sh refuses, each shown on a scratch copy of the
tree: the sources copied, the build's objects linked, a file changed or
added (and compiled again as the build compiles it, where the refusal is in
its symbols), the check run, and the lines it must say.

Run by CTest with Debian's /usr/bin/python3: check_layers_tests.py SOURCE BUILD [TEST ...]
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

SOURCE, BUILD = sys.argv[1], sys.argv[2]


def layer_folders():
    """The top folders that hold layers (layers.txt), and what the check reads beside them."""
    with open(os.path.join(SOURCE, "layers.txt")) as f:
        tops = {line.split()[1].split("/")[0] for line in f if line.startswith("layer ")}
    return sorted(tops) + ["scripts", "docs"]


FOLDERS = layer_folders()


class Scratch:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovraks-layers-")
        self.tree = os.path.join(self.dir, "tree")
        self.build = os.path.join(self.dir, "build")
        for folder in FOLDERS:
            shutil.copytree(os.path.join(SOURCE, folder), os.path.join(self.tree, folder), symlinks=True)
        shutil.copy(os.path.join(SOURCE, "layers.txt"), self.tree)
        # The objects of every layer, linked where the check looks for them.
        for root, _, files in os.walk(BUILD):
            rel = os.path.relpath(root, BUILD)
            if rel.split(os.sep)[0] not in FOLDERS or "/CMakeFiles/" not in "/" + rel + "/":
                continue
            for name in files:
                if name.endswith(".o"):
                    os.makedirs(os.path.join(self.build, rel), exist_ok=True)
                    os.symlink(os.path.join(root, name), os.path.join(self.build, rel, name))
        with open(os.path.join(BUILD, "compile_commands.json")) as f:
            self.commands = json.load(f)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def edit(self, path, before="", after=""):
        full = os.path.join(self.tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        text = ""
        if os.path.exists(full):
            with open(full) as f:
                text = f.read()
        with open(full, "w") as f:
            f.write(before + text + after)

    def compile(self, path):
        """Compiles the changed file into its object as the build does; the
        compiler's status and output."""
        src = os.path.join(SOURCE, path)
        entry = next(e for e in self.commands if os.path.realpath(e["file"]) == os.path.realpath(src))
        args = entry["command"].split()
        out = args.index("-o")
        obj = os.path.join(entry["directory"], args[out + 1])
        scratch_obj = os.path.join(self.build, os.path.relpath(obj, BUILD))
        os.unlink(scratch_obj)
        args[out + 1] = scratch_obj
        args = [os.path.join(self.tree, path) if a == entry["file"] else a for a in args]
        args = [a for a in args if a not in ("-MD",)]
        r = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True, timeout=120)
        return r.returncode, r.stderr

    def check(self):
        r = subprocess.run([os.path.join(self.tree, "scripts/check-layers.sh"), "--no-graph", self.build],
                           capture_output=True, text=True, timeout=300)
        return r.returncode, r.stdout + r.stderr


@dataclass
class Refusal:
    name: str
    path: str                      # the file changed (or added)
    before: str = ""               # put before its text
    after: str = ""                # and after it
    says: list = field(default_factory=list)  # lines the check must print
    says_like: list = field(default_factory=list)  # ... and lines like these (regexes)
    compiled: bool = False         # compiled again, so that its symbols count
    build_refuses: str = ""        # the build refuses it too, naming this


REFUSALS = [
    Refusal("SDL's header and a call in the meter", "meter/loop.cpp",
            before="#include <SDL2/SDL.h>\n", after="unsigned meter_ticks_ms() { return SDL_GetTicks(); }\n",
            compiled=True,
            says=["meter/loop.cpp includes <SDL2/SDL.h>: SDL2 belongs to platform/sdl/*",
                  "meter/loop.cpp uses SDL_GetTicks of SDL2"]),
    Refusal("the serial backend's private header from the meter", "meter/loop.cpp",
            before='#include "platform/serial/private/backend.h"\n',
            says=['meter/loop.cpp includes "platform/serial/private/backend.h": it is private to platform/serial'],
            build_refuses="backend.h"),
    Refusal("a libserialport call in the screen", "screen/panel.cpp",
            before="#include <libserialport.h>\n", after="void screen_drain() { sp_drain(nullptr); }\n",
            compiled=True,
            says=["screen/panel.cpp includes <libserialport.h>", "screen/panel.cpp uses sp_drain of libserialport"]),
    Refusal("the BIOS's public header from the entry", "app/entry.cpp",
            before='#include "platform/bios/service.h"\n',
            says=['app/entry.cpp includes "platform/bios/service.h": app may not use platform/bios']),
    Refusal("the BIOS's private header from the entry", "app/entry.cpp",
            before='#include "platform/bios/private/console.h"\n',
            says=['app/entry.cpp includes "platform/bios/private/console.h": app may not use platform/bios']),
    Refusal("libpng outside the PNG writer of its own layer", "platform/graphics/surface.cpp",
            before="#include <png.h>\n",
            after="const char* surface_png_version() { return png_get_libpng_ver(nullptr); }\n", compiled=True,
            says=["platform/graphics/surface.cpp includes <png.h>",
                  "platform/graphics/surface.cpp uses png_get_libpng_ver of libpng"]),
    Refusal("CLI11 outside the options", "app/entry.cpp",
            before="#include <CLI/CLI.hpp>\n",
            after="int entry_options() { CLI::App a; return a.parsed() ? 1 : 0; }\n", compiled=True,
            says=["app/entry.cpp includes <CLI/CLI.hpp>: CLI11 belongs to app/options.cpp"],
            says_like=[r"app/entry.cpp uses [^\n]*CLI::[^\n]* of CLI11"]),
    Refusal("libmicrohttpd outside its server", "platform/web/pages.cpp",
            before="#include <microhttpd.h>\n",
            after='const char* pages_mhd_version() { return MHD_get_version(); }\n', compiled=True,
            says=["platform/web/pages.cpp includes <microhttpd.h>: libmicrohttpd belongs to platform/web/server.cpp",
                  "platform/web/pages.cpp uses MHD_get_version of libmicrohttpd"]),
    Refusal("Avahi outside discovery", "platform/web/pages.cpp",
            before="#include <avahi-common/error.h>\n",
            after='const char* pages_avahi_says() { return avahi_strerror(0); }\n', compiled=True,
            says=["platform/web/pages.cpp includes <avahi-common/error.h>: Avahi belongs to "
                  "platform/discovery/discovery.cpp",
                  "platform/web/pages.cpp uses avahi_strerror of Avahi"]),
    Refusal("zlib outside the program's compression", "meter/range.cpp",
            before="#include <zlib.h>\n", after='const char* meter_zlib() { return zlibVersion(); }\n',
            compiled=True,
            says=["meter/range.cpp includes <zlib.h>: zlib belongs to platform/graphics/deflate.cpp",
                  "meter/range.cpp uses zlibVersion of zlib"]),
    Refusal("a library with no row", "meter/range.cpp",
            before="#include <lzma.h>\n", after='const char* meter_lzma() { return lzma_version_string(); }\n',
            compiled=True,
            says=["meter/range.cpp includes <lzma.h>, which no row of layers.txt wraps",
                  "meter/range.cpp uses lzma_version_string of a library no row of layers.txt wraps"]),
    Refusal("an upward include", "platform/serial/port.cpp",
            before='#include "meter/meter.h"\n',
            says=['platform/serial/port.cpp includes "meter/meter.h": platform/serial may not use meter']),
    Refusal("a relative include from a nested folder", "platform/serial/extra/limit.cpp",
            before='#include "../../../meter/meter.h"\n',
            says=['platform/serial/extra/limit.cpp includes "../../../meter/meter.h" (meter/meter.h): '
                  "platform/serial may not use meter"]),
    Refusal("a private function redeclared by hand", "platform/vxi11/links.cpp",
            after="void session_build_table();\nvoid vxi11_rebuild_table() { session_build_table(); }\n",
            compiled=True,
            says=["platform/vxi11/links.cpp uses session_build_table() of platform/scpi, which no public header "
                  "of platform/scpi declares"]),
]


def shown(refusal):
    """What the check and the compiler say of one refusal on its own scratch copy."""
    scratch = Scratch()
    try:
        scratch.edit(refusal.path, refusal.before, refusal.after)
        compiled = scratch.compile(refusal.path) if refusal.compiled or refusal.build_refuses else None
        return compiled, scratch.check()
    finally:
        scratch.close()


class Refusals(unittest.TestCase):
    def test_untouched_copy_passes(self):
        scratch = Scratch()
        self.addCleanup(scratch.close)
        status, out = scratch.check()
        self.assertEqual(status, 0, out)

    def test_each_refusal(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(shown, REFUSALS))
        for refusal, (compiled, (status, out)) in zip(REFUSALS, results):
            with self.subTest(refusal.name):
                if refusal.compiled:
                    self.assertEqual(compiled[0], 0, compiled[1])
                if refusal.build_refuses:
                    # The layer's include root has no private/: the compiler finds no such header.
                    self.assertNotEqual(compiled[0], 0)
                    self.assertIn(refusal.build_refuses, compiled[1])
                self.assertEqual(status, 1, out)
                for line in refusal.says:
                    self.assertIn(line, out)
                for pattern in refusal.says_like:
                    self.assertRegex(out, pattern)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
