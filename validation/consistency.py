"""Case 4: consistency checks of the flow model (informative).

Metre cells, TAU 0.1 s, the RNG k-e model with wall functions on the ground
and on the block ('A' in the e and nu maps), periodic along the cross-wind
axis, zero-gradient outflow with the pressure fixed there, a zero-gradient
top. The inflow carries the logarithmic profile of the shipped example by
letters in the velocity map (one per layer, so that the turned case can give
it to vy), with k = 0.033 and e = 0.001; the fluid starts from the same
profile. Each check is a hit rate: the share of compared values whose
relative deviation is at most 0.25 or whose absolute deviation is at most
0.06 m/s, beside the largest absolute deviation.

- Flat ground: nothing in the box; vx of every fluid layer at the last
  fluid column against the inflow profile of that layer.
- Symmetry: a block in the middle of the span, the case symmetric about the
  centre row y = const; every fluid cell's (vx, vy, vz) against the mirrored
  cell's (vx, -vy, vz).
- Turned case: the symmetric case turned by 90 degrees about z (the maps
  rotated, the wind now along +y); every fluid cell's velocity against the
  turned velocity of the first run at the same place.
"""
import math
import os

import numpy as np

from experiment import Experiment, letter
from rows import Row, INFO, failed_run

NX, NY, NZ = 30, 11, 10
BLOCK = (10, 13, 4, 6, 1, 4)      # x0, x1, y0, y1, z0, z1 (inclusive)
ITERATIONS = 400


def profile_vx(z):
    a = z * 0.1 - 0.00588 + 0.00875
    return 0.1 * math.log(2.221 * a * a + 647.118 * a + 3.453)


def build(block):
    """The case along x: an array of codes per map (indexed [z, y, x]) and the value lists."""
    maps = {}
    e = Experiment("wind", NX, NY, NZ, tau=0.1)
    for m in e.maps:
        maps[m] = e.maps[m]
    solid = np.zeros((NZ, NY, NX), bool)
    ground = np.zeros_like(solid)
    ground[0] = True
    top = np.zeros_like(solid)
    top[-1] = True
    inflow = np.zeros_like(solid)
    inflow[1:-1, :, 0] = True
    outflow = np.zeros_like(solid)
    outflow[1:-1, :, -1] = True
    blk = np.zeros_like(solid)
    if block:
        x0, x1, y0, y1, z0, z1 = BLOCK
        blk[z0:z1 + 1, y0:y1 + 1, x0:x1 + 1] = True
    walls = ground | blk
    solid = walls | top | inflow | outflow
    maps["map"][solid] = "1"
    # letters: vx per layer from 'C' up ('A', 'B' are wall-function and inflow cells)
    layer = np.zeros_like(solid, dtype=int)
    layer[:] = np.arange(NZ)[:, None, None]
    wind = (inflow | ~solid) & (layer >= 1) & (layer <= NZ - 2)
    for z in range(1, NZ - 1):
        maps["vxm"][wind & (layer == z)] = letter(1 + z)
    vx_values = [0.0, 0.0] + [round(profile_vx(z), 4) for z in range(1, NZ - 1)]
    for m, (w, i, o, t) in {"vxm": ("9", None, "2", "2"), "vym": ("9", "9", "2", "2"), "vzm": ("9", "9", "2", "2"),
                            "pm": ("2", "2", "9", "2"), "tm": ("2", "2", "2", "2"), "km": ("2", "C", "2", "2"),
                            "em": ("A", "C", "2", "2"), "num": ("A", "C", "2", "2")}.items():
        maps[m][walls] = w
        if i is not None:
            maps[m][inflow] = i
        maps[m][outflow] = o
        maps[m][top] = t
    maps["em"][~solid] = "C"
    values = {"vxv": vx_values, "kv": [0.0, 0.0, 0.033], "ev": [0.001, 0.0, 0.001], "nuv": [0.09, 0.0, 0.092]}
    return maps, values


def turned(maps, values):
    """The same case turned by +90 degrees about z: (x, y) -> (NY-1-y, x); vx' = -vy, vy' = vx."""
    out = {}
    for m, a in maps.items():
        out[m] = np.ascontiguousarray(np.transpose(a, (0, 2, 1))[:, :, ::-1])   # [z, x, y] -> y' = x, x' = NY-1-y
    out["vxm"], out["vym"] = out["vym"], out["vxm"]
    vals = dict(values)
    vals["vyv"] = vals.pop("vxv")
    return out, vals


