"""ParaView (Debian's paraview, pvpython) opens an exported courtyard with its
default NetCDF reader settings: the box is Cartesian in metres and the
buildings are holes (NaN), not painted at a huge fill value."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from common import AIRBOX, COURT, EXPORT, HERE, have, run, tool

PVPYTHON = shutil.which("pvpython")
XVFB = shutil.which("xvfb-run")


def reason():
    if have("numpy", "matplotlib"):
        return have("numpy", "matplotlib")
    if not os.path.exists(EXPORT):
        return "airbox-export is not built (NetCDF C library missing)"
    if PVPYTHON is None:
        return "pvpython is not installed (Debian: paraview; see scripts/setup-viewers.sh)"
    if not os.environ.get("DISPLAY") and XVFB is None:
        return "no X display and no xvfb-run to render with pvpython (Debian: xvfb)"
    return None


@unittest.skipIf(reason(), reason())
class ParaView(unittest.TestCase):
    def test_slice_shows_buildings_as_holes(self):
        work = tempfile.mkdtemp(prefix="airbox-pv-")
        try:
            with open(os.path.join(work, "yard.json"), "w") as f:
                json.dump(dict(COURT, iterations=2, save_every=2), f)
            self.assertEqual(tool("make_experiment.py", "yard.json", "--no-plan", cwd=work)[0], 0)
            self.assertEqual(run([AIRBOX], work)[0], 1)
            code, out = run([EXPORT, "."], work)
            self.assertEqual(code, 0, out)
            command = [PVPYTHON, os.path.join(HERE, "paraview_slice.py"), "yard.nc", "NO", "2", "slice.png"]
            if not os.environ.get("DISPLAY"):
                # A display number of its own: parallel test runs on one machine
                # would otherwise race for the first free one.
                command = [XVFB, "-a", "--server-num=%d" % (100 + os.getpid() % 800), "-s", "-nolisten tcp"] + command
            for attempt in range(2):  # the virtual X server may fail to start on a loaded machine
                p = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   timeout=300)
                if p.returncode == 0 or "points=" in p.stdout:
                    break
            self.assertEqual(p.returncode, 0, p.stdout[-3000:])
            line = [l for l in p.stdout.splitlines() if l.startswith("points=")][-1]
            fields = dict(part.split("=", 1) for part in line.split())
            self.assertEqual(int(fields["points"]), 12 * 6)          # one layer of the 12 x 6 grid
            self.assertGreater(int(fields["nan"]), 0)                # the block's cells are holes
            self.assertLess(int(fields["nan"]), 12 * 6)
            self.assertLess(float(fields["max"]), 1e6)               # no fill value painted
            x0, x1, y0, y1, z0, z1 = [float(b) for b in fields["bounds"].split(",")]
            self.assertEqual((x0, x1, y0, y1, z0, z1), (0, 22, 0, 10, 0, 7))  # metres, not a sphere
            with open(os.path.join(work, "slice.png"), "rb") as f:
                self.assertEqual(f.read(4), b"\x89PNG")
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
