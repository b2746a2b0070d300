#!/usr/bin/python3
"""Writes a complete airbox experiment from a small JSON description.

  make_experiment.py DESCRIPTION.json [-o FOLDER] [--no-plan]

Writes every map and value file, the configuration and tolvar.mvs into FOLDER
(default: the folder of the description), prints a summary and draws the
ground plan as <name>-plan.png. The description format is explained in
docs/experiment.md ("Making an experiment from a description"); in short:

  {
    "name": "court",
    "grid": {"cell": [1, 1, 1], "size": [40, 30, 20]}       (metres; or "margins")
    "wind": {"direction": 270, "profile_top": 5}              (or "speed", "height")
    "buildings": [{"rectangle": [x0, y0, x1, y1], "height": 8},
                  {"polygon": [[x, y], ...], "height": 12}],
    "footprints": "court.geojson", "height_property": "height",
    "sources": [{"area": [x0, y0, x1, y1], "values": {"NO": 200}, "temperature": 35},
                {"segment": [[x, y], [x, y]], "width": 4, "values": {"NO": 100}}],
    "substances": [{"name": "NO", "background": 5}, ...],     (default NO, NO2, O3)
    "reactions": [{"equation": "NO+O3->NO2", "EA": 2.6, "A": -1.463, "Tn": 0}, ...],
    "tau": 0.1, "iterations": 600, "save_every": 100
  }

The domain: x runs along the wind (inflow boundary at x = 0, outflow at the
last x), y across it (periodic), z up (ground layer z = 0, top layer last).
Footprints are rotated so that the wind blows along +x. Polygons are
rasterised with matplotlib's point-in-path test on the cell centres; no GIS
library is needed. Exit code 0, or 2 with one "make_experiment: error:" line
when the description is refused.
"""
import argparse
import json
import math
import os
import sys

EARTH_RADIUS = 6371000.0  # m, for lon/lat footprints
PROFILE_LIMIT = 6.0       # m: the 'B' inflow profile's friction velocity turns negative above about this
CMU = 0.0845              # the model's C_mu

DEFAULT_SUBSTANCES = [
    {"name": "NO", "background": 5},
    {"name": "NO2", "background": 10},
    {"name": "O3", "background": 40},
]
DEFAULT_REACTIONS = [
    {"equation": "NO+O3->NO2", "EA": 2.6, "A": -1.463, "Tn": 0},
    {"equation": "NO2->NO+O3", "EA": 0, "A": -2.097, "Tn": 0},
]
TOP_KEYS = {"name", "comment", "grid", "stretch", "wind", "buildings", "footprints", "height_property",
            "sources", "substances", "reactions", "tau", "fast_tau", "iterations", "save_every", "start",
            "parameters", "coordinates", "use_gear", "save_all_history", "step_control"}


class DescriptionError(Exception):
    pass


class Num(float):
    """A JSON number that remembers how it was written, so that it is written back the same way."""

    def __new__(cls, text):
        value = float.__new__(cls, float(text))
        value.text = text
        return value


def num_text(v):
    if isinstance(v, Num):
        return v.text
    if isinstance(v, bool):
        raise DescriptionError("a number expected, not %r" % v)
    if isinstance(v, int):
        return str(v)
    if float(v).is_integer() and abs(v) < 1e15:
        return str(int(v))
    return repr(float(v))


def need_number(value, what, low=None, high=None, positive=False):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise DescriptionError("%s must be a number, not %r" % (what, value))
    if not math.isfinite(value):
        raise DescriptionError("%s must be finite" % what)
    if positive and value <= 0:
        raise DescriptionError("%s must be greater than 0, not %s" % (what, num_text(value)))
    if low is not None and value < low:
        raise DescriptionError("%s must be at least %s, not %s" % (what, low, num_text(value)))
    if high is not None and value > high:
        raise DescriptionError("%s must be at most %s, not %s" % (what, high, num_text(value)))
    return value


def need_points(points, what, minimum):
    if not isinstance(points, list) or len(points) < minimum:
        raise DescriptionError("%s needs at least %d points [x, y]" % (what, minimum))
    out = []
    for p in points:
        if not isinstance(p, list) or len(p) < 2:
            raise DescriptionError("%s: a point is [x, y], not %r" % (what, p))
        out.append((float(need_number(p[0], what)), float(need_number(p[1], what))))
    return out


