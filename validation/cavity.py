"""Case 3: laminar lid-driven cavity at Re = 100 (informative).

A square cavity in the x-z plane (periodic along y, two cells deep), side
L = 1 m between the wall nodes, lid speed U = 1 m/s at the top, kinematic
viscosity 0.01 m2/s given by letters in the nu map (so the turbulence model
does not change it; the molecular `D` is 0), k and e held at background
values by letters, buoyancy off (`BT` = 0). The fluid starts at rest and
runs to a near-steady state. The u velocity along the vertical centreline
x = 0.5 is compared with Ghia, Ghia and Shin (1982) at their points (linear
interpolation between the nodes); the deviation is reported as the largest
and the mean absolute difference in units of U, beside the residual
divergence of the final field (max and rms of abs(div u) L / U over the fluid,
central differences). Two grids and two time steps.

This case measures the model, not the program: the pressure equation
corrects only 0.1 div / TAU per step and stops at a relative change of 1e-4,
and momentum is carried by first-order upwind, so the centreline profile is
expected to be smeared and the divergence to stay finite. The verdict is
informative.
"""
import os

import numpy as np

from experiment import Experiment, nodes
from rows import Row, INFO, failed_run

GHIA = [(1.0000, 1.0), (0.9766, 0.84123), (0.9688, 0.78871), (0.9609, 0.73722), (0.9531, 0.68717),
        (0.8516, 0.23151), (0.7344, 0.00332), (0.6172, -0.13641), (0.5000, -0.20581), (0.4531, -0.21090),
        (0.2813, -0.15662), (0.1719, -0.10150), (0.1016, -0.06434), (0.0703, -0.04775), (0.0625, -0.04192),
        (0.0547, -0.03717), (0.0000, 0.0)]
NU, U = 0.01, 1.0


def cavity(n, tau):
    """n fluid cells per side; the wall nodes at 0 and 1."""
    h = 1.0 / (n + 1)
    nx, ny, nz = n + 2, 2, n + 2
    e = Experiment("cavity", nx, ny, nz, hx=h, hy=h, hz=h, tau=tau)
    e.save_fields = ("p", "v")
    wall = np.zeros((nz, ny, nx), bool)
    wall[0] = wall[-1] = True
    wall[:, :, 0] = wall[:, :, -1] = True
    lid = np.zeros_like(wall)
    lid[-1, :, 1:-1] = True
    e.maps["map"][wall] = "1"
    for m in ("vxm", "vym", "vzm"):
        e.maps[m][wall] = "9"
    e.maps["vxm"][lid] = "C"
    e.values["vxv"] = [0.0, 0.0, U]
    e.maps["pm"][wall] = "2"
    e.maps["tm"][:] = "2"
    e.maps["tm"][~wall] = "0"
    e.maps["num"][:] = "C"
    e.values["nuv"] = [0.0, 0.0, NU]
    e.maps["km"][:] = "C"
    e.values["kv"] = [0.0, 0.0, 1e-4]
    e.maps["em"][:] = "C"
    e.values["ev"] = [0.0, 0.0, 1e-4]
    e.params.update(D=0.0, BT=0.0, RO=1.0)
    return e, h, wall


def divergence(vx, vz, h):
    """Central-difference divergence at the fluid nodes (interior of the box)."""
    dudx = (vx[1:-1, 2:] - vx[1:-1, :-2]) / (2 * h)
    dwdz = (vz[2:, 1:-1] - vz[:-2, 1:-1]) / (2 * h)
    return dudx + dwdz


def run_case(ctx, n, tau, t_end):
    e, h, wall = cavity(n, tau)
    steps = int(round(t_end / tau))
    r = e.run(ctx.airbox, ctx.folder("cavity_%d_%g" % (n, tau)), steps, steps // 4, threads=ctx.threads,
              timeout=900)
    if not r.ok():
        return None, r
    v = r.history("v", 3)
    vx, vz = v[-1, 0, :, 0, :], v[-1, 2, :, 0, :]       # [z, x] in the y = 0 plane
    prev = v[-2, 0, :, 0, :]
    z = nodes(np.full(n + 2, h))
    xc = (n + 1) // 2                                   # node at x = 0.5
    u_line = vx[:, xc].copy()
    u_line[0], u_line[-1] = 0.0, U
    got = np.interp([y for y, _ in GHIA], z, u_line)
    div = divergence(vx, vz, h)
    change = np.max(np.abs(vx[1:-1, 1:-1] - prev[1:-1, 1:-1]))
    # net volume flux through the centreline, in U L: zero for an incompressible flow
    flux = np.sum(0.5 * (u_line[1:] + u_line[:-1]) * np.diff(z))
    return dict(n=n, tau=tau, z=z, u=u_line, got=got, flux=flux, div_max=np.max(np.abs(div)),
                div_rms=np.sqrt(np.mean(div ** 2)), change=change, t=steps * tau, steps=steps), r


