#!/usr/bin/python3
"""Quick look at an airbox-export NetCDF file: one horizontal or vertical
slice of any variable at any frame, optionally with velocity arrows, as PNG.

  quicklook.py FILE.nc VARIABLE [--frame F] (--z K | --y J | --x I)
               [--arrows] [--every N] [--vmin A] [--vmax B] [--log]
               [--boundary] [-o OUT.png]

--frame counts records of the file from 0 (negative counts from the end;
default: the last). --z K cuts the horizontal layer z index K; --y J and
--x I cut vertical planes. --arrows draws the velocity in the plane of the
slice (vx, vy for a layer; vx, vz or vy, vz for a vertical plane), every
N-th cell (--every, default 1). Every non-fluid cell (the file's mask) is
drawn grey, so buildings appear with their true size; --boundary shows the
values of the boundary cells instead. --vmin/--vmax fix the colour range,
--log draws it on a logarithmic scale. The title names the quantity in
English with its unit, the slice, the iteration and the model time. Runs with
Debian's python3-netcdf4 and python3-matplotlib.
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
    p.add_argument("--vmin", type=float, help="lower end of the colour range")
    p.add_argument("--vmax", type=float, help="upper end of the colour range")
    p.add_argument("--log", action="store_true", help="logarithmic colour scale")
    p.add_argument("--boundary", action="store_true", help="show the boundary cells' values (default: grey)")
    p.add_argument("-o", "--output", help="PNG file (default: VARIABLE_frame<F>_<cut>.png)")
    args = p.parse_args(argv)
    if args.vmin is not None and args.vmax is not None and args.vmin >= args.vmax:
        fail("--vmin %g must lie below --vmax %g" % (args.vmin, args.vmax))
    if args.log and args.vmin is not None and args.vmin <= 0:
        fail("--log needs a --vmin above 0, not %g" % args.vmin)
    if args.every < 1:
        fail("--every must be at least 1, not %d" % args.every)
    return args


def cell_edges(centres):
    """Edges between the node positions; the outer edges half a step out."""
    c = np.asarray(centres, dtype=float)
    if c.size == 1:
        return np.array([c[0] - 0.5, c[0] + 0.5])
    mid = 0.5 * (c[1:] + c[:-1])
    return np.concatenate(([c[0] - (mid[0] - c[0])], mid, [c[-1] + (c[-1] - mid[-1])]))


def bounds_edges(ds, axis, centres):
    """Cell edges from the axis's bounds variable (stretched grids), else halfway between nodes."""
    name = getattr(ds.variables[axis], "bounds", None) if axis in ds.variables else None
    if name and name in ds.variables:
        b = np.asarray(ds.variables[name][:], dtype=float)
        return np.concatenate((b[:, 0], [b[-1, 1]]))
    return cell_edges(centres)


def slice_of(var, frame, args):
    """The 2-D slice (rows = vertical axis of the picture) and its axis names."""
    data = var[frame] if "time" in var.dimensions else var[:]
    if args.z is not None:
        return data[args.z, :, :], "x", "y", "horizontal layer z index %d" % args.z
    if args.y is not None:
        return data[:, args.y, :], "x", "z", "vertical x-z plane at y index %d" % args.y
    return data[:, :, args.x], "y", "z", "vertical y-z plane at x index %d" % args.x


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
    values = np.ma.masked_invalid(np.ma.filled(values.astype(float), np.nan))
    if "mask" in ds.variables and not args.boundary:
        kind = slice_of(ds.variables["mask"], frame, args)[0]
        values = np.ma.masked_where(np.asarray(kind) != 1, values)  # 1: fluid
    if args.log:
        values = np.ma.masked_less_equal(values, 0)
    xs, ys = ds.variables[across][:], ds.variables[up][:]
    xe, ye = bounds_edges(ds, across, xs), bounds_edges(ds, up, ys)
    fig, ax = plt.subplots(figsize=(9, max(3.0, 9 * (ye[-1] - ye[0]) / (xe[-1] - xe[0]))))
    ax.set_facecolor("0.6")  # non-fluid cells: grey
    norm = None
    if args.log:
        from matplotlib.colors import LogNorm
        if values.count() == 0:
            fail("--log: '%s' has no positive value in this slice" % args.variable)
        norm = LogNorm(vmin=args.vmin, vmax=args.vmax)
        mesh = ax.pcolormesh(xe, ye, values, shading="flat", norm=norm)
    else:
        mesh = ax.pcolormesh(xe, ye, values, shading="flat", vmin=args.vmin, vmax=args.vmax)
    units = getattr(var, "units", "")
    long_name = getattr(var, "long_name", args.variable)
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

    label = long_name if long_name != args.variable else args.variable
    if units:
        label += " [%s]" % units
    stamp = ""
    if "iteration" in ds.variables and "time" in var.dimensions:
        stamp = ", iteration %d" % int(ds.variables["iteration"][frame])
        for tname in ("time", "model_time"):
            if tname in ds.variables:
                t = ds.variables[tname][frame]
                if not np.ma.is_masked(t):
                    stamp += ", t = %g s" % float(t)
                break
    ax.set_title("%s (%s)\n%s%s" % (label, args.variable, where, stamp))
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
