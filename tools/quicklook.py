#!/usr/bin/python3
"""Quick look at an airbox-export NetCDF file: one horizontal or vertical
slice of any variable at any frame, optionally with velocity arrows, as PNG.

  quicklook.py FILE.nc VARIABLE [--frame F] (--z K | --y J | --x I)
               [--arrows] [--every N] [-o OUT.png]

--frame counts records of the file from 0 (negative counts from the end;
default: the last). --z K cuts the horizontal layer z index K; --y J and
--x I cut vertical planes. --arrows draws the velocity in the plane of the
slice (vx, vy for a layer; vx, vz or vy, vz for a vertical plane), every
N-th cell (--every, default 1). Missing cells (solid and special cells) are
left blank. Runs with Debian's python3-netcdf4 and python3-matplotlib.
"""
import argparse
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import netCDF4  # noqa: E402
import numpy as np  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description="Draw a slice of an airbox-export NetCDF variable to PNG.")
    p.add_argument("file")
    p.add_argument("variable")
    p.add_argument("--frame", type=int, default=-1, help="record index (default: the last)")
    cut = p.add_mutually_exclusive_group(required=True)
    cut.add_argument("--z", type=int, help="horizontal layer at this z index")
    cut.add_argument("--y", type=int, help="vertical x-z plane at this y index")
    cut.add_argument("--x", type=int, help="vertical y-z plane at this x index")
    p.add_argument("--arrows", action="store_true", help="velocity arrows in the slice plane")
    p.add_argument("--every", type=int, default=1, help="draw an arrow in every N-th cell")
    p.add_argument("-o", "--output", help="PNG file (default: VARIABLE_frame<F>_<cut>.png)")
    return p.parse_args(argv)


def cell_edges(centres):
    """Edges between the node positions; the outer edges half a step out."""
    c = np.asarray(centres, dtype=float)
    if c.size == 1:
        return np.array([c[0] - 0.5, c[0] + 0.5])
    mid = 0.5 * (c[1:] + c[:-1])
    return np.concatenate(([c[0] - (mid[0] - c[0])], mid, [c[-1] + (c[-1] - mid[-1])]))


def slice_of(var, frame, args):
    """The 2-D slice (rows = vertical axis of the picture) and its axis names."""
    data = var[frame] if "time" in var.dimensions else var[:]
    if args.z is not None:
        return data[args.z, :, :], "x", "y", "z = index %d" % args.z
    if args.y is not None:
        return data[:, args.y, :], "x", "z", "y = index %d" % args.y
    return data[:, :, args.x], "y", "z", "x = index %d" % args.x


def fail(message):
    sys.stderr.write("quicklook: %s\n" % message)
    sys.exit(2)


def main(argv):
    args = parse_args(argv)
    try:
        ds = netCDF4.Dataset(args.file)
    except OSError as e:
        fail("cannot open %s: %s" % (args.file, e))
    if args.variable not in ds.variables:
        fail("%s has no variable '%s'; it has: %s" % (args.file, args.variable, ", ".join(ds.variables)))
    var = ds.variables[args.variable]
    if var.ndim < 3:
        fail("'%s' is not a field on the grid" % args.variable)
    records = len(ds.dimensions["time"])
    frame = args.frame if args.frame >= 0 else records + args.frame
    if "time" in var.dimensions and not 0 <= frame < records:
        fail("frame %d outside 0 to %d" % (args.frame, records - 1))
    sizes = {"x": len(ds.dimensions["x"]), "y": len(ds.dimensions["y"]), "z": len(ds.dimensions["z"])}
    for axis in ("x", "y", "z"):
        index = getattr(args, axis)
        if index is not None and not 0 <= index < sizes[axis]:
            fail("--%s %d outside 0 to %d" % (axis, index, sizes[axis] - 1))

    values, across, up, where = slice_of(var, frame, args)
    xs, ys = ds.variables[across][:], ds.variables[up][:]
    fig, ax = plt.subplots(figsize=(9, max(3.0, 9 * (ys[-1] - ys[0] + 1) / (xs[-1] - xs[0] + 1))))
    mesh = ax.pcolormesh(cell_edges(xs), cell_edges(ys), np.ma.masked_invalid(values), shading="flat")
    units = getattr(var, "units", "")
    fig.colorbar(mesh, ax=ax, label="%s [%s]" % (args.variable, units) if units else args.variable)

    if args.arrows:
        names = {"x": "vx", "y": "vy", "z": "vz"}
        if names[across] not in ds.variables or names[up] not in ds.variables:
            fail("--arrows needs %s and %s in the file" % (names[across], names[up]))
        u = slice_of(ds.variables[names[across]], frame, args)[0]
        w = slice_of(ds.variables[names[up]], frame, args)[0]
        n = max(1, args.every)
        gx, gy = np.meshgrid(xs, ys)
        ax.quiver(gx[::n, ::n], gy[::n, ::n], u[::n, ::n], w[::n, ::n], angles="xy", pivot="middle")

    label = args.variable
    if getattr(var, "long_name", args.variable) != args.variable:
        label += " (%s)" % var.long_name
    stamp = ""
    if "iteration" in ds.variables and "time" in var.dimensions:
        stamp = ", iteration %d" % int(ds.variables["iteration"][frame])
    ax.set_title("%s, %s%s" % (label, where, stamp))
    ax.set_xlabel("%s [m]" % across)
    ax.set_ylabel("%s [m]" % up)
    ax.set_aspect("equal")
    out = args.output or "%s_frame%d_%s%d.png" % (args.variable, frame, "z" if args.z is not None else
                                                   "y" if args.y is not None else "x",
                                                   next(v for v in (args.z, args.y, args.x) if v is not None))
    fig.savefig(out, dpi=110, bbox_inches="tight")
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
