"""Writes an airbox experiment folder (maps, value files, configuration,
pointer file), runs the real program in it and reads its HistoryFiles back.

A map is a numpy array of one-character strings indexed [z, y, x]; the
writer lists the layers from the top down and the rows with y growing up the
page, as the program reads them.
"""
import os
import subprocess

import numpy as np

FIELD_MAPS = ("em", "km", "num", "pm", "tm", "vxm", "vym", "vzm")
LETTERS = [chr(c) for c in range(ord("A"), 128)]


def grid(nx, ny, nz, code="0"):
    return np.full((nz, ny, nx), code, dtype="<U1")


def letter(i):
    """The code of the i-th value of a value file (0 -> 'A')."""
    return LETTERS[i]


def nodes(steps):
    """Node coordinates of an axis from its steps (node 0 at 0)."""
    return np.concatenate(([0.0], np.cumsum(np.asarray(steps, dtype=float))[:-1]))


def control_widths(steps):
    """Width of the control volume of every node: (h[i-1] + h[i]) / 2, cyclic."""
    h = np.asarray(steps, dtype=float)
    return 0.5 * (np.roll(h, 1) + h)


class Experiment:
    """One experiment: sizes, steps, maps and value files, configuration."""

    def __init__(self, name, nx, ny, nz, hx=1.0, hy=1.0, hz=1.0, tau=0.1):
        self.name = name
        self.nx, self.ny, self.nz = nx, ny, nz
        self.steps = {"x": self._steps(hx, nx), "y": self._steps(hy, ny), "z": self._steps(hz, nz)}
        self.tau = tau
        self.maps = {"map": grid(nx, ny, nz)}
        for m in FIELD_MAPS:
            self.maps[m] = grid(nx, ny, nz)
        self.values = {}            # extension -> list of numbers
        self.substances = []        # (name, Uw, ZeroC, save)
        self.reactions = []         # (text, EA, A, Tn)
        self.use_gear = 1
        self.params = {"Alpha": 0, "ZeroT": 20, "T0": 20, "D": 0.0, "BT": 0.0, "RO": 1.2}
        self.area_extra = {}
        self.freeze_flow = False
        self.save_fields = ("e", "k", "nu", "p", "t", "v")

    @staticmethod
    def _steps(h, n):
        if np.isscalar(h):
            return np.full(n, float(h))
        h = np.asarray(h, dtype=float)
        assert h.size == n
        # the steps as written into the configuration (and read back as floats)
        return np.array([float(np.float32(float("%.8g" % v))) for v in h])

    def add_substance(self, name, uw=0.0, zero=0.0, save=1):
        self.substances.append((name, uw, zero, save))
        if "cm" not in self.maps:
            self.maps["cm"] = grid(self.nx, self.ny, self.nz)
        return len(self.substances) - 1

    def axis_line(self, key, steps):
        vals = " ".join("%.8g" % v for v in steps)
        return "%s=%s\n" % (key, vals)

    def config_text(self):
        s = self.steps
        out = ["[Area]\n"]
        out.append("NX=%d\nNY=%d\nNZ=%d\n" % (self.nx, self.ny, self.nz))
        for ax in "xyz":
            h = s[ax]
            out.append("H%smin=%r\nH%smax=%r\n" % (ax.upper(), float(h.min()), ax.upper(), float(h.max())))
        out.append("TAU=%r\nFastTAU=0\nSaveAllHistory=0\n" % float(self.tau))
        for ax in "xyz":
            h = s[ax]
            if h.min() != h.max():
                out.append(self.axis_line("H" + ax.upper(), h))
        if self.freeze_flow:
            # a schedule entry before the first iteration holds the eight flow fields
            out.append("TimeN=1\nTimeIters=-1\nTimeTAUk=0\nTimeStopBase=0\n")
        for k, v in self.area_extra.items():
            out.append("%s=%s\n" % (k, v))
        subs = self.substances
        out.append("\n[Substances]\nNSubst=%d\n" % len(subs))
        out.append("Names=%s\n" % " ".join(n for n, _, _, _ in subs))
        out.append("Uw=%s\n" % " ".join(repr(float(u)) for _, u, _, _ in subs))
        out.append("ZeroC=%s\n" % " ".join(repr(float(z)) for _, _, z, _ in subs))
        out.append("\n[Equations]\nNReact=%d\n" % len(self.reactions))
        out.append("EA=%s\n" % " ".join(repr(float(r[1])) for r in self.reactions))
        out.append("A=%s\n" % " ".join(repr(float(r[2])) for r in self.reactions))
        out.append("Tn=%s\n" % " ".join(repr(float(r[3])) for r in self.reactions))
        if self.reactions:
            for r in self.reactions:
                out.append("Reaction=%s\n" % r[0])
        else:
            out.append("Reaction=none\n")
        out.append("UseGear=%d\n" % self.use_gear)
        out.append("\n[Accuracy]\nCheckTau=0\nDecreaseOnly=1\nPeriod=10\nEps=0.01\nEpsP=0.5\n")
        out.append("\n[Save]\n")
        for f in ("e", "k", "nu", "p", "t", "v"):
            out.append("Save%s=%d\n" % (f, 1 if f in self.save_fields else 0))
        out.append("SaveDn=%s\n" % " ".join(str(sv) for _, _, _, sv in subs))
        out.append("\n[Parameters]\n")
        for k in ("Alpha", "ZeroT", "T0", "D", "BT", "RO"):
            out.append("%s=%r\n" % (k, self.params[k]))
        out.append("\n[Coordinates]\nDate=2026-12-18\nGMTHour=12\nAltitude=0\nLongitude=0\nAngle=0\n")
        out.append("\n[Parallel]\nUseSHMEM=0\n")
        return "".join(out)

    def write(self, folder, iterations, save_every):
        os.makedirs(folder, exist_ok=True)
        base = os.path.join(folder, self.name)
        with open(base + ".cfg", "w") as f:
            f.write(self.config_text())
        for ext, m in self.maps.items():
            with open(base + "." + ext, "w") as f:
                for z in range(self.nz - 1, -1, -1):
                    for y in range(self.ny - 1, -1, -1):
                        f.write("".join(m[z, y, :]) + "\n")
                    f.write("\n")
        for ext, numbers in self.values.items():
            with open(base + "." + ext, "w") as f:
                f.write(" ".join(repr(float(v)) for v in numbers) + "\n")
        with open(os.path.join(folder, "tolvar.mvs"), "w") as f:
            f.write("%s.cfg %d %d\n" % (self.name, iterations, save_every))

    def run(self, airbox, folder, iterations, save_every, threads=2, timeout=600):
        """Writes the experiment into folder and runs airbox there; returns a Result."""
        self.write(folder, iterations, save_every)
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        p = subprocess.run([airbox], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return Result(self, folder, p.returncode, p.stdout.decode(errors="replace"))


class Result:
    def __init__(self, exp, folder, code, stdout):
        self.exp, self.folder, self.code, self.stdout = exp, folder, code, stdout
        self.base = os.path.join(folder, exp.name)

    def ok(self):
        """A normal end: exit code 1 and the closing line of the RunLog."""
        return self.code == 1 and "Elapsed time" in self.runlog()

    def runlog(self):
        logs = sorted(f for f in os.listdir(self.folder) if f.startswith("tolvar.") and f != "tolvar.mvs")
        text = ""
        for name in logs:
            with open(os.path.join(self.folder, name), errors="replace") as f:
                text += f.read()
        return text

    def history(self, suffix, components=1):
        """All frames of a HistoryFile: array [frame, (component,) z, y, x]."""
        e = self.exp
        n = e.nx * e.ny * e.nz
        with open(self.base + "." + suffix, "rb") as f:
            head = f.read(8)
            count = int(np.frombuffer(head[4:8], dtype="<i4")[0])
            data = np.frombuffer(f.read(), dtype="<f4")
        frames = data.size // (n * components)
        data = data[: frames * n * components].astype(np.float64)
        if components == 1:
            return data.reshape(frames, e.nz, e.ny, e.nx)
        return data.reshape(frames, components, e.nz, e.ny, e.nx)

    def substance(self, s):
        return self.history("d%d" % s)

    def failure(self):
        return "exit code %d; stdout: %s; RunLog: %s" % (
            self.code, self.stdout.strip()[-300:], self.runlog().strip()[-500:])
