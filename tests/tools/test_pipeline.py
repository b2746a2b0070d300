"""A small courtyard from its description to a run, the monitor and its plot,
the NetCDF export opened by xarray, a quick look, a probe and a continuation
of the finished run; and the refusals of every tool."""
import csv
import math
import os
import shutil
import struct
import tempfile
import unittest

from common import AIRBOX, COURT, EXPORT, Folder, have, run, tool

MISSING = have("numpy", "matplotlib")
NO_EXPORT = None if os.path.exists(EXPORT) else "airbox-export is not built (NetCDF C library missing)"


def read_monitor(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


@unittest.skipIf(MISSING, MISSING)
class Pipeline(unittest.TestCase):
    """One run shared by the tests of this class (they only read it, except the last)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="airbox-yard-")
        with open(os.path.join(cls.dir, "yard.json"), "w") as f:
            import json
            json.dump(COURT, f)
        code, out = tool("make_experiment.py", "yard.json", cwd=cls.dir)
        assert code == 0, out
        cls.run_code, cls.run_out = run([AIRBOX], cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_1_run_writes_a_monitor_line_per_frame(self):
        self.assertEqual(self.run_code, 1, self.run_out)
        header, rows = read_monitor(self.path("yard.mon"))
        self.assertEqual(header[:8], ["frame", "iteration", "time", "tau", "wall", "p_iterations", "div_max",
                                      "div_mean"])
        self.assertIn("NO_total", header)
        self.assertEqual([r[0] for r in rows], ["0", "1", "2"])
        self.assertEqual([r[1] for r in rows], ["1", "2", "4"])
        col = {n: i for i, n in enumerate(header)}
        for r in rows:
            self.assertGreater(int(r[col["p_iterations"]]), 0)
            self.assertTrue(math.isfinite(float(r[col["div_max"]])))
            self.assertLessEqual(float(r[col["t_min"]]), float(r[col["t_mean"]]))
            self.assertLessEqual(float(r[col["t_mean"]]), float(r[col["t_max"]]))
        self.assertAlmostEqual(float(rows[2][col["time"]]), 0.4, places=12)

    def test_2_monitor_plot(self):
        code, out = tool("monitor.py", ".", "-o", "mon.png", cwd=self.dir)
        self.assertEqual(code, 0, out)
        self.assertIn("iteration 4", out)
        with open(self.path("mon.png"), "rb") as f:
            self.assertEqual(f.read(4), b"\x89PNG")

    @unittest.skipIf(NO_EXPORT, NO_EXPORT)
    def test_3_export_quicklook_probe(self):
        code, out = run([EXPORT, ".", "-u", "NO=ppb"], self.dir)
        self.assertEqual(code, 0, out)
        for args in (["NO", "--z", "1", "--arrows"], ["vx", "--y", "3", "--vmin", "-1", "--vmax", "1"],
                     ["NO", "--z", "0", "--log", "--boundary"]):
            code, out = tool("quicklook.py", "yard.nc", *args, "-o", "look.png", cwd=self.dir)
            self.assertEqual(code, 0, "%s: %s" % (args, out))
        code, out = tool("probe.py", ".", 20, 5, 2, "NO", "vx", "-o", "p", cwd=self.dir)
        self.assertEqual(code, 0, out)
        with open(self.path("p.csv"), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["time", "iteration", "NO [ppb]", "vx [m s-1]"])
        self.assertEqual([r[1] for r in rows[1:]], ["2", "4"])
        self.assertEqual([float(r[0]) for r in rows[1:]], [0.2, 0.4])  # times to the microsecond

    @unittest.skipIf(NO_EXPORT or have("xarray"), NO_EXPORT or have("xarray"))
    def test_4_xarray_reads_cf_attributes_and_holes(self):
        import numpy as np
        import xarray as xr
        code, out = run([EXPORT, ".", "-u", "NO=ppb", "-o", "x.nc"], self.dir)
        self.assertEqual(code, 0, out)
        ds = xr.open_dataset(self.path("x.nc"))
        self.assertEqual(ds["t"].attrs["long_name"], "air temperature")
        self.assertEqual(ds["t"].attrs["units"], "degC")
        self.assertEqual(ds["NO"].attrs["units"], "ppb")
        self.assertEqual(ds["vx"].attrs["standard_name"], "x_wind")
        self.assertEqual(ds["x"].attrs["bounds"], "x_bnds")
        for name in ds.data_vars:
            self.assertIn("units", ds[name].attrs, name)
        # Building cells are holes (NaN), fluid cells hold values.
        mask = ds["mask"].values
        no = ds["NO"].isel(time=-1).values
        self.assertTrue(np.isnan(no[mask == 0]).all())
        self.assertTrue(np.isfinite(no[mask == 1]).all())
        # Times decode to exact steps: 0.2 s and 0.4 s after the reference.
        steps = (ds["time"].values - ds["time"].values[0]) / np.timedelta64(1, "ms")
        self.assertEqual(list(steps), [0.0, 200.0])
        ds.close()

    def test_5_extend_continues_the_finished_run(self):
        work = tempfile.mkdtemp(prefix="airbox-extend-")
        try:
            for name in os.listdir(self.dir):
                shutil.copy(self.path(name), work)
            self.assertFalse(os.path.exists(os.path.join(work, "yard.sav")))
            code, out = tool("extend.py", ".", 8, cwd=work)
            self.assertEqual(code, 0, out)
            self.assertIn("continues from iteration 2", out)
            with open(os.path.join(work, "yard.sav"), "rb") as f:
                self.assertEqual(struct.unpack("<III", f.read(12)), (8, 2, 2))
            code, out = run([AIRBOX], work)
            self.assertEqual(code, 1, out)
            header, rows = read_monitor(os.path.join(work, "yard.mon"))
            self.assertEqual([r[1] for r in rows], ["1", "2", "4", "6", "8"])
            with open(os.path.join(work, "yard.t"), "rb") as f:
                self.assertEqual(struct.unpack("<i", f.read(8)[4:])[0], 4)
            # The frame recomputed from the checkpoint is the same as the first run's.
            _, first = read_monitor(self.path("yard.mon"))
            self.assertEqual(rows[2][6:], first[2][6:])
            # Refusals: the new total must exceed the old one.
            code, out = tool("extend.py", ".", 8, cwd=work)
            self.assertEqual(code, 2, out)
            self.assertIn("must exceed the old total 8", out)
        finally:
            shutil.rmtree(work, ignore_errors=True)


@unittest.skipIf(MISSING, MISSING)
class StepControl(Folder):
    def test_monitor_holds_the_true_time_when_the_step_changes(self):
        import json
        d = dict(COURT, iterations=4, save_every=2,
                 step_control={"CheckTau": 1, "Period": 2, "DecreaseOnly": 0, "Eps": 0.5, "EpsP": 0.5})
        self.write("yard.json", json.dumps(d))
        self.assertEqual(tool("make_experiment.py", "yard.json", "--no-plan", cwd=self.dir)[0], 0)
        code, out = run([AIRBOX], self.dir)
        self.assertEqual(code, 1, out)
        header, rows = read_monitor(self.path("yard.mon"))
        col = {n: i for i, n in enumerate(header)}
        taus = [float(r[col["tau"]]) for r in rows]
        self.assertNotEqual(taus[-1], 0.1)  # the control changed the step
        # The final numbered checkpoint holds the state (and ModelTime) of iteration 2.
        with open(self.path("yard.sav.4"), "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack("<III", data[:12])[2], 2)
        saved_time = struct.unpack("<d", data[-8:])[0]
        self.assertEqual(float(rows[1][col["time"]]), saved_time)
        self.assertEqual(rows[1][col["iteration"]], "2")
        if not NO_EXPORT and not have("netCDF4"):
            import netCDF4
            self.assertEqual(run([EXPORT, "."], self.dir)[0], 0)
            with netCDF4.Dataset(self.path("yard.nc")) as ds:
                times = list(ds.variables["time"][:])
            expected = [round(float(r[col["time"]]) * 1e6) / 1e6 for r in rows[1:]]
            self.assertEqual(times, expected)


@unittest.skipIf(MISSING, MISSING)
class Refusals(Folder):
    def test_monitor_refuses_missing_and_reports_non_finite(self):
        code, out = tool("monitor.py", ".", cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("no pointer file", out)
        self.write("a.mon", "no,header\n")
        code, out = tool("monitor.py", "a.mon", cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("no monitor file", out)
        self.write("b.mon", "frame,iteration,time,tau,wall,p_iterations,div_max,div_mean,X_min,X_max,X_mean,"
                            "X_total\n0,1,0.1,0.1,0,3,0.1,0.01,1,2,1.5,10\n1,2,0.2,0.1,0,3,nan,nan,nan,nan,nan,nan\n")
        code, out = tool("monitor.py", "b.mon", "-o", "b.png", cwd=self.dir)
        self.assertEqual(code, 1, out)
        self.assertIn("non-finite values from model time 0.2 s", out)
        code, out = tool("monitor.py", "b.mon", "--fields", "w", cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("'w' is no field", out)

    def test_extend_refuses_without_final_checkpoint(self):
        self.write("tolvar.mvs", "exp.cfg 10 5\n")
        self.write("exp.cfg", "[Area]\n")
        code, out = tool("extend.py", ".", 20, cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("no final checkpoint 'exp.sav.<total>'", out)
        code, out = tool("extend.py", "nowhere", 20, cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("no experiment folder", out)
        code, out = tool("extend.py", ".", "ten", cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("whole number", out)

    def test_probe_refuses_missing_export(self):
        self.write("tolvar.mvs", "exp.cfg 10 5\n")
        code, out = tool("probe.py", ".", 1, 1, 1, "t", cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("export the experiment first", out)


@unittest.skipIf(MISSING or NO_EXPORT or have("netCDF4"), MISSING or NO_EXPORT or have("netCDF4"))
class ExportedRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="airbox-yardx-")
        import json
        d = dict(COURT, iterations=2, save_every=2)
        with open(os.path.join(cls.dir, "yard.json"), "w") as f:
            json.dump(d, f)
        assert tool("make_experiment.py", "yard.json", "--no-plan", cwd=cls.dir)[0] == 0
        assert run([AIRBOX], cls.dir)[0] == 1
        assert run([EXPORT, "."], cls.dir)[0] == 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_probe_and_quicklook_refusals(self):
        cases = [
            ("probe.py", [".", 500, 5, 2, "NO"], "lies outside the domain"),
            ("probe.py", [".", 9, 6, 2, "NO"], "is no fluid cell"),       # in the block's wall
            ("probe.py", [".", 20, 5, 2, "CO"], "has no field 'CO'"),
            ("probe.py", [".", 2.5, 1, 1, "NO", "--index"], "is no cell index"),
            ("quicklook.py", ["yard.nc", "NO", "--z", "1", "--log", "--vmin", "0"], "--log needs a --vmin above 0"),
            ("quicklook.py", ["yard.nc", "NO", "--z", "1", "--vmin", "3", "--vmax", "1"], "must lie below"),
            ("quicklook.py", ["yard.nc", "NO", "--z", "9"], "outside 0 to 7"),
        ]
        for name, args, message in cases:
            with self.subTest(name=name, args=args):
                code, out = tool(name, *args, cwd=self.dir)
                self.assertEqual(code, 2, out)
                self.assertIn(message, out)


if __name__ == "__main__":
    unittest.main()
