#!/usr/bin/env python3
"""Writes the airbox experiment of one of the two peer cases into a folder.

    make_box.py DIR flow|frozen [NX NY NZ]

The box: NX x NY x NZ fluid cells of 1 m (default 128 x 64 x 64) inside one
layer of boundary cells. Wind of 2 m/s enters at x = 0 (fixed letter values),
the floor carries wall functions ('A' in vx, k, e, nu), every other boundary
has zero gradient, p is held at 0 at the outflow; e = 0.001 in the fluid,
TAU = 0.1 s.
  flow    the k-e flow, no substances, 20 iterations
  frozen  one substance (inflow value 1) in a 2 m/s wind that the time
          schedule freezes from the start, 60 iterations
"""
import os
import sys

STEPS = {"flow": 20, "frozen": 60}

# code per cell kind:  fluid floor inflow outflow side
CODES = {
    "map": "01111",
    "em":  "CAD22",   # e: 0.001 held in the fluid (C), wall functions (A), inflow (D)
    "km":  "0AC22",
    "num": "0AC22",
    "pm":  "02292",   # p: fixed 0 at the outflow
    "tm":  "02922",
    "vxm": "0AC22",   # vx: 2 m/s at the inflow (C); frozen: also in the fluid
    "vym": "09922",
    "vzm": "09922",
    "cm":  "02A22",   # substance: 1 at the inflow
}
VALUES = {"ev": "0.001 0.001 0.001 0.001", "kv": "0.033 0.033 0.033", "nuv": "0.09 0.09 0.09",
          "vxv": "0 0 2", "c0": "1"}


def kind(x, y, z, NX, NY, NZ):
    if z == 0:
        return 1
    if x == 0:
        return 2
    if x == NX - 1:
        return 3
    if y == 0 or y == NY - 1 or z == NZ - 1:
        return 4
    return 0


def main():
    folder, case = sys.argv[1], sys.argv[2]
    fx, fy, fz = (int(v) for v in sys.argv[3:6]) if len(sys.argv) > 5 else (128, 64, 64)
    frozen = case == "frozen"
    NX, NY, NZ = fx + 2, fy + 2, fz + 2
    os.makedirs(folder, exist_ok=True)
    cfg = [
        "[Area]", f"NX={NX}", f"NY={NY}", f"NZ={NZ}",
        "HXmin=1", "HXmax=1", "HYmin=1", "HYmax=1", "HZmin=1", "HZmax=1", "TAU=0.1", "SaveAllHistory=0",
    ]
    if frozen:
        cfg += ["TimeN=1", "TimeIters=-1", "TimeStopBase=0"]
        cfg += ["[Substances]", "NSubst=1", "Names=C", "Uw=0", "ZeroC=0"]
    else:
        cfg += ["[Substances]", "NSubst=0", "Names=", "Uw=", "ZeroC="]
    cfg += ["[Equations]", "NReact=0", "EA=", "A=", "Tn=", "Reaction=", "UseGear=1",
            "[Accuracy]", "CheckTau=0", "DecreaseOnly=1", "Period=10", "Eps=0.01", "EpsP=0.5",
            "[Save]", "SaveDn=1" if frozen else "SaveDn=",
            "[Parameters]", "Alpha=0", "ZeroT=20", "T0=20", "D=1.5e-5", "BT=0.0034", "RO=1.2",
            "[Coordinates]", "Date=2026-06-21", "GMTHour=12", "Altitude=0", "Longitude=0", "Angle=0",
            "[Parallel]", "UseSHMEM=0"]
    with open(os.path.join(folder, "box.cfg"), "w") as f:
        f.write("\n".join(cfg) + "\n")
    kinds = [[[kind(x, y, z, NX, NY, NZ) for x in range(NX)] for y in range(NY)] for z in range(NZ)]
    for ext, codes in CODES.items():
        if ext == "cm" and not frozen:
            continue
        if ext == "vxm" and frozen:
            codes = "CAC22"
        with open(os.path.join(folder, "box." + ext), "w") as f:
            for z in range(NZ - 1, -1, -1):          # top layer first
                for y in range(NY - 1, -1, -1):      # y grows up the page
                    f.write("".join(codes[k] for k in kinds[z][y]) + "\n")
    for ext, text in VALUES.items():
        if ext == "c0" and not frozen:
            continue
        with open(os.path.join(folder, "box." + ext), "w") as f:
            f.write(text + "\n")
    steps = STEPS[case]
    with open(os.path.join(folder, "tolvar.mvs"), "w") as f:
        f.write(f"box.cfg {steps} {steps}\n")


if __name__ == "__main__":
    main()
