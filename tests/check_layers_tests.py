"""What scripts/check-layers.sh refuses, each shown on a scratch copy of the
tree: the sources copied, the build's objects linked, one file changed (and
compiled again as the build compiles it, where the refusal is in its symbols).

Run by CTest with Debian's /usr/bin/python3: check_layers_tests.py SOURCE BUILD CASE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
FOLDERS = ["app", "room", "meter", "calib", "screen", "state", "platform", "scripts", "docs"]


class Scratch:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovraks-layers-")
        self.tree = os.path.join(self.dir, "tree")
        self.build = os.path.join(self.dir, "build")
        for folder in FOLDERS:
            shutil.copytree(os.path.join(SOURCE, folder), os.path.join(self.tree, folder), symlinks=True)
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
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr


class Refusals(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.addCleanup(self.scratch.close)

    def refused(self, *messages):
        status, out = self.scratch.check()
        self.assertEqual(status, 1, out)
        for m in messages:
            self.assertIn(m, out)

    def test_untouched_copy_passes(self):
        status, out = self.scratch.check()
        self.assertEqual(status, 0, out)

    def test_sdl_header_and_call_in_the_meter(self):
        self.scratch.edit("meter/loop.cpp", before="#include <SDL2/SDL.h>\n",
                          after="unsigned meter_ticks_ms() { return SDL_GetTicks(); }\n")
        status, err = self.scratch.compile("meter/loop.cpp")
        self.assertEqual(status, 0, err)
        self.refused("meter/loop.cpp includes <SDL2/SDL.h>: SDL2 belongs to platform/sdl/*",
                     "meter/loop.cpp uses SDL_GetTicks of SDL2")

    def test_serial_backend_from_the_meter(self):
        self.scratch.edit("meter/loop.cpp", before='#include "platform/serial/private/backend.h"\n')
        self.refused('meter/loop.cpp includes "platform/serial/private/backend.h": '
                     "it is private to platform/serial")
        # The build refuses it too: the serial layer's include root has no private/.
        status, err = self.scratch.compile("meter/loop.cpp")
        self.assertNotEqual(status, 0)
        self.assertIn("backend.h", err)

    def test_libserialport_call_in_the_screen(self):
        self.scratch.edit("screen/panel.cpp", before="#include <libserialport.h>\n",
                          after="void screen_drain() { sp_drain(nullptr); }\n")
        status, err = self.scratch.compile("screen/panel.cpp")
        self.assertEqual(status, 0, err)
        self.refused("screen/panel.cpp includes <libserialport.h>",
                     "screen/panel.cpp uses sp_drain of libserialport")

    def test_bios_internal_headers_from_the_entry(self):
        for header in ["platform/bios/service.h", "platform/bios/private/console.h"]:
            with self.subTest(header=header):
                self.scratch.edit("app/entry.cpp", before='#include "%s"\n' % header)
                self.refused('app/entry.cpp includes "%s": app may not use platform/bios' % header)

    def test_libpng_outside_the_png_writer_of_its_own_layer(self):
        self.scratch.edit("platform/graphics/surface.cpp", before="#include <png.h>\n",
                          after="const char* surface_png_version() { return png_get_libpng_ver(nullptr); }\n")
        status, err = self.scratch.compile("platform/graphics/surface.cpp")
        self.assertEqual(status, 0, err)
        self.refused("platform/graphics/surface.cpp includes <png.h>",
                     "platform/graphics/surface.cpp uses png_get_libpng_ver of libpng")

    def test_cli11_outside_the_options(self):
        self.scratch.edit("app/entry.cpp", before="#include <CLI/CLI.hpp>\n",
                          after="int entry_options() { CLI::App a; return a.parsed() ? 1 : 0; }\n")
        status, err = self.scratch.compile("app/entry.cpp")
        self.assertEqual(status, 0, err)
        self.refused("app/entry.cpp includes <CLI/CLI.hpp>: CLI11 belongs to app/options.cpp")
        status, out = self.scratch.check()
        self.assertRegex(out, r"app/entry.cpp uses [^\n]*CLI::[^\n]* of CLI11")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
