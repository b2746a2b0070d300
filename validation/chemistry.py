"""Case 1: stiff chemistry in one reacting cell, both integrators.

Robertson's problem (A -> B 0.04; B + B -> C + B 3e7; B + C -> A + C 1e4)
against the published reference values, and the photostationary state of
NO, NO2 and O3 against its closed form. The flow is held (a schedule entry
before the first iteration) and the cell is closed by zero-gradient cells,
so only the chemistry changes the concentrations.

Tolerances from the method: the Gear integrator controls the local error to
the relative tolerance 0.01 per substance, so its results are held to 3 %
of each value; it keeps linear invariants (the total A + B + C) to float
rounding. The Adams-Moulton search accepts a step when one step and two half
steps agree to 1 % of the largest concentration, and its production terms
lag a sub-step (it does not keep the total), so it is held to 1 % of the
largest concentration.
"""
import math
import os

from experiment import Experiment
from rows import FAIL, PASS, Row, absolute, failed_run, relative

ROBERTSON_REF = {  # t: (y1, y2, y3)
    0.4: (0.9851721139, 3.386395e-5, 1.479402e-2),
    40.0: (0.7158270687, 9.185534765e-6, 0.2841637457),
    4000.0: (0.1832022578, 8.942371e-7, 0.816796848),
}
GEAR_REL = 0.03
AM_ABS = 0.01
TOTAL_GEAR = 1e-5


def one_cell(name, tau, species, reactions, gear):
    e = Experiment(name, 3, 3, 3, tau=tau)
    e.freeze_flow = True
    e.save_fields = ()
    for m in e.maps:
        e.maps[m][:] = "1" if m == "map" else "2"
    for n, c0 in species:
        e.add_substance(n, zero=c0)
    for m in e.maps:
        e.maps[m][1, 1, 1] = "0"
    e.reactions = reactions
    e.use_gear = gear
    return e


def robertson(gear, tau):
    return one_cell("robertson", tau, [("A", 1.0), ("B", 0.0), ("C", 0.0)],
                    [("A->B", 0, math.log10(0.04), 0), ("B+B->C+B", 0, math.log10(3e7), 0),
                     ("B+C->A+C", 0, 4.0, 0)], gear)


def run_robertson(ctx, gear, t, tau):
    """Concentrations after time t in steps of tau, or the failed Result."""
    n = int(round(t / tau))
    e = robertson(gear, tau)
    r = e.run(ctx.airbox, ctx.folder("robertson_g%d_t%g_tau%g" % (gear, t, tau)), n, n, threads=ctx.threads)
    if not r.ok():
        return None, r
    y = [r.substance(s)[-1, 1, 1, 1] for s in range(3)]
    lost = "Loss precision in node (1,1,1)" in r.runlog()
    return (y, lost), r


def robertson_rows(ctx):
    rows, points = [], []
    runs = []  # (integrator name, gear, label, tau per time)
    for gear, gname in ((1, "Gear"), (0, "Adams-Moulton")):
        # a modeller's run: steps of 0.4 s; the Gear integrator also in one step per interval
        runs.append((gname, gear, "TAU 0.4 s", lambda t: 0.4))
        runs.append((gname, gear, "one step", lambda t: t))
    for gname, gear, label, tau_of in runs:
        for t, ref in ROBERTSON_REF.items():
            if ctx.quick and t > 40:
                continue
            case = "1 Robertson, %s, %s" % (gname, label)
            got, r = run_robertson(ctx, gear, t, tau_of(t))
            if got is None:
                rows.append(failed_run(case, "t = %g s" % t, r, 1))
                continue
            y, lost = got
            if not gear and label == "one step" and t > 1000:
                # one step of 4000 s needs more than 30000 fixed steps: the cell keeps its
                # concentrations and the RunLog names it
                kept = lost and y == [1.0, 0.0, 0.0]
                rows.append(Row(case, "t = %g s in one step: precision loss reported, cell unchanged" % t,
                                "Loss precision in node (1,1,1)", "reported" if kept else "not reported, y = %s" % y,
                                "-", "as the method says", PASS if kept else FAIL, 1))
                continue
            points.append((gname, label, t, y))
            for i, name in enumerate(("y1", "y2", "y3")):
                q = "%s at t = %g s%s" % (name, t, " (precision lost)" if lost else "")
                if gear:
                    rows.append(relative(case, q, ref[i], y[i], GEAR_REL, 1))
                else:
                    rows.append(absolute(case, q, ref[i], y[i], AM_ABS, 1, tol_text="0.01 abs (1 % of largest)"))
            total = sum(y)
            if gear:
                rows.append(absolute(case, "y1+y2+y3 at t = %g s" % t, 1.0, total, TOTAL_GEAR, 1))
            else:
                rows.append(absolute(case, "y1+y2+y3 at t = %g s" % t, 1.0, total, AM_ABS, 1,
                                     tol_text="0.01 abs (not kept by the method)"))
    if ctx.plots:
        plot_robertson(ctx, points)
    return rows


