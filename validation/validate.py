#!/usr/bin/python3
"""Runs the reference cases through the real airbox and writes the report.

  validate.py --airbox PATH [--out DIR] [--quick] [--check] [--cases 1,2,3,4]

Every case runs in its own folder under a temporary directory, as a user
runs an experiment. The report (REPORT.md and PNG plots) goes to --out.
--quick runs the fast subset of cases 1 and 2; --check makes the exit code 1
when a verdict of case 1 or 2 fails.
"""
import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import matplotlib  # noqa: E402
matplotlib.use("Agg")

from rows import FAIL, Row  # noqa: E402

GROUPS = {
    1: "Stiff chemistry in one cell",
    2: "Transport against exact solutions",
    3: "Laminar lid-driven cavity (informative)",
    4: "Consistency checks (informative)",
}


class Context:
    def __init__(self, args, work):
        self.airbox = os.path.abspath(args.airbox)
        self.out = os.path.abspath(args.out)
        self.quick = args.quick
        self.plots = True
        self.threads = args.threads
        self.work = work
        self.notes = []

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d logical processors, %s %s" % (cpu, os.cpu_count() or 0, platform.system(), platform.release())


def commit():
    root = os.path.dirname(HERE)
    try:
        rev = subprocess.run(["git", "-C", root, "rev-parse", "--short=12", "HEAD"], capture_output=True,
                             text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no", "--", ".",
                                ":!validation/report"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "") if rev else "unknown"
    except OSError:
        return "unknown"


def table(rows):
    head = ["case", "quantity", "reference", "airbox", "deviation", "tolerance", "verdict"]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        out.append("| " + " | ".join(str(c).replace("|", "/") for c in r.cells()) + " |")
    return "\n".join(out)


def write_report(ctx, rows, seconds, cases):
    fails = [r for r in rows if r.verdict == FAIL]
    lines = ["# airbox validation report", ""]
    lines.append("Command: `validation/run.sh%s`  " % (" --quick" if ctx.quick else ""))
    lines.append("Commit: %s  " % commit())
    lines.append("Machine: %s  " % machine())
    lines.append("Threads: OMP_NUM_THREADS=%d; wall time of all cases %.0f s  " % (ctx.threads, seconds))
    lines.append("Date: %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    lines.append("")
    lines.append("Cases 1 and 2 test the program: their tolerances follow from the numerical method, and a "
                 "FAIL there is a fault. Cases 3 and 4 measure the model; their verdict is informative "
                 "(`info`). Verdicts: %d rows, %d pass, %d FAIL, %d info." % (
                     len(rows), sum(r.verdict == "pass" for r in rows), len(fails),
                     sum(r.verdict == "info" for r in rows)))
    lines.append("")
    lines.append(table(rows))
    lines.append("")
    for g in cases:
        doc = GROUP_DOCS.get(g)
        if doc:
            lines.append("## %d. %s" % (g, GROUPS[g]))
            lines.append("")
            lines.append(doc().strip())
            lines.append("")
    for n in ctx.notes:
        lines.append(n)
        lines.append("")
    pngs = sorted(f for f in os.listdir(ctx.out) if f.endswith(".png"))
    if pngs:
        lines.append("## Plots")
        lines.append("")
        for p in pngs:
            lines.append("![%s](%s)" % (p[:-4], p))
            lines.append("")
    with open(os.path.join(ctx.out, "REPORT.md"), "w") as f:
        f.write("\n".join(lines))


def write_readme_section(ctx, rows, seconds):
    """The README's section on validation: the command and the latest table."""
    text = ["## Validation against known solutions", ""]
    text.append("One command builds the program, runs reference cases through it in temporary folders as a user "
                "runs an experiment, and writes `validation/report/REPORT.md` with one table, the plots beside it, "
                "the commit and the machine:")
    text.append("")
    text.append("```sh")
    text.append("validation/run.sh            # all cases, about %d s with OMP_NUM_THREADS=2" % (10 * round(seconds / 10 + 0.5)))
    text.append("validation/run.sh --quick    # the fast subset of cases 1 and 2 (a ctest test with --check)")
    text.append("```")
    text.append("")
    text.append("Cases: (1) Robertson's stiff problem and the NO-NO2-O3 photostationary state in one cell with "
                "both integrators; (2) diffusion of a cosine mode (uniform and stretched grids, with the order of "
                "convergence), a closed box, settling in still air, a step in a uniform wind; (3) the laminar "
                "lid-driven cavity at Re = 100 against Ghia, Ghia and Shin (1982); (4) consistency checks of the "
                "flow model as hit rates. Cases 1 and 2 have tolerances that follow from the numerical method, so "
                "a FAIL there is a fault of the program; cases 3 and 4 measure the model and are informative. "
                "The latest table (commit %s):" % commit())
    text.append("")
    text.append(table(rows))
    text.append("")
    for n in ctx.notes:
        text.append(n)
        text.append("")
    with open(os.path.join(HERE, "README-section.md"), "w") as f:
        f.write("\n".join(text))


def group_doc(module):
    def doc():
        return module.__doc__.split("\n", 1)[1]
    return doc


GROUP_DOCS = {}


def main(argv):
    p = argparse.ArgumentParser(description="Run the validation cases through airbox.")
    p.add_argument("--airbox", required=True)
    p.add_argument("--out", default=os.path.join(HERE, "report"))
    p.add_argument("--quick", action="store_true")
    p.add_argument("--check", action="store_true")
    p.add_argument("--cases", default="1,2,3,4")
    p.add_argument("--threads", type=int, default=int(os.environ.get("OMP_NUM_THREADS", "2") or 2))
    p.add_argument("--keep", action="store_true", help="keep the experiment folders")
    args = p.parse_args(argv)
    cases = [int(c) for c in args.cases.split(",") if c]
    if args.quick:
        cases = [c for c in cases if c <= 2]
    os.makedirs(args.out, exist_ok=True)
    for f in os.listdir(args.out):
        if f.endswith(".png"):
            os.remove(os.path.join(args.out, f))
    work = tempfile.mkdtemp(prefix="airbox-validation-")
    ctx = Context(args, work)
    import importlib
    names = {1: "chemistry", 2: "transport", 3: "cavity", 4: "consistency"}
    modules = {g: importlib.import_module(names[g]) for g in cases}
    for g, m in modules.items():
        GROUP_DOCS[g] = group_doc(m)
    rows = []
    start = time.time()
    try:
        for g in cases:
            t0 = time.time()
            try:
                got = modules[g].run(ctx)
            except Exception as e:  # a case that cannot be evaluated is a failed row, not a crash
                got = [Row("%d %s" % (g, GROUPS[g]), "evaluation", "-", "error", "%s: %s" % (type(e).__name__, e),
                           "-", FAIL if g <= 2 else "info", g)]
            rows += got
            print("case %d: %d rows, %.1f s" % (g, len(got), time.time() - t0), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("experiment folders kept in", work)
    seconds = time.time() - start
    write_report(ctx, rows, seconds, cases)
    if not args.quick and cases == [1, 2, 3, 4] and os.path.abspath(args.out) == os.path.join(HERE, "report"):
        write_readme_section(ctx, rows, seconds)
    print(table(rows))
    fails = [r for r in rows if r.verdict == FAIL and r.group <= 2]
    print("report: %s; %d rows, %d failed" % (os.path.join(ctx.out, "REPORT.md"), len(rows), len(fails)))
    if args.check:
        # the closing line of a check run
        print("%d passed, %d failed" % (sum(r.verdict == "pass" for r in rows), len(fails)))
        return 1 if fails else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
