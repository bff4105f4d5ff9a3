#!/usr/bin/python3
"""The seam pass on its own: the render stage of a solved flight (`--reuse` of its report), timed
from the log's "mosaic" line to its "seam lines", with the peak resident memory sampled between
them, for one or more builds of the program taking turns run by run on the same cores. Each
build is stopped after its seams; with --whole it renders too, and the seam files of all builds
are compared byte for byte.

    /usr/bin/python3 bench/seam_pass_bench.py FLIGHT REPORT BUILD [BUILD ...] [--runs 5] [--cores 2-5]
        [--workers 4] [--whole] [--out DIR]

Give the builds as absolute paths. REPORT is the report of an earlier build of FLIGHT (a default build writes it beside its output).
"""
import argparse
import filecmp
import resource
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from scale_bench import rss_bytes  # noqa: E402

SEAM_LINES = re.compile(r"^  seam lines [\d.]+s")


def one_run(binary: Path, flight: Path, report: Path, out: Path, cores: str, workers: int, whole: bool) -> dict:
    """Seconds from the "mosaic" line to "seam lines", the peak sampled between them, the process's
    CPU seconds (user + system, up to its stop; the same work before the seams in every build) and
    the exit code of one build into `out`."""
    out.mkdir(parents=True, exist_ok=True)
    cmd = ["taskset", "-c", cores, str(binary), str(flight), "-o", str(out / "ortho.tif"), "--reuse", str(report),
           "--workers", str(workers)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    state = {"seams": False, "peak": 0}

    def sample():
        # taskset execs the program, so the child's pid is the build's.
        while proc.poll() is None:
            if state["seams"]:
                state["peak"] = max(state["peak"], rss_bytes(proc.pid))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    seconds = None
    with open(out / "log", "w") as log:
        for line in proc.stdout:
            log.write(line)
            if line.startswith("  mosaic "):
                state["seams"] = True
                t0 = time.monotonic()
            m = SEAM_LINES.match(line)
            if m and state["seams"]:
                state["seams"] = False
                # The log's figure has one decimal; the time between the lines has more.
                seconds = time.monotonic() - t0
                if not whole:
                    proc.terminate()
                    break
    proc.wait()
    sampler.join()
    # Runs go one at a time, so the reaped children's usage grew by this run's alone.
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - (before.ru_utime + before.ru_stime)
    return {"rc": 0 if seconds is not None and not whole else proc.returncode, "seconds": seconds,
            "peak": state["peak"], "cpu": cpu}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("flight", type=Path)
    ap.add_argument("report", type=Path)
    ap.add_argument("builds", type=Path, nargs="+")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cores", default="2-5")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--out", type=Path, help="keep each run's files and log here (R_B/: run R, build B)")
    ap.add_argument("--whole", action="store_true",
                    help="let each build render and compare the seam files; else it is stopped after the seams")
    a = ap.parse_args()
    runs: dict[int, list[dict]] = {}
    failed = False
    with tempfile.TemporaryDirectory(prefix="seam_pass_") as tmp:
        for r in range(a.runs):
            for i, binary in enumerate(a.builds):
                out = (a.out or Path(tmp)) / f"{r + 1}_{i}"
                x = one_run(binary, a.flight, a.report, out, a.cores, a.workers, a.whole)
                runs.setdefault(i, []).append(x)
                seconds = "-" if x["seconds"] is None else f"{x['seconds']:.2f} s"
                print(f"run {r + 1} {binary}: seam lines {seconds}, CPU {x['cpu']:.2f} s, "
                      f"seam pass peak {x['peak'] / 1e6:.0f} MB, "
                      f"exit {x['rc']}", flush=True)
                failed |= x["rc"] != 0 or x["seconds"] is None
            if not a.whole:
                continue
            seam_files = [sorted(((a.out or Path(tmp)) / f"{r + 1}_{i}").glob("*seams*")) for i in range(len(a.builds))]
            for i in range(1, len(a.builds)):
                same = len(seam_files[i]) == len(seam_files[0]) > 0 and all(
                    filecmp.cmp(p, q, shallow=False) for p, q in zip(seam_files[0], seam_files[i]))
                print(f"run {r + 1}: seam files of {a.builds[i]} and {a.builds[0]} "
                      + ("the same" if same else "differ"))
                failed |= not same
    for i, binary in enumerate(a.builds):
        xs = [x for x in runs[i] if x["seconds"] is not None]
        if not xs:
            continue
        print(f"{binary}: seam lines median {statistics.median(x['seconds'] for x in xs):.2f} s, "
              f"CPU median {statistics.median(x['cpu'] for x in xs):.2f} s, "
              f"seam pass peak median {statistics.median(x['peak'] for x in xs) / 1e6:.0f} MB "
              f"(highest {max(x['peak'] for x in xs) / 1e6:.0f} MB) over {len(xs)} runs")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
