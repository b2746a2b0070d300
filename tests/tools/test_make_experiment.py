"""make_experiment.py: the shipped example from its description, footprints
from GeoJSON, the turn into the wind, and the refusals of bad descriptions."""
import copy
import json
import math
import os
import shutil
import unittest

from common import COURT, EXAMPLES, Folder, have, tool

MISSING = have("numpy", "matplotlib")


def layers(text, nx, ny, nz):
    """A map file as [z][y] rows of characters (z up, y up)."""
    words = text.split()
    assert len(words) == ny * nz, len(words)
    out = [[None] * ny for _ in range(nz)]
    for b in range(nz):
        for l in range(ny):
            out[nz - 1 - b][ny - 1 - l] = words[b * ny + l]
    return out


@unittest.skipIf(MISSING, MISSING)
class MakeExperiment(Folder):
    def test_street_canyon_regenerated_byte_for_byte(self):
        src = os.path.join(EXAMPLES, "street_canyon")
        code, out = tool("make_experiment.py", os.path.join(src, "canyon.json"), "-o", self.dir, "--no-plan",
                         cwd=self.dir)
        self.assertEqual(code, 0, out)
        shipped = [f for f in os.listdir(src) if f.startswith("canyon.") and not f.endswith(".json")]
        shipped.append("tolvar.mvs")
        self.assertGreater(len(shipped), 20)
        for name in shipped:
            with open(os.path.join(src, name), "rb") as a, open(self.path(name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_courtyard_footprints_turned_into_the_wind(self):
        src = os.path.join(EXAMPLES, "courtyard")
        for name in ("court.json", "court.geojson"):
            shutil.copy(os.path.join(src, name), self.dir)
        code, out = tool("make_experiment.py", "court.json", cwd=self.dir)
        self.assertEqual(code, 0, out)
        self.assertIn("turned -45 deg", out)
        self.assertIn("blows along +x", out)
        self.assertEqual(self.read("court-plan.png", "rb")[:4], b"\x89PNG")
        cfg = self.read("court.cfg")
        self.assertIn("Angle=-45\n", cfg)
        self.assertIn("Reaction=NO+O3->NO2\n", cfg)
        nx, ny, nz = [int(cfg.split("N%s=" % a)[1].split()[0]) for a in "XYZ"]
        plan = layers(self.read("court.map"), nx, ny, nz)
        # The yard: fluid cells at the ground floor enclosed by building cells in x and y.
        ground = plan[1]
        yard = [(x, y) for y in range(1, ny - 1) for x in range(1, nx - 1)
                if ground[y][x] == "0" and "1" in ground[y][:x] and "1" in ground[y][x + 1:]
                and any(ground[yy][x] == "1" for yy in range(y)) and any(ground[yy][x] == "1" for yy in range(y + 1, ny))
                and all(ground[y][xx] == "1" or ground[y][xx] == "0" for xx in range(nx))]
        self.assertTrue(yard, "no courtyard cell inside the block")
        # Footprint heights: 9 m and two levels of 3 m, in 2 m layers.
        built = [z for z in range(1, nz - 1) if any("1" in row[1:-1] for row in plan[z])]
        self.assertEqual(max(built), 4)

    def test_wind_from_north_turns_an_east_west_bar_across_x(self):
        d = copy.deepcopy(COURT)
        d["grid"] = {"cell": [1, 1, 1], "margins": {"upstream": 4, "downstream": 4, "lateral": 3, "top": 3}}
        d["wind"] = {"direction": 0}
        d["buildings"] = [{"rectangle": [0, 0, 10, 2], "height": 2}]
        d["sources"] = []
        self.write("bar.json", d)
        code, out = tool("make_experiment.py", "bar.json", "--no-plan", cwd=self.dir)
        self.assertEqual(code, 0, out)
        self.assertIn("turned 90 deg", out)
        cfg = self.read("yard.cfg")
        nx, ny, nz = [int(cfg.split("N%s=" % a)[1].split()[0]) for a in "XYZ"]
        ground = layers(self.read("yard.map"), nx, ny, nz)[1]
        xs = [x for y in range(ny) for x in range(1, nx - 1) if ground[y][x] == "1"]
        ys = [y for y in range(ny) for x in range(1, nx - 1) if ground[y][x] == "1"]
        self.assertEqual(max(ys) - min(ys) + 1, 10)  # the bar now runs along y
        self.assertEqual(max(xs) - min(xs) + 1, 2)

    def test_inflow_profile_only_low_and_fixed_values_above(self):
        self.write("yard.json", COURT)
        code, out = tool("make_experiment.py", "yard.json", "--no-plan", cwd=self.dir)
        self.assertEqual(code, 0, out)
        plan = layers(self.read("yard.vxm"), 12, 6, 8)
        column = [plan[z][0][0] for z in range(8)]
        self.assertEqual(column[1:4], ["B", "B", "B"])           # the 'B' profile up to 3 m
        self.assertEqual(column[4:7], ["C", "D", "E"])           # fixed values above, one per layer
        values = self.read("yard.vxv").split()
        a = 4 * 0.1 - 0.00588 + 0.00875
        self.assertAlmostEqual(float(values[2]), 0.1 * math.log(2.221 * a * a + 647.118 * a + 3.453), places=4)
        self.assertEqual(self.read("yard.ev").split(), ["0.001"] * 4)  # e near k's equilibrium
        self.assertEqual(self.read("tolvar.mvs"), "yard.cfg\n4 2\n")

    def test_wind_speed_gives_a_fixed_log_law_inflow_without_b_cells(self):
        d = copy.deepcopy(COURT)
        d["wind"] = {"speed": 3, "height": 4, "roughness": 0.5}
        self.write("yard.json", d)
        code, out = tool("make_experiment.py", "yard.json", "--no-plan", cwd=self.dir)
        self.assertEqual(code, 0, out)
        self.assertIn("3 m/s at 4 m", out)
        for ext in ("vxm", "km", "em", "num"):
            self.assertNotIn("B", "".join(layers(self.read("yard." + ext), 12, 6, 8)[z][0][0] for z in range(8)),
                             ext)
        column = [layers(self.read("yard.vxm"), 12, 6, 8)[z][0][0] for z in range(1, 7)]
        self.assertEqual(column, ["C", "D", "E", "F", "G", "H"])
        values = [float(v) for v in self.read("yard.vxv").split()[2:]]
        self.assertAlmostEqual(values[3], 3.0, places=3)  # layer 4 at 4 m: the given speed
        self.assertEqual(values, sorted(values))

    def test_refusals_name_the_problem(self):
        def changed(**kw):
            d = copy.deepcopy(COURT)
            for k, v in kw.items():
                d[k] = v
            return d

        cases = [
            ("unknown key", changed(colour=1), "unknown key 'colour'"),
            ("size not whole cells", changed(grid={"cell": [2, 2, 1], "size": [25, 12, 8]}),
             "no whole number of 2 m cells"),
            ("profile too high", changed(wind={"profile_top": 8}), "holds only up to about 6 m"),
            ("unknown substance", changed(sources=[{"area": [2, 0, 6, 12], "values": {"CO": 1}}]),
             "substance 'CO' is not among"),
            ("building to the top", changed(buildings=[{"rectangle": [8, 2, 16, 10], "height": 7}]),
             "reaches the top"),
            ("building outside", changed(buildings=[{"rectangle": [80, 2, 90, 10], "height": 2}]),
             "outside the domain"),
            ("building at the inflow", changed(buildings=[{"rectangle": [0, 2, 6, 10], "height": 2}]),
             "inflow or outflow boundary"),
            ("short polygon", changed(buildings=[{"polygon": [[8, 2], [16, 2]], "height": 2}]),
             "at least 3 points"),
            ("too many cells", changed(grid={"cell": [0.1, 2, 1], "size": [60, 12, 8]}), "at most 512"),
            ("reaction of unknown substance", changed(reactions=[{"equation": "NO+OH->HNO2"}]),
             "substance 'OH' is not among"),
            ("negative step", changed(tau=-0.1), "tau must be greater than 0"),
            ("no height", changed(buildings=[{"rectangle": [8, 2, 16, 10]}]), "needs a \"height\""),
        ]
        for name, desc, message in cases:
            with self.subTest(name):
                self.write("bad.json", desc)
                code, out = tool("make_experiment.py", "bad.json", "--no-plan", cwd=self.dir)
                self.assertEqual(code, 2, out)
                self.assertIn("make_experiment: error:", out)
                self.assertIn(message, out)
        self.write("broken.json", "{\"name\": ")
        code, out = tool("make_experiment.py", "broken.json", cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("not valid JSON", out)
        self.write("feet.json", changed(footprints="none.geojson"))
        code, out = tool("make_experiment.py", "feet.json", cwd=self.dir)
        self.assertEqual(code, 2, out)
        self.assertIn("footprints 'none.geojson' cannot be read", out)


if __name__ == "__main__":
    unittest.main()
