#!/usr/bin/env python3
"""Draws the maps of the street-canyon example.

A 2-D street canyon (the same in every y row, y periodic): wind enters at
x = 0 with a boundary-layer profile, leaves at x = NX-1; two building blocks
of 8 m stand on the ground with a 7 m street between them; the street
surface is heated and emits NO.
"""
NX, NY, NZ = 40, 6, 16
GROUND, TOP = 0, NZ - 1
INFLOW, OUTFLOW = 0, NX - 1
BUILDINGS = [(10, 14), (22, 26)]   # x ranges of the blocks
HEIGHT = 8                          # blocks cover z = 1..HEIGHT
STREET = (15, 21)                   # street floor between the blocks


def kind(x, z):
    if z == GROUND:
        return "street" if STREET[0] <= x <= STREET[1] else "ground"
    if z == TOP:
        return "top"
    if x == INFLOW:
        return "inflow"
    if x == OUTFLOW:
        return "outflow"
    for a, b in BUILDINGS:
        if a <= x <= b and z <= HEIGHT:
            return "building"
    return "fluid"


# code per cell kind, per map
CODES = {
    #       fluid ground street building inflow outflow top
    "map": "0 1 1 1 1 1 1",
    "em":  "C A A A B 2 2",   # e: start 0.001 in the fluid (C), wall functions (A), inflow profile (B)
    "km":  "0 2 2 2 B 2 2",
    "num": "0 A A A B 2 2",
    "pm":  "0 2 2 2 2 9 2",
    "tm":  "0 2 A 2 9 2 2",   # t: heated street surface (A)
    "vxm": "0 9 9 9 B 2 2",
    "vym": "0 9 9 9 9 2 2",
    "vzm": "0 9 9 9 9 2 9",
    "cm":  "0 2 A 2 9 2 2",   # substances: street surface held fixed (A), background inflow (9)
}
KINDS = ["fluid", "ground", "street", "building", "inflow", "outflow", "top"]


def write_map(ext, codes):
    table = dict(zip(KINDS, codes.split()))
    with open("canyon." + ext, "w") as f:
        for z in range(NZ - 1, -1, -1):          # top layer first
            for _y in range(NY - 1, -1, -1):     # y grows up the page
                f.write("".join(table[kind(x, z)] for x in range(NX)) + "\n")
            f.write("\n")


for ext, codes in CODES.items():
    write_map(ext, codes)
