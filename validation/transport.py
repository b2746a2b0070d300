"""Case 2: transport of a substance against exact solutions.

The flow fields are held (a schedule entry before the first iteration), so
the substance moves only by its diffusivity `D`, the held wind and its own
settling velocity. Each line sweep is a backward-Euler step with the
three-point diffusion stencil and first-order upwind advection.

- Diffusion: a cosine mode in a periodic box (fluid everywhere, no boundary
  cell) decays as exp(-D k^2 t). On the uniform grid the discrete mode is an
  exact eigenvector of the scheme, decaying by 1/(1 + 4 r sin^2(k h / 2)) per
  step (r = D TAU / h^2): airbox must match that to float rounding (1e-5).
  Against exp(-D k^2 t) the error of the scheme falls as h^2 when TAU
  shrinks as h^2 (fixed r); the observed order must lie within 1.8 to 2.2.
  The stretched grid (steps varying smoothly by a factor 3) has no
  closed-form discrete solution; its order must lie in the same band.
- Closed box: walls all around with zero-gradient substance cells and a
  stretched grid; diffusion keeps the sum of c times the control volumes
  (h[i-1] + h[i]) / 2 per axis to float rounding (1e-5 relative).
- Settling in still air: implicit upwind moves the centre of mass of a layer
  down by exactly Uw per second and widens it by Uw h (1 + c) per second in
  variance (c = Uw TAU / h, the geometric kernel of one step): 1e-3.
- Step in a uniform wind: the same kernel gives the front's centre speed u
  and a numerical diffusivity u h (1 + c) / 2 (D = 0): 1e-3 for both, and
  order 1.0 +- 0.05 of that diffusion under refinement at fixed c.
"""
import math
import os

import numpy as np

from experiment import Experiment, control_widths, letter, nodes
from rows import Row, PASS, FAIL, absolute, failed_run, relative

DISCRETE_TOL = 1e-5
MOMENT_TOL = 1e-3
CONSERVE_TOL = 1e-5


def periodic_x(name, steps, tau):
    """A box periodic in every direction, fluid everywhere; 3 cells along y and z."""
    e = Experiment(name, len(steps), 3, 3, hx=steps, tau=tau)
    e.freeze_flow = True
    e.save_fields = ()
    e.add_substance("S")
    return e


def set_substance_by_x(e, values):
    """Start values per x column through letters (equal values share a letter)."""
    uniq = []
    codes = []
    for v in values:
        v = float(np.float32(v))
        if v not in uniq:
            uniq.append(v)
        codes.append(letter(uniq.index(v)))
    if len(uniq) > 63:
        raise ValueError("more than 63 distinct start values")
    for x, c in enumerate(codes):
        e.maps["cm"][:, :, x] = c
    e.values["c0"] = uniq


# ---------------------------------------------------------------- diffusion
L, DIFF, T_END = 1.0, 1e-3, 10.0


def stretched(n):
    i = np.arange(n)
    h = 1.0 + 0.5 * np.cos(2 * math.pi * (i + 0.5) / n)
    return h * (L / h.sum())


