#!/usr/bin/python3
"""How the render scales with workers: the render stage of a solved flight (`--reuse` of its
report) on 1 and on N workers, alternated run by run on the same cores, with wall time, CPU time
and peak memory of each, the ratio of the medians, and whether every output but the report is the same
byte for byte on 1 and N workers.

    /usr/bin/python3 bench/render_scaling_bench.py build/tessaly [--runs 3] [--cores 2-5] [--workers 4]
        [--flight ../shared/data/dji-phantom3-brighton-beach] [--report SOLVED_REPORT] [--before OLD_TESSALY]

Without --report, the flight is built once first (default options, all its stages) and that
build's report is reused. With --before, an earlier build of the program takes its turns in
every run as well, and its outputs are compared with ours.
"""
import argparse
import filecmp
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def timed(cmd: list[str], out: Path) -> dict:
    """Wall seconds, CPU seconds (user + system), peak bytes and exit code of one run writing into `out`."""
    timefile = out / "time"
    with open(out / "log", "w") as log:
        rc = subprocess.run(["/usr/bin/time", "-v", "-o", str(timefile)] + cmd, stdout=log,
                            stderr=subprocess.STDOUT).returncode
    text = timefile.read_text()
    wall = 0.0
    for part in re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", text).group(1).split(":"):
        wall = wall * 60 + float(part)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
    # On a machine shared with other work the wall time follows the load; the CPU time much less.
    cpu = sum(float(re.search(rf"{kind} time \(seconds\): ([\d.]+)", text).group(1)) for kind in ("User", "System"))
    return {"rc": rc, "wall": wall, "cpu": cpu, "peak": peak}


def outputs(folder: Path) -> list[str]:
    """The output files of a run, the report and the bench's own files left out."""
    return sorted(p.name for p in folder.iterdir() if p.name not in ("time", "log") and "report" not in p.name)


def differing(a: Path, b: Path) -> list[str]:
    names = outputs(a)
    if names != outputs(b):
        return ["(file lists differ)"]
    return [n for n in names if not filecmp.cmp(a / n, b / n, shallow=False)]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tessaly", type=Path)
    ap.add_argument("--before", type=Path, help="an earlier build of the program, timed in every run too")
    ap.add_argument("--flight", type=Path, default=REPO.parent / "shared" / "data" / "dji-phantom3-brighton-beach")
    ap.add_argument("--report", type=Path, help="the report of a solved build of the flight")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", default="2-5")
    ap.add_argument("--workers", type=int, default=4)
    a = ap.parse_args()
    if not a.flight.is_dir():
        print(f"no flight at {a.flight}", file=sys.stderr)
        return 1
    binaries = [("ours", a.tessaly)] + ([("before", a.before)] if a.before else [])
    counts = [1, a.workers]
    runs: dict[tuple[str, int], list[dict]] = {}
    failed = False
    with tempfile.TemporaryDirectory(prefix="render_scaling_") as tmp:
        report = a.report
        if report is None:
            solved = Path(tmp) / "solved"
            solved.mkdir()
            x = timed(["taskset", "-c", a.cores, str(a.tessaly), str(a.flight), "-o", str(solved / "ortho.tif")], solved)
            if x["rc"] != 0:
                print(f"the solving build failed: see {solved / 'log'}", file=sys.stderr)
                return 1
            report = solved / "ortho_report.json"
        for r in range(a.runs):
            for workers in counts:
                for name, binary in binaries:
                    out = Path(tmp) / f"{name}_{workers}"
                    shutil.rmtree(out, ignore_errors=True)
                    out.mkdir(parents=True)
                    x = timed(["taskset", "-c", a.cores, str(binary), str(a.flight), "-o", str(out / "ortho.tif"),
                               "--reuse", str(report), "--workers", str(workers)], out)
                    runs.setdefault((name, workers), []).append(x)
                    print(f"run {r + 1} {name} --workers {workers}: {x['wall']:.2f} s, CPU {x['cpu']:.2f} s, "
                          f"peak {x['peak'] / 1e9:.3f} GB, exit {x['rc']}", flush=True)
                    failed |= x["rc"] != 0
            for name, _ in binaries:
                diff = differing(Path(tmp) / f"{name}_1", Path(tmp) / f"{name}_{a.workers}")
                print(f"run {r + 1} {name}: outputs on 1 and {a.workers} workers "
                      + ("the same" if not diff else "differ: " + ", ".join(diff)))
                failed |= bool(diff)
            if a.before:
                diff = differing(Path(tmp) / f"ours_{a.workers}", Path(tmp) / f"before_{a.workers}")
                print(f"run {r + 1}: ours and before on {a.workers} workers "
                      + ("the same" if not diff else "differ: " + ", ".join(diff)))
    for name, _ in binaries:
        one = statistics.median(x["wall"] for x in runs[(name, 1)])
        many = statistics.median(x["wall"] for x in runs[(name, a.workers)])
        peak = max(x["peak"] for x in runs[(name, a.workers)])
        cpu = statistics.median(x["cpu"] for x in runs[(name, a.workers)])
        print(f"{name}: median {one:.2f} s on 1 worker, {many:.2f} s on {a.workers}: {one / many:.2f}x; "
              f"median CPU on {a.workers} workers {cpu:.2f} s; "
              f"highest peak on {a.workers} workers {peak / 1e9:.3f} GB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