def rectangle(r, what):
    if not isinstance(r, list) or len(r) != 4:
        raise DescriptionError("%s: a rectangle is [x0, y0, x1, y1]" % what)
    x0, y0, x1, y1 = [float(need_number(v, what)) for v in r]
    if x1 <= x0 or y1 <= y0:
        raise DescriptionError("%s: rectangle [x0, y0, x1, y1] needs x1 > x0 and y1 > y0" % what)
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def segment_polygon(seg, width, what):
    (xa, ya), (xb, yb) = need_points(seg, what, 2)[:2]
    width = float(need_number(width, what + " width", positive=True))
    length = math.hypot(xb - xa, yb - ya)
    if length == 0:
        raise DescriptionError("%s: the two ends of the segment coincide" % what)
    nx, ny = -(yb - ya) / length * width / 2, (xb - xa) / length * width / 2
    return [(xa + nx, ya + ny), (xb + nx, yb + ny), (xb - nx, yb - ny), (xa - nx, ya - ny)]


# --- footprints from GeoJSON -------------------------------------------------

def read_geojson(path, height_property, base):
    full = path if os.path.isabs(path) else os.path.join(base, path)
    try:
        with open(full) as f:
            data = json.load(f)
    except OSError as e:
        raise DescriptionError("footprints '%s' cannot be read: %s" % (path, e.strerror))
    except ValueError as e:
        raise DescriptionError("footprints '%s' is not JSON: %s" % (path, e))
    features = data.get("features") if isinstance(data, dict) else None
    if not isinstance(features, list):
        raise DescriptionError("footprints '%s': a GeoJSON FeatureCollection expected" % path)
    out = []
    for i, feat in enumerate(features):
        geom = (feat or {}).get("geometry") or {}
        props = (feat or {}).get("properties") or {}
        kind = geom.get("type")
        if kind not in ("Polygon", "MultiPolygon"):
            continue
        height = props.get(height_property)
        if height is None and "building:levels" in props:
            height = 3.0 * float(props["building:levels"])
        try:
            height = float(height)
        except (TypeError, ValueError):
            raise DescriptionError("footprints '%s' feature %d: no numeric property '%s'" % (path, i, height_property))
        polygons = [geom["coordinates"]] if kind == "Polygon" else geom["coordinates"]
        for rings in polygons:
            outer = need_points(rings[0], "footprints feature %d" % i, 3)
            holes = [need_points(r, "footprints feature %d hole" % i, 3) for r in rings[1:]]
            out.append({"outer": outer, "holes": holes, "height": height, "label": "footprint %d" % i})
    if not out:
        raise DescriptionError("footprints '%s' holds no Polygon or MultiPolygon feature" % path)
    return out


def looks_geographic(shapes):
    pts = [p for s in shapes for p in s["outer"]]
    return all(abs(x) <= 180 and abs(y) <= 90 for x, y in pts) and \
        max(x for x, _ in pts) - min(x for x, _ in pts) < 0.5


def project(shapes):
    """Lon/lat degrees to metres east and north of the footprints' centre."""
    pts = [p for s in shapes for p in s["outer"]]
    lon0 = sum(x for x, _ in pts) / len(pts)
    lat0 = sum(y for _, y in pts) / len(pts)
    k = math.pi / 180 * EARTH_RADIUS

    def to_m(ring):
        return [((x - lon0) * k * math.cos(lat0 * math.pi / 180), (y - lat0) * k) for x, y in ring]

    for s in shapes:
        s["outer"] = to_m(s["outer"])
        s["holes"] = [to_m(h) for h in s["holes"]]
    return lat0, lon0


# --- the description -----------------------------------------------------------

class Experiment:
    pass


def load(path):
    try:
        with open(path) as f:
            d = json.load(f, parse_float=Num)
    except OSError as e:
        raise DescriptionError("description '%s' cannot be read: %s" % (path, e.strerror))
    except ValueError as e:
        raise DescriptionError("description '%s' is not valid JSON: %s" % (path, e))
    if not isinstance(d, dict):
        raise DescriptionError("the description must be a JSON object")
    unknown = sorted(set(d) - TOP_KEYS)
    if unknown:
        raise DescriptionError("unknown key '%s' (known: %s)" % (unknown[0], ", ".join(sorted(TOP_KEYS))))
    return d


