"""Shared pieces of the tool tests: where the binaries and tools are, a small
courtyard description, and running a command in a folder."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.environ.get("AIRBOX_TOOLS", os.path.join(SOURCE, "tools"))
EXAMPLES = os.environ.get("AIRBOX_EXAMPLES", os.path.join(SOURCE, "examples"))
AIRBOX = os.environ.get("AIRBOX_BINARY", os.path.join(SOURCE, "build", "airbox"))
EXPORT = os.environ.get("AIRBOX_EXPORT_BINARY", os.path.join(SOURCE, "build", "airbox-export"))
PYTHON = sys.executable


def have(*modules):
    """The modules a test needs, or the reason to skip it."""
    for m in modules:
        try:
            __import__(m)
        except ImportError:
            return "Python module %s is not installed (Debian: python3-%s)" % (m, m.lower())
    return None


def run(args, cwd, env=None):
    """Runs a command; returns (exit code, standard output + error)."""
    e = dict(os.environ, OMP_NUM_THREADS="1")
    e.update(env or {})
    e.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    p = subprocess.run(args, cwd=cwd, env=e, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def tool(name, *args, cwd):
    return run([PYTHON, os.path.join(TOOLS, name)] + [str(a) for a in args], cwd)


# A small courtyard: a closed 8 x 8 m block around a 4 x 4 m yard, 4 m high,
# in 2 m cells, with a heated street that emits NO upwind of it.
COURT = {
    "name": "yard",
    "grid": {"cell": [2, 2, 1], "size": [24, 12, 8]},
    "wind": {"direction": 270, "profile_top": 3},
    "buildings": [{"polygon": [[8, 2], [16, 2], [16, 10], [8, 10]], "holes": [[[10, 4], [14, 4], [14, 8], [10, 8]]],
                   "height": 4}],
    "sources": [{"segment": [[5, 0], [5, 12]], "width": 2, "values": {"NO": 200}, "temperature": 30}],
    "tau": 0.1, "iterations": 4, "save_every": 2,
}


class Folder(unittest.TestCase):
    """A test with a fresh temporary folder self.dir."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="airbox-tools-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text if isinstance(text, str) else json.dumps(text))
        return self.path(name)

    def read(self, name, mode="r"):
        with open(self.path(name), mode) as f:
            return f.read()
