#!/usr/bin/env python3
"""Draws the maps and value files of the street-canyon example.

A 2-D street canyon (the same in every y row, y periodic): wind enters at
x = 0, leaves at x = NX-1; two building blocks of 8 m stand on the ground
with a 7 m street between them; the street surface is heated and emits NO.

The boundary-layer inflow profile ('B' cells) holds for the lowest metres
only (its friction velocity turns negative above about 6 m), so the inflow
cells above that carry fixed values: vx from the same logarithmic law, one
letter per layer, and k, e, nu at their background values.
"""
import math

NX, NY, NZ = 40, 6, 16
GROUND, TOP = 0, NZ - 1
INFLOW, OUTFLOW = 0, NX - 1
BUILDINGS = [(10, 14), (22, 26)]   # x ranges of the blocks
HEIGHT = 8                          # blocks cover z = 1..HEIGHT
STREET = (15, 21)                   # street floor between the blocks
PROFILE_TOP = 5                     # 'B' inflow cells up to this layer


def kind(x, z):
    if z == GROUND:
        return "street" if STREET[0] <= x <= STREET[1] else "ground"
    if z == TOP:
        return "top"
    if x == INFLOW:
        return "inflow" if z <= PROFILE_TOP else "upper"
    if x == OUTFLOW:
        return "outflow"
    for a, b in BUILDINGS:
        if a <= x <= b and z <= HEIGHT:
            return "building"
    return "fluid"


def vx_letter(z):
    return chr(ord("C") + z - PROFILE_TOP - 1)


# code per cell kind, per map ('*' in the vx map: one letter per layer)
KINDS = ["fluid", "ground", "street", "building", "inflow", "upper", "outflow", "top"]
CODES = {
    #       fluid ground street building inflow upper outflow top
    "map": "0 1 1 1 1 1 1 1",
    "em":  "C A A A B D 2 2",   # e: 0.001 in the fluid (C), wall functions (A), inflow (B, D)
    "km":  "0 2 2 2 B C 2 2",
    "num": "0 A A A B C 2 2",
    "pm":  "0 2 2 2 2 2 9 2",
    "tm":  "0 2 A 2 9 9 2 2",   # t: heated street surface (A)
    "vxm": "0 9 9 9 B * 2 2",
    "vym": "0 9 9 9 9 9 2 2",
    "vzm": "0 9 9 9 9 9 2 2",
    "cm":  "0 2 A 2 9 9 2 2",   # substances: street surface held fixed (A), background inflow (9)
}


def write_map(ext, codes):
    table = dict(zip(KINDS, codes.split()))
    with open("canyon." + ext, "w") as f:
        for z in range(NZ - 1, -1, -1):          # top layer first
            row = "".join(vx_letter(z) if table[kind(x, z)] == "*" else table[kind(x, z)] for x in range(NX))
            for _y in range(NY):                 # y grows up the page; all rows alike
                f.write(row + "\n")
            f.write("\n")


def profile_vx(z):
    """The inflow profile's vx at layer z (node coordinate z metres)."""
    a = z * 0.1 - 0.00588 + 0.00875
    return 0.1 * math.log(2.221 * a * a + 647.118 * a + 3.453)


for ext, codes in CODES.items():
    write_map(ext, codes)

values = {
    "ev": [0.001, 0.001, 0.001, 0.001],   # e: A walls, B inflow, C fluid, D upper inflow
    "kv": [0.033, 0.033, 0.033],          # k: B inflow, C upper inflow ('A' unused)
    "nuv": [0.09, 0.09, 0.09],            # nu: A walls, B inflow, C upper inflow
    "tv": [35],                           # t: heated street surface [deg C]
    "vxv": [0.0, 0.5] + [round(profile_vx(z), 4) for z in range(PROFILE_TOP + 1, TOP)],
    "c0": [200], "c1": [20], "c2": [0], "c3": [50],  # street surface: NO, NO2, O3 [ppb], PM
}
for ext, numbers in values.items():
    with open("canyon." + ext, "w") as f:
        f.write(" ".join(str(v) for v in numbers) + "\n")