def build(d, base):
    ex = Experiment()
    ex.name = d.get("name", "exp")
    if not isinstance(ex.name, str) or not ex.name or any(c in ex.name for c in "/. "):
        raise DescriptionError("name must be a file stem without '/', '.' or blanks, not %r" % ex.name)
    grid = d.get("grid")
    if not isinstance(grid, dict) or "cell" not in grid:
        raise DescriptionError("grid needs \"cell\": [dx, dy, dz] and \"size\" or \"margins\"")
    cell = grid["cell"]
    if not isinstance(cell, list) or len(cell) != 3:
        raise DescriptionError("grid.cell is [dx, dy, dz] in metres")
    ex.cell = [need_number(c, "grid.cell", positive=True) for c in cell]

    # Buildings: rectangles, polygons, GeoJSON footprints.
    shapes = []
    for i, b in enumerate(d.get("buildings", [])):
        what = "building %d" % i
        if not isinstance(b, dict) or "height" not in b:
            raise DescriptionError("%s needs a \"height\"" % what)
        if "rectangle" in b:
            outer = rectangle(b["rectangle"], what)
        elif "polygon" in b:
            outer = need_points(b["polygon"], what, 3)
        else:
            raise DescriptionError("%s needs \"rectangle\" or \"polygon\"" % what)
        holes = [need_points(h, what + " hole", 3) for h in b.get("holes", [])]
        shapes.append({"outer": outer, "holes": holes, "height": float(need_number(b["height"], what + " height",
                                                                                 positive=True)), "label": what})
    ex.lat_lon = None
    if "footprints" in d:
        feet = read_geojson(d["footprints"], d.get("height_property", "height"), base)
        if looks_geographic(feet):
            ex.lat_lon = project(feet)
        shapes += feet
    srcs = []
    for i, s in enumerate(d.get("sources", [])):
        what = "source %d" % i
        if not isinstance(s, dict):
            raise DescriptionError("%s must be an object" % what)
        if "area" in s:
            outer = rectangle(s["area"], what) if len(s["area"]) == 4 and not isinstance(s["area"][0], list) \
                else need_points(s["area"], what, 3)
        elif "segment" in s:
            outer = segment_polygon(s["segment"], s.get("width", 3), what)
        else:
            raise DescriptionError("%s needs \"area\" or \"segment\"" % what)
        values = s.get("values", {})
        if not isinstance(values, dict):
            raise DescriptionError("%s: values is an object {substance: concentration}" % what)
        temp = s.get("temperature")
        if temp is not None:
            need_number(temp, what + " temperature", -60, 200)
        srcs.append({"outer": outer, "values": values, "temperature": temp, "label": what})

    # Wind: the footprints turn so that the wind (coming FROM `direction`, degrees
    # clockwise from north) blows along +x.
    wind = d.get("wind", {})
    ex.direction = float(need_number(wind.get("direction", 270), "wind.direction", -360, 360))
    ex.rotation = ((ex.direction + 180.0) - 90.0) % 360.0  # counter-clockwise turn of the map
    if ex.rotation > 180:
        ex.rotation -= 360
    ex.speed = wind.get("speed")
    ex.ref_height = float(need_number(wind.get("height", 10), "wind.height", positive=True))
    ex.roughness = float(need_number(wind.get("roughness", 0.1), "wind.roughness", positive=True))
    if ex.speed is not None:
        need_number(ex.speed, "wind.speed", positive=True)
    ex.profile_top = wind.get("profile_top", 5)
    need_number(ex.profile_top, "wind.profile_top", 0)
    if ex.profile_top > PROFILE_LIMIT:
        raise DescriptionError("wind.profile_top %s m: the 'B' inflow profile holds only up to about %g m "
                               "(its friction velocity turns negative above)" % (num_text(ex.profile_top),
                                                                                  PROFILE_LIMIT))
    everything = shapes + srcs
    if "size" in grid:
        size = grid["size"]
        if not isinstance(size, list) or len(size) != 3:
            raise DescriptionError("grid.size is [Lx, Ly, Lz] in metres")
        size = [need_number(v, "grid.size", positive=True) for v in size]
        centre = (size[0] / 2.0, size[1] / 2.0)
        if ex.rotation != 0:
            turn(everything, ex.rotation, centre)
    elif "margins" in grid:
        mg = grid["margins"]
        if not shapes:
            raise DescriptionError("grid.margins needs buildings to place the domain around")
        keys = {"upstream": 10, "downstream": 20, "lateral": 10, "top": 10}
        mg = {k: float(need_number(mg.get(k, v), "grid.margins." + k, 0)) for k, v in keys.items()}
        pts = [p for s in shapes for p in s["outer"]]
        turn(everything, ex.rotation, (sum(x for x, _ in pts) / len(pts), sum(y for _, y in pts) / len(pts)))
        pts = [p for s in shapes for p in s["outer"]]
        x0, y0 = min(x for x, _ in pts), min(y for _, y in pts)
        x1, y1 = max(x for x, _ in pts), max(y for _, y in pts)
        shift = (ex.cell[0] + mg["upstream"] - x0, mg["lateral"] - y0)
        for s in everything:
            s["outer"] = [(x + shift[0], y + shift[1]) for x, y in s["outer"]]
            s["holes"] = [[(x + shift[0], y + shift[1]) for x, y in h] for h in s.get("holes", [])]
        top = max(s["height"] for s in shapes)
        size = [x1 - x0 + mg["upstream"] + mg["downstream"] + 2 * ex.cell[0],
                y1 - y0 + 2 * mg["lateral"], top + mg["top"] + 2 * ex.cell[2]]
        size = [math.ceil(size[a] / ex.cell[a] - 1e-9) * ex.cell[a] for a in range(3)]
    else:
        raise DescriptionError("grid needs \"size\": [Lx, Ly, Lz] or \"margins\"")

    ex.n = []
    for a, axis in enumerate("xyz"):
        cells = size[a] / ex.cell[a]
        if abs(cells - round(cells)) > 1e-6:
            raise DescriptionError("grid.size %s = %s m is no whole number of %s m cells" %
                                   (axis, num_text(size[a]), num_text(ex.cell[a])))
        ex.n.append(int(round(cells)))
    if ex.n[0] < 3 or ex.n[2] < 3 or ex.n[1] < 1:
        raise DescriptionError("the grid needs at least 3 cells along x and z and 1 along y, not %d x %d x %d" %
                               tuple(ex.n))
    if max(ex.n) > 512:
        raise DescriptionError("the grid has %d cells along one axis; at most 512 are possible" % max(ex.n))
    ex.size = size
    ex.shapes, ex.sources = shapes, srcs
    ex.stretch = d.get("stretch", {})
    for axis, pair in ex.stretch.items():
        if axis not in ("x", "y", "z") or not isinstance(pair, list) or len(pair) != 2:
            raise DescriptionError("stretch is {\"x\": [hmin, hmax], ...}")
        need_number(pair[0], "stretch." + axis, positive=True)
        need_number(pair[1], "stretch." + axis, positive=True)
        if pair[1] < pair[0]:
            raise DescriptionError("stretch.%s: hmax below hmin" % axis)

    # Substances and reactions.
    subs = d.get("substances", DEFAULT_SUBSTANCES)
    if not isinstance(subs, list) or not 1 <= len(subs) <= 40:
        raise DescriptionError("substances: a list of 1 to 40 entries")
    ex.substances = []
    for i, s in enumerate(subs):
        name = s.get("name") if isinstance(s, dict) else None
        if not isinstance(name, str) or not name or len(name) > 20 or any(c.isspace() for c in name) \
                or name[0] in "0123456789.-" or "+" in name:
            raise DescriptionError("substance %d: a name of 1 to 20 characters without blanks or '+', not "
                                   "starting with a digit, '.' or '-' expected, not %r" % (i, name))
        if name in [t["name"] for t in ex.substances]:
            raise DescriptionError("substance '%s' is listed twice" % name)
        ex.substances.append({"name": name, "background": s.get("background", 0),
                              "settling": s.get("settling", 0), "save": s.get("save", 1)})
        need_number(ex.substances[-1]["background"], "substance %s background" % name, 0)
        need_number(ex.substances[-1]["settling"], "substance %s settling" % name, 0)
    names = [s["name"] for s in ex.substances]
    ex.reactions = d.get("reactions", DEFAULT_REACTIONS if "substances" not in d or
                         set(["NO", "NO2", "O3"]) <= set(names) else [])
    for i, r in enumerate(ex.reactions):
        eq = r.get("equation", "") if isinstance(r, dict) else ""
        if "->" not in eq:
            raise DescriptionError("reaction %d: an equation such as \"NO+O3->NO2\" expected, not %r" % (i, eq))
        for part in eq.replace("->", "+").split("+"):
            species = part.lstrip("-0123456789.")
            if species and species not in names:
                raise DescriptionError("reaction %d '%s': substance '%s' is not among the substances %s" %
                                       (i, eq, species, " ".join(names)))
        for key in ("EA", "A", "Tn"):
            need_number(r.get(key, 0), "reaction %d %s" % (i, key))
    for s in srcs:
        for name, v in s["values"].items():
            if name not in names:
                raise DescriptionError("%s: substance '%s' is not among the substances %s" %
                                       (s["label"], name, " ".join(names)))
            need_number(v, "%s value of %s" % (s["label"], name), 0)

    ex.tau = need_number(d.get("tau", 0.1), "tau", positive=True)
    ex.fast_tau = need_number(d.get("fast_tau", 0), "fast_tau", 0)
    ex.iterations = d.get("iterations", 600)
    ex.save_every = d.get("save_every", 100)
    for key, v in (("iterations", ex.iterations), ("save_every", ex.save_every)):
        if isinstance(v, bool) or not isinstance(v, int) or v < 1:
            raise DescriptionError("%s must be a whole number of at least 1, not %r" % (key, v))
    start = {"e": 0.001, "k": 0.033, "nu": 0.09}
    start.update(d.get("start", {}))
    ex.start = start
    params = {"Alpha": 0, "ZeroT": 20, "T0": 20, "D": Num("1.5e-5"), "BT": 0.0034, "RO": 1.2}
    params.update(d.get("parameters", {}))
    ex.params = params
    coords = {"Date": "2026-06-21", "GMTHour": 12, "Altitude": 0, "Longitude": 0}
    if ex.lat_lon is not None:
        coords["Altitude"], coords["Longitude"] = round(ex.lat_lon[0], 5), round(ex.lat_lon[1], 5)
    coords.update(d.get("coordinates", {}))
    ex.coords = coords
    ex.use_gear = d.get("use_gear", 1)
    ex.save_all = d.get("save_all_history", 1)
    ex.step_control = d.get("step_control", {})
    return ex


