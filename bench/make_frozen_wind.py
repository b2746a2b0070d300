#!/usr/bin/env python3
"""Writes a frozen-wind case: a box of NX x NY x NZ fluid cells of 1 m with one
layer of boundary cells around it, wind 2 m/s held in every cell (the flow is
frozen from the start by the time schedule), wall functions on the floor, and
NSUBST non-settling substances entering at x = 0 with concentration 1.

Usage: make_frozen_wind.py DIR [NX NY NZ NSUBST ITERATIONS]
"""
import os
import sys

out = sys.argv[1]
fx, fy, fz = (int(v) for v in sys.argv[2:5]) if len(sys.argv) > 4 else (128, 64, 64)
nsubst = int(sys.argv[5]) if len(sys.argv) > 5 else 1
iters = int(sys.argv[6]) if len(sys.argv) > 6 else 60
NX, NY, NZ = fx + 2, fy + 2, fz + 2
os.makedirs(out, exist_ok=True)


def kind(x, y, z):
    if 0 < x < NX - 1 and 0 < y < NY - 1 and 0 < z < NZ - 1:
        return "fluid"
    if z == 0:
        return "floor"
    if x == 0:
        return "inflow"
    if x == NX - 1:
        return "outflow"
    return "side"


CODES = {  # fluid floor inflow outflow side
    "map": "0 1 1 1 1",
    "vxm": "C A C 2 2",
    "vym": "0 9 9 2 2",
    "vzm": "0 9 9 2 2",
    "em": "C A C 2 2",
    "km": "C A C 2 2",
    "num": "C A C 2 2",
    "pm": "0 2 2 9 2",
    "tm": "0 2 2 2 2",
    "cm": "0 2 A 2 2",
}
KINDS = ["fluid", "floor", "inflow", "outflow", "side"]
rows = {}
for ext, codes in CODES.items():
    table = dict(zip(KINDS, codes.split()))
    with open(os.path.join(out, "box." + ext), "w") as f:
        for z in range(NZ - 1, -1, -1):
            for y in range(NY):
                f.write("".join(table[kind(x, y, z)] for x in range(NX)) + "\n")
            f.write("\n")

values = {"vxv": "0 0 2", "ev": "0.001 0.001 0.001", "kv": "0.033 0.033 0.033", "nuv": "0.09 0.09 0.09"}
for s in range(nsubst):
    values["c%d" % s] = "1"
for ext, text in values.items():
    with open(os.path.join(out, "box." + ext), "w") as f:
        f.write(text + "\n")

names = " ".join("S%d" % s for s in range(nsubst))
zeros = " ".join("0" for _ in range(nsubst))
with open(os.path.join(out, "box.cfg"), "w") as f:
    f.write(f"""[Area]
NX={NX}
NY={NY}
NZ={NZ}
HXmin=1
HXmax=1
HYmin=1
HYmax=1
HZmin=1
HZmax=1
TAU=0.1
FastTAU=0
SaveAllHistory=0
TimeN=1
TimeIters=-1
TimeStopBase=0

[Substances]
NSubst={nsubst}
Names={names}
Uw={zeros}
ZeroC={zeros}

[Equations]
NReact=0
EA=0
A=0
Tn=0
Reaction=none
UseGear=0

[Accuracy]
CheckTau=0
DecreaseOnly=1
Period=10
Eps=0.01
EpsP=0.5

[Save]
SaveDn={" ".join("1" for _ in range(nsubst))}

[Parameters]
Alpha=0
ZeroT=20
T0=20
D=1.5e-5
BT=0.0034
RO=1.2

[Coordinates]
Date=2026-06-21
GMTHour=12
Altitude=55.75
Longitude=37.6
Angle=0

[Parallel]
UseSHMEM=0
""")
with open(os.path.join(out, "tolvar.mvs"), "w") as f:
    f.write(f"box.cfg {iters} {iters}\n")