def plot_robertson(ctx, points):
    """Relative deviation from the reference of every species, time and run."""
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 3, figsize=(12, 3.6), sharey=True)
    ts = sorted(ROBERTSON_REF)
    marks = {("Gear", "TAU 0.4 s"): "o-", ("Gear", "one step"): "s-", ("Adams-Moulton", "TAU 0.4 s"): "^-",
             ("Adams-Moulton", "one step"): "v-"}
    for i, ax in enumerate(axes):
        for key, m in marks.items():
            pts = [(t, max(abs(y[i] - ROBERTSON_REF[t][i]) / ROBERTSON_REF[t][i], 1e-9))
                   for g, l, t, y in points if (g, l) == key]
            if pts:
                ax.plot(*zip(*pts), m, mfc="none", label="%s, %s" % key)
        ax.axhline(GEAR_REL, color="grey", ls=":", label="Gear tolerance")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("t [s]")
        ax.set_title("y%d: relative deviation from the reference" % (i + 1), fontsize=9)
    axes[0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(os.path.join(ctx.out, "robertson.png"), dpi=90)
    plt.close(fig)


# Photostationary state: NO + O3 -> NO2 (k1), NO2 -> NO + O3 (J), in ppb and s.
K1, J = 4.4e-4, 8.0e-3
NO0, NO20, O30 = 20.0, 10.0, 40.0


def photostationary_closed_form():
    """NO, NO2, O3 where k1 [NO][O3] = J [NO2], with NO + NO2 and O3 + NO2 kept."""
    n, o = NO0 + NO20, O30 + NO20
    # k1 (n - x)(o - x) = J x  ->  k1 x^2 - (k1 (n + o) + J) x + k1 n o = 0
    a, b, c = K1, -(K1 * (n + o) + J), K1 * n * o
    x = (-b - math.sqrt(b * b - 4 * a * c)) / (2 * a)
    return (n - x, x, o - x)


def photostationary_rows(ctx):
    rows = []
    ref = photostationary_closed_form()
    tau, steps = 10.0, 60 if ctx.quick else 360   # time scale 1/(k1 (NO + O3) + J) ~ 25 s
    for gear, gname in ((1, "Gear"), (0, "Adams-Moulton")):
        case = "1 NO-NO2-O3 steady state, %s" % gname
        e = one_cell("photo", tau, [("NO", NO0), ("NO2", NO20), ("O3", O30)],
                     [("NO+O3->NO2", 0, math.log10(K1), 0), ("NO2->NO+O3", 0, math.log10(J), 0)], gear)
        r = e.run(ctx.airbox, ctx.folder("photo_g%d" % gear), steps, steps, threads=ctx.threads)
        if not r.ok():
            rows.append(failed_run(case, "steady state", r, 1))
            continue
        y = [r.substance(s)[-1, 1, 1, 1] for s in range(3)]
        for i, name in enumerate(("NO", "NO2", "O3")):
            q = "%s [ppb] after %g s" % (name, tau * steps)
            if gear:
                rows.append(relative(case, q, ref[i], y[i], GEAR_REL, 1))
            else:
                rows.append(absolute(case, q, ref[i], y[i], AM_ABS * max(ref), 1,
                                     tol_text="%.2g abs (1 %% of largest)" % (AM_ABS * max(ref))))
    return rows


def run(ctx):
    return robertson_rows(ctx) + photostationary_rows(ctx)