def turn(shapes, degrees, centre):
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    cx, cy = centre

    def rot(ring):
        return [(cx + (x - cx) * c - (y - cy) * s, cy + (x - cx) * s + (y - cy) * c) for x, y in ring]

    for sh in shapes:
        sh["outer"] = rot(sh["outer"])
        sh["holes"] = [rot(h) for h in sh.get("holes", [])]


# --- rasterising -------------------------------------------------------------

def inside(shape, xs, ys):
    """Which cell centres (xs, ys) lie in the polygon (outer ring minus its holes)."""
    import numpy as np
    from matplotlib.path import Path
    pts = np.column_stack([xs.ravel(), ys.ravel()])
    mask = Path(shape["outer"]).contains_points(pts)
    for h in shape.get("holes", []):
        mask &= ~Path(h).contains_points(pts)
    return mask.reshape(xs.shape)


def rasterise(ex):
    """Building height in layers per column, and the source index per ground cell (-1 none)."""
    import numpy as np
    nx, ny, nz = ex.n
    dx, dy, dz = ex.cell
    xs, ys = np.meshgrid((np.arange(nx) + 0.5) * dx, (np.arange(ny) + 0.5) * dy)
    layers = np.zeros((ny, nx), dtype=int)
    for sh in ex.shapes:
        m = inside(sh, xs, ys)
        n = int(round(sh["height"] / dz))
        if n < 1:
            raise DescriptionError("%s: height %g m is less than one %g m layer" % (sh["label"], sh["height"], dz))
        if n > nz - 3:
            raise DescriptionError("%s: height %g m reaches the top of the domain (%d layers of %g m; at least "
                                   "two fluid layers must stay above)" % (sh["label"], sh["height"], nz, dz))
        if not m.any():
            raise DescriptionError("%s lies outside the domain or covers no cell centre" % sh["label"])
        if m[:, 0].any() or m[:, nx - 1].any():
            raise DescriptionError("%s reaches the inflow or outflow boundary (x = 0 or x = %g m)" %
                                   (sh["label"], (nx - 1) * dx))
        layers = np.where(m, np.maximum(layers, n), layers)
    source = -np.ones((ny, nx), dtype=int)
    for i, s in enumerate(ex.sources):
        m = inside(s, xs, ys)
        m[:, 0] = False
        m[:, nx - 1] = False
        m &= layers == 0  # the ground under a building is no source
        if not m.any():
            raise DescriptionError("%s covers no ground cell inside the domain" % s["label"])
        source = np.where(m, i, source)
    ex.layers, ex.source = layers, source
    return layers, source


