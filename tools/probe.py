#!/usr/bin/python3
"""Time series of fields at one point of an exported airbox experiment.

  probe.py EXPERIMENT X Y Z FIELD... [--index] [-o STEM]

EXPERIMENT is the NetCDF file written by airbox-export, or the experiment
folder holding it (<stem>.nc). X Y Z are metres (the nearest cell centre is
taken) or, with --index, cell indices. FIELD names variables of the file
(t, vx, NO2, ...). Writes STEM.csv (time, iteration, one column per field)
and STEM.png (default STEM: probe_<x>_<y>_<z> beside the NetCDF file) and
prints the chosen cell. A cell that is no fluid cell is refused: its values
are missing. Exit code 0, or 2 with one "probe: error:" line.
Runs with Debian's python3-netcdf4, python3-numpy and python3-matplotlib.
"""
import argparse
import csv
import os
import sys


class ProbeError(Exception):
    pass


def nc_path(experiment):
    if os.path.isfile(experiment):
        return experiment
    if not os.path.isdir(experiment):
        raise ProbeError("'%s' does not exist" % experiment)
    try:
        with open(os.path.join(experiment, "tolvar.mvs")) as f:
            config = f.read().split()[0]
    except (OSError, IndexError):
        raise ProbeError("'%s' holds no pointer file tolvar.mvs naming the configuration" % experiment)
    head, dot, ext = config.rpartition(".")
    path = os.path.join(experiment, (head if dot else config) + ".nc")
    if not os.path.isfile(path):
        raise ProbeError("'%s' does not exist: export the experiment first (airbox-export %s)" % (path, experiment))
    return path


def main(argv):
    ap = argparse.ArgumentParser(description="Time series of fields at one point, as CSV and PNG.")
    ap.add_argument("experiment")
    ap.add_argument("x", type=float)
    ap.add_argument("y", type=float)
    ap.add_argument("z", type=float)
    ap.add_argument("fields", nargs="+")
    ap.add_argument("--index", action="store_true", help="X Y Z are cell indices, not metres")
    ap.add_argument("-o", "--output", help="output stem (STEM.csv, STEM.png)")
    args = ap.parse_args(argv)
    try:
        import netCDF4
        import numpy as np
        path = nc_path(args.experiment)
        try:
            ds = netCDF4.Dataset(path)
        except OSError as e:
            raise ProbeError("cannot open %s: %s" % (path, e))
        index = []
        for axis, value in zip("xyz", (args.x, args.y, args.z)):
            if axis not in ds.variables:
                raise ProbeError("%s has no coordinate '%s'" % (path, axis))
            nodes = np.asarray(ds.variables[axis][:], dtype=float)
            if args.index:
                if value != int(value) or not 0 <= value < len(nodes):
                    raise ProbeError("--index: %s = %g is no cell index 0 to %d" % (axis, value, len(nodes) - 1))
                index.append(int(value))
            else:
                if value < nodes[0] - 0.5 * (nodes[1] - nodes[0] if len(nodes) > 1 else 1) or \
                        value > nodes[-1] + 0.5 * (nodes[-1] - nodes[-2] if len(nodes) > 1 else 1):
                    raise ProbeError("%s = %g m lies outside the domain (%g to %g m)" %
                                     (axis, value, nodes[0], nodes[-1]))
                index.append(int(np.argmin(np.abs(nodes - value))))
        i, j, k = index
        if "mask" in ds.variables and int(ds.variables["mask"][k, j, i]) != 1:
            raise ProbeError("cell (%d, %d, %d) is no fluid cell (mask %d): its values are missing" %
                             (i, j, k, int(ds.variables["mask"][k, j, i])))
        for name in args.fields:
            if name not in ds.variables or ds.variables[name].ndim != 4:
                raise ProbeError("%s has no field '%s'" % (path, name))
        tname = "time" if "time" in ds.variables else "model_time" if "model_time" in ds.variables else None
        times = np.ma.filled(np.asarray(ds.variables[tname][:], dtype=float), np.nan) if tname else None
        iterations = np.asarray(ds.variables["iteration"][:], dtype=int)
        series = {n: np.ma.filled(ds.variables[n][:, k, j, i].astype(float), np.nan) for n in args.fields}
        units = {n: getattr(ds.variables[n], "units", "") for n in args.fields}
        where = (float(ds.variables["x"][i]), float(ds.variables["y"][j]), float(ds.variables["z"][k]))
    except ProbeError as e:
        sys.stderr.write("probe: error: %s\n" % e)
        return 2
    stem = args.output or os.path.join(os.path.dirname(path) or ".", "probe_%d_%d_%d" % (i, j, k))
    with open(stem + ".csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["time", "iteration"] + ["%s [%s]" % (n, units[n]) if units[n] else n for n in args.fields])
        for r in range(len(iterations)):
            w.writerow([repr(float(times[r])) if times is not None else "", int(iterations[r])] +
                       [repr(float(series[n][r])) for n in args.fields])
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(len(args.fields), 1, figsize=(8, 2.5 * len(args.fields)), sharex=True, squeeze=False)
    xaxis = times if times is not None and np.isfinite(times).all() else iterations
    for ax, n in zip(axes[:, 0], args.fields):
        ax.plot(xaxis, series[n], ".-")
        ax.set_ylabel("%s [%s]" % (n, units[n]) if units[n] else n)
    axes[0, 0].set_title("cell (%d, %d, %d) at x = %g m, y = %g m, z = %g m" % ((i, j, k) + where))
    axes[-1, 0].set_xlabel("model time [s]" if xaxis is times else "iteration")
    fig.tight_layout()
    fig.savefig(stem + ".png", dpi=90)
    plt.close(fig)
    print("%s.csv, %s.png: cell (%d, %d, %d) at (%g, %g, %g) m, %d frames" %
          ((stem, stem, i, j, k) + where + (len(iterations),)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
