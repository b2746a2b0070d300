#!/usr/bin/python3
"""Plots the monitor of an airbox experiment: is it steady, is it sane.

  monitor.py EXPERIMENT [-o OUT.png] [--fields t,vx,...]

EXPERIMENT is the experiment folder (its tolvar.mvs names the configuration),
the configuration file, or the monitor file (<stem>.mon) itself. The picture
has four panels over model time: the largest and mean |div v| with the
pressure iterations of the last step, the range (min, mean, max) of every
field, the range of every substance, and the total amount of every substance
(log scale). Non-finite values are reported on standard error
and the exit code is then 1. Exit code 2: the monitor is missing or unreadable.
Runs with Debian's python3-matplotlib and python3-numpy.
"""
import argparse
import csv
import math
import os
import sys

FIELDS = ["e", "k", "nu", "p", "t", "vx", "vy", "vz"]
FIELD_UNITS = {"e": "m2 s-3", "k": "m2 s-2", "nu": "m2 s-1", "p": "Pa", "t": "degC",
               "vx": "m/s", "vy": "m/s", "vz": "m/s"}


class MonitorError(Exception):
    pass


def monitor_path(experiment):
    """The monitor file of a folder, a configuration or the monitor itself."""
    if os.path.isdir(experiment):
        pointer = os.path.join(experiment, "tolvar.mvs")
        try:
            with open(pointer) as f:
                words = f.read().split()
        except OSError:
            raise MonitorError("'%s' holds no pointer file tolvar.mvs naming the configuration" % experiment)
        if not words:
            raise MonitorError("'%s' names no configuration" % pointer)
        config = os.path.join(experiment, words[0])
    else:
        config = experiment
    if config.endswith(".mon"):
        return config
    stem, dot, ext = config.rpartition(".")
    if not dot or "/" in ext:
        return config + ".mon"
    return stem + ".mon"


def read_monitor(path):
    """Columns of the monitor as lists of floats (None for empty cells)."""
    try:
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
    except OSError as e:
        raise MonitorError("monitor '%s' cannot be read: %s (the simulator writes it during a run)" %
                           (path, e.strerror))
    if not rows or "iteration" not in rows[0] or "time" not in rows[0]:
        raise MonitorError("'%s' is no monitor file: its first line names no iteration and time columns" % path)
    header = rows[0]
    cols = {name: [] for name in header}
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != len(header):
            raise MonitorError("'%s' line %d: %d values, %d expected" % (path, number, len(row), len(header)))
        for name, text in zip(header, row):
            try:
                cols[name].append(float(text) if text != "" else None)
            except ValueError:
                raise MonitorError("'%s' line %d: '%s' is no number (column %s)" % (path, number, text, name))
    if not rows[1:]:
        raise MonitorError("monitor '%s' holds no line yet" % path)
    return header, cols


def substances_of(header):
    return [c[:-len("_total")] for c in header if c.endswith("_total")]


def non_finite(header, cols):
    """(column, time) of every value that is not finite."""
    bad = []
    for name in header:
        for t, v in zip(cols["time"], cols[name]):
            if v is not None and not math.isfinite(v):
                bad.append((name, t))
    return bad


def plot(header, cols, out, fields):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    def arr(name):
        return np.array([np.nan if v is None else v for v in cols[name]], dtype=float)

    t = arr("time")
    subs = substances_of(header)
    fig, axes = plt.subplots(4, 1, figsize=(9, 12), sharex=True)
    ax = axes[0]
    ax.semilogy(t, np.maximum(arr("div_max"), 1e-30), "r.-", label="largest |div v|")
    ax.semilogy(t, np.maximum(arr("div_mean"), 1e-30), "b.-", label="mean |div v|")
    ax.set_ylabel("|div v| [1/s]")
    ax.set_title("divergence of the velocity (the pressure equation leaves some: see docs/experiment.md)")
    if "p_iterations" in cols:
        ax2 = ax.twinx()
        ax2.plot(t, arr("p_iterations"), "k:", label="pressure iterations")
        ax2.set_ylabel("pressure iterations of the last step")
        ax2.legend(loc="lower right", fontsize=8)
    ax.legend(loc="upper right", fontsize=8)

    ax = axes[1]
    for name in fields:
        if name + "_min" not in cols or all(v is None for v in cols[name + "_min"]):
            continue
        mean = arr(name + "_mean")
        line, = ax.plot(t, mean, ".-", label="%s [%s]" % (name, FIELD_UNITS.get(name, "")))
        ax.fill_between(t, arr(name + "_min"), arr(name + "_max"), color=line.get_color(), alpha=0.15)
    ax.set_ylabel("field value (mean, band min..max)")
    ax.set_title("fields over the fluid cells")
    ax.legend(fontsize=8, ncol=4)

    ax = axes[2]
    for name in subs:
        mean = arr(name + "_mean")
        line, = ax.plot(t, mean, ".-", label=name)
        ax.fill_between(t, arr(name + "_min"), arr(name + "_max"), color=line.get_color(), alpha=0.15)
    ax.set_ylabel("concentration (mean, band min..max)")
    ax.set_title("substances over the fluid cells")
    if subs:
        ax.legend(fontsize=8, ncol=4)

    ax = axes[3]
    for name in subs:
        total = arr(name + "_total")
        ax.plot(t, np.where(total > 0, total, np.nan), ".-", label=name)
    if subs:
        ax.set_yscale("log")
    ax.set_ylabel("total amount [unit x m3]")
    ax.set_title("substance totals (sum of value x cell volume)")
    ax.set_xlabel("model time [s]")
    if subs:
        ax.legend(fontsize=8, ncol=2)
    fig.tight_layout()
    fig.savefig(out, dpi=90)
    plt.close(fig)


def main(argv):
    ap = argparse.ArgumentParser(description="Plot the monitor of an airbox experiment to PNG.")
    ap.add_argument("experiment", help="experiment folder, configuration file or .mon file")
    ap.add_argument("-o", "--output", help="PNG file (default: <stem>-monitor.png beside the monitor)")
    ap.add_argument("--fields", default="t,vx,vy,vz,k,nu", help="comma-separated fields for the range panel")
    args = ap.parse_args(argv)
    fields = [f for f in args.fields.split(",") if f]
    for f in fields:
        if f not in FIELDS:
            sys.stderr.write("monitor: error: --fields: '%s' is no field (fields: %s)\n" % (f, ", ".join(FIELDS)))
            return 2
    try:
        path = monitor_path(args.experiment)
        header, cols = read_monitor(path)
    except MonitorError as e:
        sys.stderr.write("monitor: error: %s\n" % e)
        return 2
    out = args.output or path[:-len(".mon")] + "-monitor.png"
    plot(header, cols, out, fields)
    last = len(cols["time"]) - 1
    print("%s: %d lines, iteration %d, model time %g s; largest |div v| %s, mean %s" %
          (out, last + 1, cols["iteration"][last], cols["time"][last], cols["div_max"][last], cols["div_mean"][last]))
    for name in substances_of(header):
        first, now = cols[name + "_total"][0], cols[name + "_total"][last]
        if first and now is not None and math.isfinite(now) and abs(first) > 1e-9 * abs(now):
            print("  %s total: %.6g (%+.2f%% since the first line)" % (name, now, 100.0 * (now / first - 1.0)))
    bad = non_finite(header, cols)
    if bad:
        names = sorted(set(n for n, _ in bad))
        sys.stderr.write("monitor: warning: non-finite values from model time %g s in %s\n" %
                         (min(t for _, t in bad), ", ".join(names)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