# --- writing -------------------------------------------------------------------

KINDS = ["fluid", "ground", "street", "building", "inflow", "upper", "outflow", "top"]
CODES = {
    #       fluid ground street building inflow upper outflow top
    "map": "0 1 1 1 1 1 1 1",
    "em":  "C A A A B D 2 2",   # e: fixed start 0.001 in the fluid (C), wall functions (A), inflow (B, D)
    "km":  "0 2 2 2 B C 2 2",
    "num": "0 A A A B C 2 2",
    "pm":  "0 2 2 2 2 2 9 2",
    "tm":  "0 2 * 2 9 9 2 2",   # '*': the source's temperature letter, or '2'
    "vxm": "0 9 9 9 B * 2 2",   # '*': one letter per layer above the profile
    "vym": "0 9 9 9 9 9 2 2",
    "vzm": "0 9 9 9 9 9 2 2",
    "cm":  "0 2 * 2 9 9 2 2",   # '*': the source's letter
}


def profile_vx(z):
    """vx of the model's boundary-layer inflow law at node height z [m]."""
    a = z * 0.1 - 0.00588 + 0.00875
    return 0.1 * math.log(2.221 * a * a + 647.118 * a + 3.453)


def inflow_plan(ex):
    """Per layer z: 'B' (the model's profile) or a fixed vx value, and the vx letters."""
    nz, dz = ex.n[2], ex.cell[2]
    top = nz - 1
    use_profile = ex.speed is None
    profile_top = int(math.floor(ex.profile_top / dz + 1e-9)) if use_profile else 0
    fixed = {}
    for z in range(1, top):
        if z <= profile_top:
            continue
        h = z * dz
        if use_profile:
            fixed[z] = round(profile_vx(h), 4)
        else:
            u = float(ex.speed) * math.log((h + ex.roughness) / ex.roughness) / \
                math.log((ex.ref_height + ex.roughness) / ex.roughness)
            fixed[z] = round(u, 4)
    if len(fixed) > 127 - ord("C"):
        raise DescriptionError("%d inflow layers need a value of their own; at most %d letters exist" %
                               (len(fixed), 127 - ord("C")))
    letters = {z: chr(ord("C") + i) for i, z in enumerate(sorted(fixed))}
    return profile_top, fixed, letters


