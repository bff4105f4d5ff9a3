#!/usr/bin/python3
"""A whole default build against COLMAP's sparse reconstruction of the same photos, run by run
on the same cores: wall time and peak memory of each, and the ratio ours / COLMAP.

    /usr/bin/python3 bench/peer_build_bench.py build/tessaly [--runs 3] [--cores 4-7] [--before OLD_TESSALY]

Ours: `tessaly FLIGHT --workers N` with an emptied disk cache of its own, so features are
extracted afresh. COLMAP: feature_extractor (CPU, images at 2000 px on the long side, as ours
matches at), exhaustive_matcher and mapper, each on N threads. Both run pinned with taskset
to the same cores, alternated, timed by /usr/bin/time -v; medians are printed with every run.
With --before, an earlier build of the program takes its turn in every run as well.
"""
import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BRIGHTON = REPO.parent / "shared" / "data" / "dji-phantom3-brighton-beach"


def timed(cmd: list[str], cores: str, log: Path) -> tuple[float, float, int]:
    """Wall seconds, peak GB and exit code of a command pinned to `cores`."""
    timefile = log.with_suffix(".time")
    with open(log, "w") as out:
        rc = subprocess.run(["/usr/bin/time", "-v", "-o", str(timefile), "taskset", "-c", cores, *cmd],
                            stdout=out, stderr=subprocess.STDOUT).returncode
    text = timefile.read_text()
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", text)
    wall = 0.0
    for part in m.group(1).split(":"):
        wall = wall * 60 + float(part)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024 / 1e9
    return wall, peak, rc


def colmap_script(flight: Path, work: Path, threads: int) -> list[str]:
    db, sparse = work / "db.db", work / "sparse"
    steps = [
        f"colmap feature_extractor --database_path {db} --image_path {flight} --ImageReader.single_camera 1 "
        f"--SiftExtraction.use_gpu 0 --SiftExtraction.max_image_size 2000 --SiftExtraction.num_threads {threads}",
        f"colmap exhaustive_matcher --database_path {db} --SiftMatching.use_gpu 0 --SiftMatching.num_threads {threads}",
        f"colmap mapper --database_path {db} --image_path {flight} --output_path {sparse} --Mapper.num_threads {threads}",
    ]
    return ["sh", "-c", f"rm -rf {work} && mkdir -p {sparse} && " + " && ".join(steps)]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tessaly", type=Path)
    ap.add_argument("--flight", type=Path, default=BRIGHTON)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", default="4-7")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--before", type=Path, help="an earlier tessaly to time in the same runs")
    a = ap.parse_args()
    if not a.flight.is_dir():
        print(f"skipped: {a.flight} is absent")
        return 0
    if shutil.which("colmap") is None:
        print("skipped: colmap is not installed")
        return 0
    tmp = Path(tempfile.mkdtemp(prefix="peer_build_bench."))
    programs = [("ours", a.tessaly)] + ([("before", a.before)] if a.before else [])
    results: dict[str, list[tuple[float, float, int]]] = {name: [] for name, _ in programs}
    results["COLMAP"] = []
    for run in range(a.runs):
        for name, binary in programs:
            cache = tmp / "cache"
            shutil.rmtree(cache, ignore_errors=True)
            results[name].append(timed([str(binary), str(a.flight), "-o", str(tmp / name / "ortho.tif"), "--workers",
                                        str(a.workers), "--cache-dir", str(cache)], a.cores, tmp / f"{name}{run}.log"))
        results["COLMAP"].append(timed(colmap_script(a.flight, tmp / "colmap", a.workers), a.cores,
                                       tmp / f"colmap{run}.log"))
        line = ", ".join(f"{name} {r[-1][0]:.1f} s {r[-1][1]:.2f} GB (rc {r[-1][2]})" for name, r in results.items())
        ratios = ", ".join(f"{name}/COLMAP {results[name][-1][0] / results['COLMAP'][-1][0]:.2f}" for name, _ in programs)
        print(f"run {run + 1}: {line}; {ratios}", flush=True)
    med = statistics.median
    peer = med(r[0] for r in results["COLMAP"])
    for name, r in results.items():
        print(f"{name}: median {med(x[0] for x in r):.1f} s, peak {max(x[1] for x in r):.2f} GB"
              + ("" if name == "COLMAP" else
                 f", ratio of medians {med(x[0] for x in r) / peer:.2f}, median of ratios "
                 f"{med(x[0] / p[0] for x, p in zip(r, results['COLMAP'])):.2f}"))
    shutil.rmtree(tmp, ignore_errors=True)
    return 0 if all(x[2] == 0 for r in results.values() for x in r) else 1


if __name__ == "__main__":
    sys.exit(main())
