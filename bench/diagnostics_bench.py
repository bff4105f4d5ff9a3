#!/usr/bin/python3
"""What `--diagnostics` adds to a build: a plain default build and one with --diagnostics of the
same flight, alternated run by run on the same cores, with wall time, processor time and peak
memory of each and, per run, the ratio of the two times and the difference of the peaks.

    /usr/bin/python3 bench/diagnostics_bench.py build/tessaly [--runs 3] [--cores 6,7] [--before OLD_TESSALY]

Every build has an emptied disk cache of its own, so features are extracted afresh, and is
timed by /usr/bin/time -v. With --before, an earlier build of the program takes its two turns
in every run as well.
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


def timed(binary: Path, flight: Path, out: Path, cores: str, workers: int, diagnostics: bool) -> dict:
    """Wall and processor seconds, peak bytes and exit code of one build into `out`."""
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    timefile = out / "time"
    cmd = ["/usr/bin/time", "-v", "-o", str(timefile), "taskset", "-c", cores, str(binary), str(flight),
           "-o", str(out / "ortho.tif"), "--workers", str(workers), "--cache-dir", str(out / "cache")]
    if diagnostics:
        cmd.append("--diagnostics")
    with open(out / "log", "w") as log:
        rc = subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT).returncode
    text = timefile.read_text()
    wall = 0.0
    for part in re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", text).group(1).split(":"):
        wall = wall * 60 + float(part)
    cpu = sum(float(re.search(rf"{k} time \(seconds\): ([\d.]+)", text).group(1)) for k in ("User", "System"))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
    return {"rc": rc, "wall": wall, "cpu": cpu, "peak": peak}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tessaly", type=Path)
    ap.add_argument("--before", type=Path, help="an earlier build of the program, timed in every run too")
    ap.add_argument("--flight", type=Path, default=REPO / "samples" / "flight")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", default="4-7")
    ap.add_argument("--workers", type=int, default=4)
    a = ap.parse_args()
    binaries = [("ours", a.tessaly)] + ([("before", a.before)] if a.before else [])
    runs: dict[tuple[str, bool], list[dict]] = {}
    with tempfile.TemporaryDirectory(prefix="diag_bench_") as tmp:
        for r in range(a.runs):
            for name, binary in binaries:
                for diagnostics in (False, True):
                    x = timed(binary, a.flight, Path(tmp) / f"{name}_{int(diagnostics)}", a.cores, a.workers, diagnostics)
                    runs.setdefault((name, diagnostics), []).append(x)
                    print(f"run {r + 1} {name} {'--diagnostics' if diagnostics else 'plain'}: rc {x['rc']}, "
                          f"{x['wall']:.1f} s, cpu {x['cpu']:.1f} s, peak {x['peak'] / 1e9:.2f} GB", flush=True)
    failed = False
    for name, _ in binaries:
        plain, diag = runs[(name, False)], runs[(name, True)]
        failed |= any(x["rc"] != 0 for x in plain + diag)
        walls = [d["wall"] / p["wall"] for p, d in zip(plain, diag)]
        cpus = [d["cpu"] / p["cpu"] for p, d in zip(plain, diag)]
        peaks = [(d["peak"] - p["peak"]) / 1e9 for p, d in zip(plain, diag)]
        print(f"{name}: plain median {statistics.median(x['wall'] for x in plain):.1f} s, "
              f"{max(x['peak'] for x in plain) / 1e9:.2f} GB; --diagnostics / plain wall "
              f"{', '.join(f'{w:.2f}' for w in walls)} (median {statistics.median(walls):.2f}), cpu "
              f"{', '.join(f'{c:.2f}' for c in cpus)} (median {statistics.median(cpus):.2f}); peak added GB "
              f"{', '.join(f'{p:+.2f}' for p in peaks)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