def kind(ex, x, y, z, profile_top):
    nx, nz = ex.n[0], ex.n[2]
    if z == 0:
        return "street" if ex.source[y, x] >= 0 else "ground"
    if z == nz - 1:
        return "top"
    if x == 0:
        return "inflow" if z <= profile_top else "upper"
    if x == nx - 1:
        return "outflow"
    if z <= ex.layers[y, x]:
        return "building"
    return "fluid"


def write_maps(ex, folder):
    nx, ny, nz = ex.n
    profile_top, fixed, vx_letters = inflow_plan(ex)
    heated = [i for i, s in enumerate(ex.sources) if s["temperature"] is not None]
    t_letter = {i: chr(ord("A") + k) for k, i in enumerate(heated)}
    kinds = [[[kind(ex, x, y, z, profile_top) for x in range(nx)] for y in range(ny)] for z in range(nz)]
    for ext, codes in CODES.items():
        table = dict(zip(KINDS, codes.split()))
        with open(os.path.join(folder, ex.name + "." + ext), "w") as f:
            for z in range(nz - 1, -1, -1):          # top layer first
                for y in range(ny - 1, -1, -1):      # y grows up the page
                    row = []
                    for x in range(nx):
                        k = kinds[z][y][x]
                        c = table[k]
                        if c == "*":
                            if ext == "vxm":
                                c = vx_letters[z]
                            elif ext == "tm":
                                c = t_letter.get(ex.source[y, x], "2")
                            else:
                                c = chr(ord("A") + ex.source[y, x])
                        row.append(c)
                    f.write("".join(row) + "\n")
                f.write("\n")
    e0, k0, nu0 = ex.start["e"], ex.start["k"], ex.start["nu"]
    values = {
        "ev": [e0, e0, e0, e0],          # e: A walls, B inflow, C fluid, D upper inflow
        "kv": [k0, k0, k0],              # k: B inflow, C upper inflow ('A' unused)
        "nuv": [nu0, nu0, nu0],          # nu: A walls, B inflow, C upper inflow
        "vxv": ["0.0", "0.5"] + [fixed[z] for z in sorted(fixed)],  # 'A' unused, 'B' start of the profile cells
    }
    if heated:
        values["tv"] = [ex.sources[i]["temperature"] for i in heated]
    for j, s in enumerate(ex.substances):
        values["c%d" % j] = [src["values"].get(s["name"], s["background"]) for src in ex.sources] \
            or [s["background"]]
    order = ["ev", "kv", "nuv", "tv", "vxv"] + ["c%d" % j for j in range(len(ex.substances))]
    for ext in order:
        if ext not in values:
            continue
        with open(os.path.join(folder, ex.name + "." + ext), "w") as f:
            f.write(" ".join(v if isinstance(v, str) else num_text(v) for v in values[ext]) + "\n")
    return profile_top, fixed