def diffusion_run(ctx, n, kind):
    steps = np.full(n, L / n) if kind == "uniform" else stretched(n)
    nsteps = 10 * (n // 16) ** 2            # TAU proportional to h^2
    tau = T_END / nsteps
    e = periodic_x("diffusion", steps, tau)
    e.params["D"] = DIFF
    x = nodes(steps)
    k = 2 * math.pi / L
    set_substance_by_x(e, 1.0 + 0.5 * np.cos(k * x))
    r = e.run(ctx.airbox, ctx.folder("diffusion_%s_%d" % (kind, n)), nsteps, nsteps // 10, threads=ctx.threads)
    if not r.ok():
        return None, r
    c = r.substance(0)[:, 1, 1, :]             # [frame, x]; y and z are uniform
    w = control_widths(steps)
    mode = np.cos(k * x)
    c0 = np.array(e.values["c0"])[[ord(ch) - 65 for ch in e.maps["cm"][1, 1, :]]]
    amp0 = np.sum(w * c0 * mode) / np.sum(w * mode * mode)
    amp = np.sum(w * c * mode, axis=1) / np.sum(w * mode * mode) / amp0
    times = tau * (nsteps // 10) * np.arange(1, 11)
    spread = np.max(np.abs(r.substance(0)[-1] - r.substance(0)[-1][1:2, 1:2, :]))
    h = L / n
    g = 1.0 / (1.0 + 4 * DIFF * tau / h ** 2 * math.sin(k * h / 2) ** 2)
    return dict(n=n, tau=tau, times=times, amp=amp, discrete=g ** (nsteps // 10 * np.arange(1, 11)),
                exact=np.exp(-DIFF * k * k * times), spread=spread), r


def order(e1, e2):
    return math.log(abs(e1) / abs(e2), 2) if e1 and e2 else float("nan")


def diffusion_rows(ctx):
    rows, curves = [], []
    sizes = {"uniform": (16, 32) if ctx.quick else (16, 32, 64), "stretched": (16, 32) if ctx.quick else (16, 32, 64)}
    for kind, ns in sizes.items():
        case = "2 diffusion of a cosine mode, %s grid" % kind
        errs = []
        for n in ns:
            got, r = diffusion_run(ctx, n, kind)
            if got is None:
                rows.append(failed_run(case, "NX = %d" % n, r, 2))
                errs.append(None)
                continue
            curves.append((kind, got))
            a, ex = got["amp"][-1], got["exact"][-1]
            if kind == "uniform":
                rows.append(relative(case, "amplitude at t = %g s, NX = %d, vs the scheme's own decay" % (T_END, n),
                                     got["discrete"][-1], a, DISCRETE_TOL, 2))
            dev = (a - ex) / ex
            errs.append(dev)
            rows.append(Row(case, "amplitude at t = %g s, NX = %d, vs exp(-D k^2 t)" % (T_END, n), "%.7g" % ex,
                            "%.7g" % a, "%.2e rel" % abs(dev), "judged by the order", "info", 2))
            rows.append(absolute(case, "largest deviation across y and z, NX = %d" % n, 0.0, got["spread"],
                                 1e-6, 2, tol_text="1e-6 (float rounding)"))
        for (n1, e1), (n2, e2) in zip(zip(ns, errs), list(zip(ns, errs))[1:]):
            if e1 is None or e2 is None:
                continue
            p = order(e1, e2)
            ok = 1.8 <= p <= 2.2
            rows.append(Row(case, "order of convergence NX %d -> %d (TAU ~ h^2)" % (n1, n2), "2", "%.3f" % p,
                            "%.3f" % abs(p - 2), "1.8 to 2.2", PASS if ok else FAIL, 2))
    if ctx.plots and curves:
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(6, 4))
        t = np.linspace(0, T_END, 100)
        ax.plot(t, np.exp(-DIFF * (2 * math.pi / L) ** 2 * t), "k-", label="exp(-D k^2 t)")
        for kind, got in curves:
            ax.plot(got["times"], got["amp"], "o" if kind == "uniform" else "x", mfc="none",
                    label="%s NX=%d" % (kind, got["n"]))
        ax.set_xlabel("t [s]")
        ax.set_ylabel("amplitude / start amplitude")
        ax.legend(fontsize=7)
        ax.set_title("Diffusion of a cosine mode (D = %g m2/s)" % DIFF)
        fig.tight_layout()
        fig.savefig(os.path.join(ctx.out, "diffusion.png"), dpi=90)
        plt.close(fig)
    return rows


# ---------------------------------------------------------------- closed box
def closed_box_rows(ctx):
    case = "2 closed box, diffusion, stretched grid"
    nx, ny, nz = 12, 8, 10
    hx = np.concatenate(([0.2], np.linspace(0.2, 0.6, 5), np.linspace(0.6, 0.2, 5), [0.2]))
    hy = np.array([0.3, 0.3, 0.4, 0.5, 0.5, 0.4, 0.3, 0.3])
    hz = np.array([0.1, 0.1, 0.15, 0.2, 0.3, 0.4, 0.3, 0.2, 0.15, 0.1])
    e = Experiment("box", nx, ny, nz, hx=hx, hy=hy, hz=hz, tau=0.5)
    e.freeze_flow = True
    e.save_fields = ()
    e.params["D"] = 0.01
    e.add_substance("S")
    wall = np.zeros((nz, ny, nx), bool)
    wall[0] = wall[-1] = True
    wall[:, 0] = wall[:, -1] = True
    wall[:, :, 0] = wall[:, :, -1] = True
    e.maps["map"][wall] = "1"
    for m in e.maps:
        if m != "map":
            e.maps[m][wall] = "2"
    # a blob of 1 in a corner, two levels of it elsewhere
    e.maps["cm"][2:5, 2:4, 2:5] = "A"
    e.maps["cm"][6:8, 5:7, 7:10] = "B"
    e.values["c0"] = [1.0, 0.5]
    steps = 40
    r = e.run(ctx.airbox, ctx.folder("closed_box"), steps, 4, threads=ctx.threads)
    if not r.ok():
        return [failed_run(case, "total", r, 2)]
    c = r.substance(0)
    vol = (control_widths(hz)[:, None, None] * control_widths(hy)[None, :, None] * control_widths(hx)[None, None, :])
    fluid = ~wall
    c0 = np.zeros((nz, ny, nx))
    c0[2:5, 2:4, 2:5] = 1.0
    c0[6:8, 5:7, 7:10] = 0.5
    total0 = np.sum((c0 * vol)[fluid])
    totals = np.array([np.sum((f * vol)[fluid]) for f in c])
    worst = np.max(np.abs(totals - total0)) / total0
    rows = [relative(case, "total amount after %d steps (largest change over the frames %.2e)" % (steps, worst),
                     total0, totals[-1], CONSERVE_TOL, 2)]
    rows.append(absolute(case, "largest relative change of the total over all frames", 0.0, worst, CONSERVE_TOL, 2))
    spread = (c[-1][fluid].max() - c[-1][fluid].min()) / c0[fluid].max()
    rows.append(Row(case, "max - min of c at the end (mixing)", "-", "%.4g" % spread, "-", "-", "info", 2))
    return rows


# ---------------------------------------------------------------- settling
def moments(profile, coord):
    m0 = np.sum(profile)
    mean = np.sum(profile * coord) / m0
    var = np.sum(profile * (coord - mean) ** 2) / m0
    return m0, mean, var


def settling_rows(ctx):
    case = "2 settling in still air"
    nz, h, uw, tau, steps = 90, 0.1, 0.01, 2.0, 100
    e = Experiment("settle", 3, 3, nz, hz=h, tau=tau)
    e.freeze_flow = True
    e.save_fields = ()
    e.add_substance("PM", uw=uw)
    e.maps["map"][0] = e.maps["map"][-1] = "1"
    for m in e.maps:
        if m != "map":
            e.maps[m][0] = e.maps[m][-1] = "2"
    z = nodes(np.full(nz, h))
    prof = np.exp(-0.5 * ((np.arange(nz) - 65) / 2.0) ** 2)
    prof[prof < 1e-3] = 0.0
    vals = []
    for k in range(1, nz - 1):
        if prof[k] > 0:
            v = round(float(prof[k]), 6)
            if v not in vals:
                vals.append(v)
            e.maps["cm"][k] = letter(vals.index(v))
    e.values["c0"] = vals
    r = e.run(ctx.airbox, ctx.folder("settling"), steps, steps // 4, threads=ctx.threads)
    if not r.ok():
        return [failed_run(case, "settling", r, 2)]
    start = np.zeros(nz)
    for k in range(1, nz - 1):
        ch = e.maps["cm"][k, 0, 0]
        if ch != "0":
            start[k] = vals[ord(ch) - 65]
    end = r.substance(0)[-1, :, 1, 1]
    end_in = end.copy()
    end_in[0] = end_in[-1] = 0
    _, m_a, v_a = moments(start, z)
    m0e, m_b, v_b = moments(end_in, z)
    t = tau * steps
    c = uw * tau / h
    rows = [relative(case, "centre of mass speed [m/s] (Uw = %g, TAU = %g s, h = %g m)" % (uw, tau, h),
                     uw, (m_a - m_b) / t, MOMENT_TOL, 2)]
    rows.append(relative(case, "variance growth [m2/s] vs Uw h (1 + c)", uw * h * (1 + c), (v_b - v_a) / t,
                         MOMENT_TOL, 2))
    if ctx.plots:
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(4, 4))
        ax.plot(start, z, "k-", label="start")
        ax.plot(end, z, "o-", mfc="none", label="after %g s" % t)
        ax.axhline(z[65] - uw * t, color="grey", ls=":", label="start centre - Uw t")
        ax.set_xlabel("c")
        ax.set_ylabel("z [m]")
        ax.legend(fontsize=7)
        ax.set_title("Settling at Uw = %g m/s" % uw)
        fig.tight_layout()
        fig.savefig(os.path.join(ctx.out, "settling.png"), dpi=90)
        plt.close(fig)
    return rows


# ---------------------------------------------------------------- step in a wind
def step_run(ctx, n, h, u, tau, steps):
    e = periodic_x("step", np.full(n, h), tau)
    e.maps["vxm"][:] = "C"                   # 'A' and 'B' are wall-function and inflow cells in vx
    e.values["vxv"] = [0.0, 0.0, u]
    vals = np.where((np.arange(n) >= n // 4) & (np.arange(n) < 3 * n // 4), 1.0, 0.0)
    set_substance_by_x(e, vals)
    r = e.run(ctx.airbox, ctx.folder("step_%d" % n), steps, steps, threads=ctx.threads)
    if not r.ok():
        return None, r
    c = r.substance(0)[-1, 1, 1, :]
    return (vals, c), r


def front(c, start, n):
    """Moments (in cells) of the falling edge nearest to 'start' (cells), periodic."""
    d = c - np.roll(c, -1)                   # d[i] = c[i] - c[i+1]: positive at a falling edge
    idx = np.arange(int(start) - n // 4, int(start) + n // 4)
    w = d[idx % n]
    pos = idx + 0.5
    m0 = w.sum()
    mean = np.sum(w * pos) / m0
    return mean, np.sum(w * (pos - mean) ** 2) / m0


def step_rows(ctx):
    case = "2 step carried by a uniform wind (upwind)"
    u, cfl = 0.5, 0.5
    rows, dnum = [], []
    plot = None
    for n, h in ((128, 0.1), (256, 0.05)):
        if ctx.quick and n > 128:
            continue
        tau = cfl * h / u
        steps = int(round(2.0 / tau * 2))     # 4 s of transport
        got, r = step_run(ctx, n, h, u, tau, steps)
        if got is None:
            rows.append(failed_run(case, "NX = %d" % n, r, 2))
            continue
        start, end = got
        t = tau * steps
        mean0, var0 = front(start, 3 * n // 4, n)
        mean1, var1 = front(end, 3 * n // 4 + u * t / h, n)
        speed = (mean1 - mean0) * h / t
        d = (var1 - var0) * h * h / (2 * t)
        dnum.append((h, d))
        rows.append(relative(case, "front speed [m/s], h = %g m, c = %g" % (h, cfl), u, speed, MOMENT_TOL, 2))
        rows.append(relative(case, "numerical diffusivity [m2/s] vs u h (1 + c) / 2, h = %g m" % h,
                             u * h * (1 + cfl) / 2, d, MOMENT_TOL, 2))
        if plot is None:
            plot = (n, h, start, end, t, d)
    if len(dnum) == 2:
        p = math.log(dnum[0][1] / dnum[1][1], 2)
        rows.append(Row(case, "order of the numerical diffusion under refinement (fixed c)", "1", "%.3f" % p,
                        "%.3f" % abs(p - 1), "0.95 to 1.05", PASS if abs(p - 1) <= 0.05 else FAIL, 2))
    if ctx.plots and plot:
        import matplotlib.pyplot as plt
        n, h, start, end, t, d = plot
        x = (np.arange(n) + 0.0) * h
        fig, ax = plt.subplots(figsize=(7, 3.5))
        ax.plot(x, start, "k-", drawstyle="steps-mid", label="start")
        ax.plot(x, end, "o", mfc="none", ms=4, label="airbox after %g s" % t)
        dn = u * h * (1 + cfl) / 2
        xl = (x - u * t) % (n * h)
        from math import erf
        lead = np.array([0.5 * (1 - erf((xi - 0.75 * n * h + 0.5 * h) / math.sqrt(4 * dn * t))) for xi in xl])
        trail = np.array([0.5 * (1 + erf((xi - 0.25 * n * h + 0.5 * h) / math.sqrt(4 * dn * t))) for xi in xl])
        ax.plot(x, lead + trail - 1, "-", color="tab:red", lw=1, label="exact with D = u h (1 + c) / 2")
        ax.set_xlabel("x [m]")
        ax.set_ylabel("c")
        ax.legend(fontsize=7)
        ax.set_title("Step in a uniform wind u = %g m/s, h = %g m, c = %g" % (u, h, cfl))
        fig.tight_layout()
        fig.savefig(os.path.join(ctx.out, "step_advection.png"), dpi=90)
        plt.close(fig)
    return rows


def run(ctx):
    return diffusion_rows(ctx) + closed_box_rows(ctx) + settling_rows(ctx) + step_rows(ctx)
