#!/usr/bin/env bash
# The speed comparison with a peer: the same two experiments, the same cells
# and steps, run by airbox and by OpenFOAM on all cores, whole processes timed.
#
#   (a) k-e flow: 128 x 64 x 64 fluid cells of 1 m, inflow 2 m/s at x = 0,
#       wall functions on the floor, zero gradient elsewhere (p fixed at the
#       outflow), e = 0.001, TAU 0.1 s, 20 steps.
#       OpenFOAM: pimpleFoam in PISO mode (one outer corrector, two pressure
#       correctors), RNGkEpsilon, GAMG for p, upwind.
#   (b) one passive scalar in a frozen 2 m/s wind, the same box, inflow
#       concentration 1, 60 steps. OpenFOAM: scalarTransportFoam, upwind,
#       implicit Euler.
#
#   bench/peers/run.sh [-t THREADS] [-w WORKDIR] [-c flow|frozen|all] [-s NXxNYxNZ] [--no-openfoam] [--no-airbox] [AIRBOX ...]
#
# AIRBOX: airbox binaries to time (default build/airbox). THREADS: default
# every processor. -s: other fluid cell counts (a quick check). Prints ns per cell-step (wall seconds * 1e9 / (524288
# fluid cells * steps)) for each side and the ratio OpenFOAM / airbox.
# OpenFOAM's mesh generation and decomposition are not timed, nor is the
# writing of airbox's maps; each solver process is (including its start-up
# and its one write of the results at the end).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
THREADS="$(nproc)"
FX=128 FY=64 FZ=64
WORK="$ROOT/build/peers"
CASES="all"
OPENFOAM=1
AIRBOX=1
BINARIES=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) THREADS="$2"; shift 2 ;;
    -w) WORK="$2"; shift 2 ;;
    -c) CASES="$2"; shift 2 ;;
    -s) IFS=x read -r FX FY FZ <<< "$2"; shift 2 ;;
    --no-openfoam) OPENFOAM=0; shift ;;
    --no-airbox) AIRBOX=0; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) BINARIES+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#BINARIES[@]} -eq 0 ] && [ "$AIRBOX" -eq 1 ] && BINARIES=("$ROOT/build/airbox")
CELLS=$((FX * FY * FZ))
declare -A STEPS=([flow]=20 [frozen]=60)
case "$CASES" in all) LIST=(flow frozen) ;; *) LIST=("$CASES") ;; esac
mkdir -p "$WORK"
RESULTS="$WORK/results.txt"  # appended to by every run

elapsed() {  # elapsed SECONDS-START -> seconds since
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}
ns_per_cell_step() {  # seconds steps
  awk -v s="$1" -v n="$2" -v c="$CELLS" 'BEGIN { printf "%.1f", s * 1e9 / (c * n) }'
}
record() {  # side case seconds
  local ns
  ns="$(ns_per_cell_step "$3" "${STEPS[$2]}")"
  printf '%-40s %-7s %9.2f s %9s ns/cell-step\n' "$1" "$2" "$3" "$ns" | tee -a "$RESULTS"
  echo "$ns" > "$WORK/ns.$(echo "$1" | tr '/ ' '__').$2"
}

echo "machine: $(nproc) processors; load before: $(uptime)" | tee -a "$RESULTS"

# --- airbox
for bin in "${BINARIES[@]+"${BINARIES[@]}"}"; do
  for c in "${LIST[@]}"; do
    dir="$WORK/airbox-$c"
    rm -rf "$dir"
    python3 "$HERE/make_box.py" "$dir" "$c" "$FX" "$FY" "$FZ"
    start=$EPOCHREALTIME
    rc=0
    (cd "$dir" && OMP_NUM_THREADS="$THREADS" "$bin" > stdout.txt 2>&1) || rc=$?
    if [ "$rc" -ne 1 ]; then  # a normal end of airbox is exit code 1
      echo "airbox $bin $c failed with exit code $rc: see $dir" >&2
      exit 1
    fi
    record "airbox $bin" "$c" "$(elapsed "$start")"
  done
done