def axis_keys(ex, a):
    axis = "XYZ"[a]
    pair = ex.stretch.get(axis.lower())
    lo, hi = (pair[0], pair[1]) if pair else (ex.cell[a], ex.cell[a])
    return "H%smin=%s\nH%smax=%s\n" % (axis, num_text(lo), axis, num_text(hi))


def write_configuration(ex, folder):
    subs, reacts = ex.substances, ex.reactions
    sc = {"CheckTau": 0, "DecreaseOnly": 1, "Period": 10, "Eps": 0.01, "EpsP": 0.5}
    sc.update(ex.step_control)
    p, c = ex.params, ex.coords
    text = "[Area]\nNX=%d\nNY=%d\nNZ=%d\n" % tuple(ex.n)
    text += "".join(axis_keys(ex, a) for a in range(3))
    text += "TAU=%s\nFastTAU=%s\nSaveAllHistory=%s\n\n" % (num_text(ex.tau), num_text(ex.fast_tau),
                                                          num_text(ex.save_all))
    text += "[Substances]\nNSubst=%d\nNames=%s\nUw=%s\nZeroC=%s\n\n" % (
        len(subs), " ".join(s["name"] for s in subs), " ".join(num_text(s["settling"]) for s in subs),
        " ".join(num_text(s["background"]) for s in subs))
    text += "[Equations]\nNReact=%d\n" % len(reacts)
    for key in ("EA", "A", "Tn"):
        text += "%s=%s\n" % (key, " ".join(num_text(r.get(key, 0)) for r in reacts))
    text += "".join("Reaction=%s\n" % r["equation"] for r in reacts) or "Reaction=\n"
    text += "UseGear=%s\n\n" % num_text(ex.use_gear)
    text += "[Accuracy]\n" + "".join("%s=%s\n" % (k, num_text(sc[k])) for k in
                                     ("CheckTau", "DecreaseOnly", "Period", "Eps", "EpsP")) + "\n"
    text += "[Save]\nSaveDn=%s\n\n" % " ".join(num_text(s["save"]) for s in subs)
    text += "[Parameters]\n" + "".join("%s=%s\n" % (k, num_text(p[k])) for k in
                                       ("Alpha", "ZeroT", "T0", "D", "BT", "RO")) + "\n"
    text += "[Coordinates]\nDate=%s\nGMTHour=%s\nAltitude=%s\nLongitude=%s\nAngle=%s\n\n" % (
        c["Date"], num_text(c["GMTHour"]), num_text(c["Altitude"]), num_text(c["Longitude"]),
        num_text(round(ex.rotation, 3)))
    text += "[Parallel]\nUseSHMEM=0\n"
    with open(os.path.join(folder, ex.name + ".cfg"), "w") as f:
        f.write(text)
    with open(os.path.join(folder, "tolvar.mvs"), "w") as f:
        f.write("%s.cfg\n%d %d\n" % (ex.name, ex.iterations, ex.save_every))