def run(ctx):
    rows, curves = [], []
    t_end = 20.0
    for n, taus in ((15, (0.001, 0.005, 0.02)), (31, (0.005, 0.02))):
        for tau in taus:
            case = "3 cavity Re 100, %dx%d cells, TAU %g s" % (n, n, tau)
            got, r = run_case(ctx, n, tau, t_end)
            if got is None:
                rows.append(failed_run(case, "centreline u", r, 3))
                continue
            curves.append(got)
            ref = np.array([u for _, u in GHIA])
            dev = np.abs(got["got"] - ref)
            worst = int(np.argmax(dev))
            rows.append(Row(case, "u(x=0.5) at Ghia's 17 points: largest abs deviation / U (at y = %.4f)"
                            % GHIA[worst][0], "%.5f" % ref[worst], "%.5f" % got["got"][worst],
                            "%.3f" % dev[worst], "informative", INFO, 3))
            rows.append(Row(case, "u(x=0.5): mean abs deviation / U over the 17 points", "0", "-",
                            "%.3f" % dev.mean(), "informative", INFO, 3))
            k = [i for i, (y, _) in enumerate(GHIA) if y == 0.5][0]
            rows.append(Row(case, "u at the cavity centre (y = 0.5) / U", "%.5f" % ref[k], "%.5f" % got["got"][k],
                            "%.3f" % dev[k], "informative", INFO, 3))
            rows.append(Row(case, "residual divergence max / rms of abs(div u) L / U after %g s" % got["t"], "0",
                            "%.3g / %.3g" % (got["div_max"], got["div_rms"]), "-", "informative", INFO, 3))
            rows.append(Row(case, "net flux through the centreline / (U L)", "0", "%.3f" % got["flux"],
                            "%.3f" % abs(got["flux"]), "informative", INFO, 3))
            rows.append(Row(case, "largest change of u over the last quarter of the run / U", "0",
                            "%.2g" % got["change"], "-", "informative", INFO, 3))
    if curves:
        best = min(curves, key=lambda c: np.mean(np.abs(c["got"] - np.array([u for _, u in GHIA]))))
        k = [i for i, (y, _) in enumerate(GHIA) if y == 0.5][0]
        lines = ["Where the model falls short in this run: the best centreline (%dx%d cells, TAU %g s) reaches "
                 "%.0f %% of Ghia's centre velocity (%.3f against %.3f) with a mean deviation of %.3f U. "
                 % (best["n"], best["n"], best["tau"], 100 * best["got"][k] / GHIA[k][1], best["got"][k],
                    GHIA[k][1], np.mean(np.abs(best["got"] - np.array([u for _, u in GHIA]))))]
        lines.append("The pressure equation removes 0.1 div / TAU per step, so the divergence left depends on TAU "
                     "(rms of abs(div u) L / U: %s) and a net flux "
                     "through the centreline (%s U L) that an incompressible flow cannot have."
                     % (", ".join("%.2g at %dx%d/TAU %g" % (c["div_rms"], c["n"], c["n"], c["tau"]) for c in curves),
                        ", ".join("%.2f" % c["flux"] for c in curves)))
        unsettled = [c for c in curves if c["change"] > 1e-3]
        if unsettled:
            lines.append("Not settled after %g s: %s." % (curves[0]["t"], ", ".join(
                "%dx%d with TAU %g (u still changes by %.2g U)" % (c["n"], c["n"], c["tau"], c["change"])
                for c in unsettled)))
        ctx.notes.append("**Cavity.** " + " ".join(lines))
    if ctx.plots and curves:
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(5, 5))
        ax.plot([u for _, u in GHIA], [y for y, _ in GHIA], "ks", label="Ghia, Ghia and Shin (1982)")
        for c in curves:
            ax.plot(c["u"], c["z"], "-", label="airbox %dx%d, TAU %g" % (c["n"], c["n"], c["tau"]))
        ax.set_xlabel("u / U at x = 0.5")
        ax.set_ylabel("y (height)")
        ax.legend(fontsize=7)
        ax.set_title("Lid-driven cavity, Re = 100")
        fig.tight_layout()
        fig.savefig(os.path.join(ctx.out, "cavity.png"), dpi=90)
        plt.close(fig)
    return rows
