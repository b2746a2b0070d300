"""Run by pvpython: opens an airbox NetCDF export with ParaView's NetCDF
reader, slices it horizontally through layer z = Z at the default settings,
renders the slice to PNG and prints what a user would see as one line:
  points=<n> nan=<n> max=<largest finite value> bounds=<x0,x1,y0,y1,z0,z1>
Usage: pvpython paraview_slice.py FILE.nc VARIABLE Z OUT.png"""
import math
import sys

from paraview import servermanager as sm
from paraview.simple import GetActiveViewOrCreate, GetColorTransferFunction, NetCDFReader, ResetCamera, \
    SaveScreenshot, Show, Slice, ColorBy

path, name, z, out = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
reader = NetCDFReader(FileName=[path])
reader.UpdatePipeline()
bounds = reader.GetDataInformation().GetBounds()
cut = Slice(Input=reader)
cut.SliceType.Origin = [0.5 * (bounds[0] + bounds[1]), 0.5 * (bounds[2] + bounds[3]), z]
cut.SliceType.Normal = [0, 0, 1]
cut.UpdatePipeline()
data = sm.Fetch(cut)
array = data.GetPointData().GetArray(name)
values = [array.GetValue(i) for i in range(array.GetNumberOfTuples())]
finite = [v for v in values if not math.isnan(v)]
view = GetActiveViewOrCreate("RenderView")
view.ViewSize = [400, 300]
shown = Show(cut, view)
ColorBy(shown, ("POINTS", name))
GetColorTransferFunction(name).NanOpacity = 0.0
ResetCamera(view)
SaveScreenshot(out, view)
print("points=%d nan=%d max=%r bounds=%s" % (len(values), len(values) - len(finite), max(finite) if finite else None,
                                             ",".join("%g" % b for b in bounds)))