def draw_plan(ex, folder, profile_top):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    nx, ny, _ = ex.n
    dx, dy, dz = ex.cell
    fig, ax = plt.subplots(figsize=(8, max(3.0, 8.0 * ny * dy / (nx * dx) + 1.5)))
    heights = np.ma.masked_equal(ex.layers * dz, 0)
    xe, ye = np.arange(nx + 1) * dx, np.arange(ny + 1) * dy
    mesh = ax.pcolormesh(xe, ye, heights, cmap="Greys", vmin=0, vmax=max(1.0, float(heights.max() or 1)))
    plt.colorbar(mesh, ax=ax, label="building height [m]")
    src = np.ma.masked_less(ex.source, 0)
    if ex.sources:
        ax.pcolormesh(xe, ye, src, cmap="autumn", alpha=0.6)
    ax.axvspan(0, dx, color="tab:blue", alpha=0.3)
    ax.axvspan((nx - 1) * dx, nx * dx, color="tab:green", alpha=0.3)
    ax.annotate("", xy=(0.25 * nx * dx, 0.5 * ny * dy), xytext=(0.05 * nx * dx, 0.5 * ny * dy),
                arrowprops=dict(arrowstyle="->", color="tab:blue", lw=2))
    ax.set_aspect("equal")
    ax.set_xlabel("x [m] (along the wind)")
    ax.set_ylabel("y [m] (periodic)")
    ax.set_title("%s: ground plan, wind from %g deg blows along +x (map turned %g deg)\n"
                 "blue: inflow, green: outflow, orange: sources" % (ex.name, ex.direction, ex.rotation),
                 fontsize=9)
    path = os.path.join(folder, ex.name + "-plan.png")
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)
    return path


def summary(ex, profile_top, fixed, plan):
    nx, ny, nz = ex.n
    lines = ["experiment %s: %d x %d x %d cells of %s x %s x %s m (%g x %g x %g m), %d cells" %
             (ex.name, nx, ny, nz, num_text(ex.cell[0]), num_text(ex.cell[1]), num_text(ex.cell[2]),
              ex.size[0], ex.size[1], ex.size[2], nx * ny * nz)]
    lines.append("wind from %g deg: footprints turned %g deg counter-clockwise so that it blows along +x "
                 "(inflow x = 0, outflow x = %g m, y periodic)" % (ex.direction, ex.rotation, (nx - 1) * ex.cell[0]))
    if ex.speed is None:
        lines.append("inflow: the model's boundary-layer profile ('B') up to %g m, fixed values above "
                     "(vx %s to %s m/s)" % (profile_top * ex.cell[2], min(fixed.values(), default=0),
                                            max(fixed.values(), default=0)))
    else:
        lines.append("inflow: fixed log-law profile, %s m/s at %g m (roughness %g m), vx %s to %s m/s" %
                     (num_text(ex.speed), ex.ref_height, ex.roughness, min(fixed.values()), max(fixed.values())))
    built = int((ex.layers > 0).sum())
    lines.append("buildings: %d shapes, %d of %d ground columns built, highest %g m" %
                 (len(ex.shapes), built, nx * ny, float(ex.layers.max()) * ex.cell[2]))
    for i, s in enumerate(ex.sources):
        cells = int((ex.source == i).sum())
        vals = ", ".join("%s %s" % (k, num_text(v)) for k, v in s["values"].items())
        heat = "" if s["temperature"] is None else ", surface %s degC" % num_text(s["temperature"])
        lines.append("source %d: %d ground cells (%s%s)" % (i, cells, vals or "no substance", heat))
    lines.append("substances: %s; reactions: %s" % (" ".join(s["name"] for s in ex.substances),
                                                    "; ".join(r["equation"] for r in ex.reactions) or "none"))
    lines.append("TAU %s s, %d iterations (%g s of model time), a frame every %d" %
                 (num_text(ex.tau), ex.iterations, float(ex.tau) * ex.iterations, ex.save_every))
    if plan:
        lines.append("ground plan: %s" % plan)
    return "\n".join(lines)


def main(argv):
    ap = argparse.ArgumentParser(description="Write an airbox experiment from a JSON description.")
    ap.add_argument("description")
    ap.add_argument("-o", "--output", help="experiment folder (default: the folder of the description)")
    ap.add_argument("--no-plan", action="store_true", help="do not draw the ground plan")
    args = ap.parse_args(argv)
    base = os.path.dirname(os.path.abspath(args.description))
    folder = args.output or base
    try:
        d = load(args.description)
        ex = build(d, base)
        rasterise(ex)
        if not os.path.isdir(folder):
            os.makedirs(folder)
        profile_top, fixed = write_maps(ex, folder)
        write_configuration(ex, folder)
    except DescriptionError as e:
        sys.stderr.write("make_experiment: error: %s\n" % e)
        return 2
    except OSError as e:
        sys.stderr.write("make_experiment: error: %s: %s\n" % (e.filename, e.strerror))
        return 2
    plan = None if args.no_plan else draw_plan(ex, folder, profile_top)
    print(summary(ex, profile_top, fixed, plan))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