# --- OpenFOAM
if [ "$OPENFOAM" -eq 1 ]; then
  command -v pimpleFoam >/dev/null || { echo "OpenFOAM missing: run bench/peers/setup.sh" >&2; exit 1; }
  # Debian's build finds its etc/ (controlDict, cell models) through WM_PROJECT_DIR.
  export WM_PROJECT_DIR="${WM_PROJECT_DIR:-/usr/share/openfoam}"
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  header() {  # class object location
    printf 'FoamFile\n{\n    version 2.0;\n    format ascii;\n    class %s;\n    location "%s";\n    object %s;\n}\n' \
      "$1" "$3" "$2"
  }
  mesh_and_decomposition() {  # dir
    local d="$1"
    mkdir -p "$d/system" "$d/constant" "$d/0"
    { header dictionary blockMeshDict system
      cat <<EOD
convertToMeters 1;
vertices ( (0 0 0) ($FX 0 0) ($FX $FY 0) (0 $FY 0) (0 0 $FZ) ($FX 0 $FZ) ($FX $FY $FZ) (0 $FY $FZ) );
blocks ( hex (0 1 2 3 4 5 6 7) ($FX $FY $FZ) simpleGrading (1 1 1) );
edges ();
boundary
(
    inlet  { type patch; faces ( (0 4 7 3) ); }
    outlet { type patch; faces ( (1 2 6 5) ); }
    floor  { type wall;  faces ( (0 3 2 1) ); }
    top    { type patch; faces ( (4 5 6 7) ); }
    sides  { type patch; faces ( (0 1 5 4) (3 7 6 2) ); }
);
mergePatchPairs ();
EOD
    } > "$d/system/blockMeshDict"
    # Slabs along x, y split in three: as many subdomains as threads.
    local nx="$THREADS" ny=1
    if [ $((THREADS % 3)) -eq 0 ] && [ "$THREADS" -ge 6 ]; then nx=$((THREADS / 3)); ny=3; fi
    { header dictionary decomposeParDict system
      cat <<EOD
numberOfSubdomains $THREADS;
method simple;
simpleCoeffs { n ($nx $ny 1); delta 0.001; }
EOD
    } > "$d/system/decomposeParDict"
  }
  control() {  # application steps
    header dictionary controlDict system
    cat <<EOD
application $1;
startFrom startTime;
startTime 0;
stopAt endTime;
endTime $(awk -v n="$2" 'BEGIN { print n * 0.1 }');
deltaT 0.1;
writeControl timeStep;
writeInterval $2;
purgeWrite 0;
writeFormat binary;
writePrecision 6;
writeCompression off;
timeFormat general;
timePrecision 6;
runTimeModifiable false;
EOD
  }
  field() {  # class object internal "patch entries"
    header "$1" "$2" 0
    printf 'dimensions %s;\ninternalField uniform %s;\nboundaryField\n{\n%s\n}\n' "$3" "$4" "$5"
  }
  ZG='    outlet { type zeroGradient; }
    top { type zeroGradient; }
    sides { type zeroGradient; }'

  flow_case() {
    local d="$WORK/openfoam-flow"
    rm -rf "$d"
    mesh_and_decomposition "$d"
    control pimpleFoam 20 > "$d/system/controlDict"
    { header dictionary fvSchemes system
      cat <<'EOD'
ddtSchemes { default Euler; }
gradSchemes { default Gauss linear; }
divSchemes
{
    default none;
    div(phi,U) Gauss upwind;
    div(phi,k) Gauss upwind;
    div(phi,epsilon) Gauss upwind;
    div((nuEff*dev2(T(grad(U))))) Gauss linear;
}
laplacianSchemes { default Gauss linear corrected; }
interpolationSchemes { default linear; }
snGradSchemes { default corrected; }
wallDist { method meshWave; }
EOD
    } > "$d/system/fvSchemes"
    { header dictionary fvSolution system
      cat <<'EOD'
solvers
{
    p { solver GAMG; smoother GaussSeidel; tolerance 1e-6; relTol 0.01; }
    pFinal { $p; relTol 0; }
    "(U|k|epsilon)" { solver smoothSolver; smoother symGaussSeidel; tolerance 1e-05; relTol 0.1; }
    "(U|k|epsilon)Final" { $U; relTol 0; }
}
PIMPLE
{
    nOuterCorrectors 1;
    nCorrectors 2;
    nNonOrthogonalCorrectors 0;
}
EOD
    } > "$d/system/fvSolution"
    { header dictionary transportProperties constant
      printf 'transportModel Newtonian;\nnu 1.5e-05;\n'; } > "$d/constant/transportProperties"
    { header dictionary turbulenceProperties constant
      printf 'simulationType RAS;\nRAS\n{\n    RASModel RNGkEpsilon;\n    turbulence on;\n    printCoeffs on;\n}\n'; } \
      > "$d/constant/turbulenceProperties"
    field volVectorField U "[0 1 -1 0 0 0 0]" "(0 0 0)" "    inlet { type fixedValue; value uniform (2 0 0); }
    floor { type noSlip; }
$ZG" > "$d/0/U"
    field volScalarField p "[0 2 -2 0 0 0 0]" 0 "    inlet { type zeroGradient; }
    floor { type zeroGradient; }
    outlet { type fixedValue; value uniform 0; }
    top { type zeroGradient; }
    sides { type zeroGradient; }" > "$d/0/p"
    field volScalarField k "[0 2 -2 0 0 0 0]" 0.033 "    inlet { type fixedValue; value uniform 0.033; }
    floor { type kqRWallFunction; value uniform 0.033; }
$ZG" > "$d/0/k"
    field volScalarField epsilon "[0 2 -3 0 0 0 0]" 0.001 "    inlet { type fixedValue; value uniform 0.001; }
    floor { type epsilonWallFunction; value uniform 0.001; }
$ZG" > "$d/0/epsilon"
    field volScalarField nut "[0 2 -1 0 0 0 0]" 0 "    inlet { type calculated; value uniform 0; }
    floor { type nutkWallFunction; value uniform 0; }
    outlet { type calculated; value uniform 0; }
    top { type calculated; value uniform 0; }
    sides { type calculated; value uniform 0; }" > "$d/0/nut"
    echo "$d"
  }

  frozen_case() {
    local d="$WORK/openfoam-frozen"
    rm -rf "$d"
    mesh_and_decomposition "$d"
    control scalarTransportFoam 60 > "$d/system/controlDict"
    { header dictionary fvSchemes system
      cat <<'EOD'
ddtSchemes { default Euler; }
gradSchemes { default Gauss linear; }
divSchemes { default none; div(phi,T) Gauss upwind; }
laplacianSchemes { default none; laplacian(DT,T) Gauss linear corrected; }
interpolationSchemes { default linear; }
snGradSchemes { default corrected; }
EOD
    } > "$d/system/fvSchemes"
    { header dictionary fvSolution system
      cat <<'EOD'
solvers
{
    T { solver PBiCGStab; preconditioner DILU; tolerance 1e-06; relTol 0; }
}
SIMPLE { nNonOrthogonalCorrectors 0; }
EOD
    } > "$d/system/fvSolution"
    { header dictionary transportProperties constant; printf 'DT 1.5e-05;\n'; } > "$d/constant/transportProperties"
    field volVectorField U "[0 1 -1 0 0 0 0]" "(2 0 0)" "    inlet { type fixedValue; value uniform (2 0 0); }
    floor { type fixedValue; value uniform (2 0 0); }
$ZG" > "$d/0/U"
    field volScalarField T "[0 0 0 0 0 0 0]" 0 "    inlet { type fixedValue; value uniform 1; }
    floor { type zeroGradient; }
$ZG" > "$d/0/T"
    echo "$d"
  }

  for c in "${LIST[@]}"; do
    if [ "$c" = flow ]; then d="$(flow_case)"; app=pimpleFoam; else d="$(frozen_case)"; app=scalarTransportFoam; fi
    (cd "$d" && blockMesh > log.blockMesh 2>&1) || { echo "blockMesh failed: see $d/log.blockMesh" >&2; exit 1; }
    if [ "$THREADS" -gt 1 ]; then
      (cd "$d" && decomposePar > log.decomposePar 2>&1) || { echo "decomposePar failed: see $d" >&2; exit 1; }
      start=$EPOCHREALTIME
      (cd "$d" && mpirun -np "$THREADS" --oversubscribe "$app" -parallel > "log.$app" 2>&1) || {
        echo "OpenFOAM $app failed: see $d/log.$app" >&2
        exit 1
      }
    else
      start=$EPOCHREALTIME
      (cd "$d" && "$app" > "log.$app" 2>&1) || { echo "OpenFOAM $app failed: see $d/log.$app" >&2; exit 1; }
    fi
    record "openfoam $app" "$c" "$(elapsed "$start")"
  done
fi

echo "load after: $(uptime)" | tee -a "$RESULTS"
# Ratios OpenFOAM / airbox (above 1: airbox faster), from the figures in
# WORKDIR of this run and of earlier runs with the same WORKDIR.
for c in "${LIST[@]}"; do
  app=pimpleFoam; [ "$c" = frozen ] && app=scalarTransportFoam
  [ -f "$WORK/ns.openfoam_$app.$c" ] || continue
  o="$(cat "$WORK/ns.openfoam_$app.$c")"
  for f in "$WORK"/ns.airbox_*."$c"; do
    [ -f "$f" ] || continue
    a="$(cat "$f")"
    b="$(basename "$f" ".$c")"
    awk -v a="$a" -v o="$o" -v b="${b#ns.airbox_}" -v c="$c" \
      'BEGIN { printf "ratio OpenFOAM/airbox %-7s %6.2f   (airbox %s)\n", c, o / a, b }' | tee -a "$RESULTS"
  done
done