def experiment(maps, values, nx, ny):
    e = Experiment("wind", nx, ny, NZ, tau=0.1)
    e.maps = maps
    e.values = values
    e.save_fields = ("v",)
    e.params.update(D=1.5e-5, BT=0.0034, RO=1.2)
    return e


def run_case(ctx, name, maps, values, nx, ny):
    e = experiment(maps, values, nx, ny)
    r = e.run(ctx.airbox, ctx.folder(name), ITERATIONS, ITERATIONS // 4, threads=ctx.threads, timeout=900)
    if not r.ok():
        return None, r
    v = r.history("v", 3)[-1]
    return v, r


def hits(got, ref):
    got, ref = np.asarray(got, float).ravel(), np.asarray(ref, float).ravel()
    dev = np.abs(got - ref)
    rel = dev / np.maximum(np.abs(ref), 1e-30)
    ok = (rel <= 0.25) | (dev <= 0.06)
    return ok.mean(), dev.max(), ok.size


def row(case, quantity, got, ref):
    rate, worst, n = hits(got, ref)
    return Row(case, "%s (%d values)" % (quantity, n), "hit rate 1", "%.3f" % rate, "largest %.3g m/s" % worst,
               "rel <= 0.25 or abs <= 0.06 m/s", INFO, 4)


def run(ctx):
    rows = []
    flat = None
    # flat ground
    case = "4 flat ground keeps its inflow profile"
    maps, values = build(block=False)
    v, r = run_case(ctx, "flat", maps, values, NX, NY)
    if v is None:
        rows.append(failed_run(case, "profile", r, 4))
    else:
        inflow = np.array(values["vxv"][2:])
        out = v[0, 1:-1, :, NX - 2]                      # [z, y] at the last fluid column
        rows.append(row(case, "vx at x = %d m against the inflow, every layer and row" % (NX - 2), out,
                        np.repeat(inflow[:, None], NY, axis=1)))
        flat = (out.mean(axis=1), inflow)
    # symmetric block
    case = "4 block symmetric about y = %d" % (NY // 2)
    maps, values = build(block=True)
    fluid = maps["map"] == "0"
    v, r = run_case(ctx, "block", {k: a.copy() for k, a in maps.items()}, values, NX, NY)
    if v is None:
        rows.append(failed_run(case, "symmetry", r, 4))
        return rows
    mirror = v[:, :, ::-1, :] * np.array([1, -1, 1])[:, None, None, None]
    rows.append(row(case, "(vx, vy, vz) against the mirrored cell's (vx, -vy, vz)",
                    v[:, fluid], mirror[:, fluid]))
    # turned by 90 degrees
    case = "4 block case turned by 90 degrees about z"
    tm, tv = turned(maps, values)
    w, r = run_case(ctx, "block_turned", tm, tv, NY, NX)
    if w is None:
        rows.append(failed_run(case, "turned", r, 4))
        return rows
    # back to the first run's frame: cell (x, y) of the first run is (NY-1-y, x) of the turned one
    back = np.transpose(w[:, :, :, ::-1], (0, 1, 3, 2))   # [c, z, y'=x, x'] -> reversed x' -> [c, z, y, x]
    back = np.stack([back[1], -back[0], back[2]])        # vx = vy', vy = -vx'
    rows.append(row(case, "(vx, vy, vz) against the first run's", back[:, fluid], v[:, fluid]))
    if ctx.plots:
        import matplotlib.pyplot as plt
        fig, axes = plt.subplots(1, 3, figsize=(13, 3.8))
        if flat is not None:
            axes[0].plot(flat[1], np.arange(1, NZ - 1), "ks-", label="inflow")
            axes[0].plot(flat[0], np.arange(1, NZ - 1), "o-", mfc="none", label="x = %d m" % (NX - 2))
            axes[0].set_xlabel("vx [m/s]")
            axes[0].set_ylabel("z [m]")
            axes[0].legend(fontsize=7)
            axes[0].set_title("Flat ground")
        for ax, (a, b, title) in zip(axes[1:], ((v[:, fluid], mirror[:, fluid], "Mirror about y"),
                                               (back[:, fluid], v[:, fluid], "Turned 90 degrees"))):
            ax.plot(b.ravel(), a.ravel(), ".", ms=2)
            lim = [min(a.min(), b.min()), max(a.max(), b.max())]
            ax.plot(lim, lim, "k-", lw=0.8)
            ax.set_xlabel("reference [m/s]")
            ax.set_ylabel("compared [m/s]")
            ax.set_title(title)
        fig.tight_layout()
        fig.savefig(os.path.join(ctx.out, "consistency.png"), dpi=90)
        plt.close(fig)
    return rows
