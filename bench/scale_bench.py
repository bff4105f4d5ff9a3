#!/usr/bin/python3
"""Scaling of a default build with the photo count: wall time, time per photo, the report's
stage times and peak memory for generated flights of growing size.

    /usr/bin/python3 bench/scale_bench.py build/tessaly [--sizes 25,100,300] [--limit-gb 8]

Flights are generated once with tools/flightsim into --data (f25, f100, ...) and reused.
Every build runs under `flock` of --lock (none when empty), pinned with taskset, timed by
/usr/bin/time -v (wall and processor time: on a shared machine the processor seconds per photo are
the steadier measure of how the work grows). The build's resident memory is sampled while it runs so the table can say in
which phase (the stage, or the dense flow, second adjustment, terrain model, seams within
one) it peaked; a build growing past --limit-gb is stopped. Extra build options follow `--`.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
# Photos per flight and legs of the lawnmower pattern; small frames keep 1000 photos tractable.
FLIGHTS = {25: 5, 100: 10, 300: 15, 1000: 25}


def generate(data: Path, photos: int, width: int, height: int) -> Path:
    out = data / f"f{photos}"
    if (out / "truth.json").exists():
        return out
    legs = FLIGHTS.get(photos, max(int(round(photos ** 0.5)), 2))
    cmd = ["/usr/bin/python3", str(REPO / "tools/flightsim/generate.py"), str(out), "--photos", str(photos),
           "--legs", str(legs), "--width", str(width), "--height", str(height), "--supersample", "1",
           "--ortho-gsd", "0.48", "--dsm-gsd", "1.0", "--jobs", "3"]
    print("generating:", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return out


# Log lines that open a phase; the stage lines open theirs by name.
SUBPHASES = [
    (re.compile(r"^  dense matching:"), "dense flow"),
    (re.compile(r"^  2nd adjustment"), "2nd adjustment"),
    (re.compile(r"^  mosaic \d+ x \d+"), "seams"),
    (re.compile(r"^render:"), "render blocks"),
]
STAGE = re.compile(r"^\[(\d(?:-\d)?)/6\] ([a-z +]+)")


def phase_of(line: str, current: str) -> str:
    m = STAGE.match(line)
    if m:
        return m.group(2).split(":")[0].strip()
    for pattern, name in SUBPHASES:
        if pattern.match(line):
            return name
    # The terrain model follows the last adjustment's summary line.
    if line.startswith("  mean ground") and current == "2nd adjustment":
        return "terrain model"
    return current


def descendants(pid: int) -> list[int]:
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            kids = Path(f"/proc/{p}/task/{p}/children").read_text().split()
        except OSError:
            continue
        for k in kids:
            out.append(int(k))
            todo.append(int(k))
    return out


def rss_bytes(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def run_build(binary: Path, flight: Path, out: Path, cores: str, workers: int, limit: float, extra: list[str],
              lock: str = "/work/heavy.lock"):
    out.mkdir(parents=True, exist_ok=True)
    tif = out / f"{flight.name}.tif"
    timefile = out / f"{flight.name}.time"
    # A disk cache of the run's own, emptied first: features are extracted afresh every time, as
    # on a new flight, while the build keeps its default caching.
    disk_cache = out / f"{flight.name}.cache"
    shutil.rmtree(disk_cache, ignore_errors=True)
    cmd = ["/usr/bin/time", "-v", "-o", str(timefile), "taskset", "-c", cores,
           str(binary), str(flight), "-o", str(tif), "--workers", str(workers), "--cache-dir", str(disk_cache), *extra]
    if lock:
        cmd = ["flock", lock, *cmd]
    log_lines: list[tuple[float, str]] = []
    phase = {"name": "start", "peaks": {}, "killed": None, "t0": None}
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def build_pid():
        # flock -> time -> tessaly (taskset execs it); the build is the one named like the binary.
        for p in descendants(proc.pid):
            try:
                if Path(f"/proc/{p}/exe").resolve() == binary.resolve():
                    return p
            except OSError:
                pass
        return None

    def sample():
        pid = None
        while proc.poll() is None:
            if pid is None:
                pid = build_pid()
                if pid is not None:
                    phase["t0"] = time.monotonic()
            if pid is not None:
                r = rss_bytes(pid)
                name = phase["name"]
                phase["peaks"][name] = max(phase["peaks"].get(name, 0), r)
                if r > limit and phase["killed"] is None:
                    phase["killed"] = (r, name)
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    with open(out / f"{flight.name}.log", "w") as log:
        for line in proc.stdout:
            log.write(line)
            log.flush()
            line = line.rstrip("\n")
            log_lines.append((time.monotonic(), line))
            phase["name"] = phase_of(line, phase["name"])
    err = proc.stderr.read()
    proc.wait()
    sampler.join()
    result = {"photos": int(flight.name[1:]), "rc": proc.returncode, "error": err.strip()[-400:],
              "killed": phase["killed"], "phase_peaks": phase["peaks"]}
    if timefile.exists():
        t = timefile.read_text()
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", t)
        result["peak_bytes"] = int(m.group(1)) * 1024 if m else None
        m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", t)
        if m:
            secs = 0.0
            for part in m.group(1).split(":"):
                secs = secs * 60 + float(part)
            result["wall"] = secs
        cpu = [re.search(rf"{k} time \(seconds\): ([\d.]+)", t) for k in ("User", "System")]
        if all(cpu):
            result["cpu"] = sum(float(m.group(1)) for m in cpu)
    # Phase times from the sampled log: each phase lasts until the next one opens.
    times: dict[str, float] = {}
    if phase["t0"] is not None and log_lines:
        current, since = "start", phase["t0"]
        for t, line in log_lines:
            nxt = phase_of(line, current)
            if nxt != current:
                times[current] = times.get(current, 0.0) + t - since
                current, since = nxt, t
        times[current] = times.get(current, 0.0) + log_lines[-1][0] - since
    result["phase_times"] = times
    report = out / f"{flight.name}_report.json"
    if report.exists():
        result["timings"] = json.loads(report.read_text()).get("timings", {})
    return result


def gb(b) -> str:
    return f"{b / 1e9:.2f}" if b else "-"


def print_table(results: list[dict]):
    stages = []
    for r in results:
        for k in r.get("timings", {}):
            if k not in stages:
                stages.append(k)
    phases = []
    for r in results:
        for k in list(r["phase_times"]) + list(r["phase_peaks"]):
            if k not in phases and k != "start":
                phases.append(k)
    short = {s: s.split()[0][:10] for s in stages}
    head = ["photos", "wall s", "s/photo", "cpu s/photo", "peak GB"] + [short[s] + " s" for s in stages]
    print("\nstage times from the report's timings, peak = max RSS (/usr/bin/time -v)")
    print(" | ".join(head))
    for r in results:
        n = r["photos"]
        wall = r.get("wall")
        cpu = r.get("cpu")
        row = [str(n), f"{wall:.1f}" if wall else "-", f"{wall / n:.2f}" if wall else "-",
               f"{cpu / n:.2f}" if cpu else "-", gb(r.get("peak_bytes"))]
        row += [f"{r.get('timings', {}).get(s, float('nan')):.1f}" for s in stages]
        print(" | ".join(row) + ("" if r["rc"] == 0 else f"   FAILED rc {r['rc']}: {r['error'][-200:]}"))
        if r["killed"]:
            print(f"   stopped at {gb(r['killed'][0])} GB in {r['killed'][1]}")
    print("\nper phase (from the log): seconds / peak RSS GB; * marks where the build peaked")
    print("photos | " + " | ".join(phases))
    for r in results:
        peaks = r["phase_peaks"]
        top = max(peaks, key=peaks.get) if peaks else None
        cells = []
        for p in phases:
            t = r["phase_times"].get(p)
            cell = (f"{t:.1f}" if t is not None else "-") + " / " + gb(peaks.get(p))
            cells.append(cell + ("*" if p == top else ""))
        print(f"{r['photos']} | " + " | ".join(cells))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tessaly", type=Path)
    ap.add_argument("--sizes", default="25,100,300")
    ap.add_argument("--data", type=Path, default=Path("/work/scale-data"))
    ap.add_argument("--out", type=Path, default=Path("/tmp/scale_bench"))
    ap.add_argument("--cores", default="4-7")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--width", type=int, default=1000)
    ap.add_argument("--height", type=int, default=750)
    ap.add_argument("--lock", default="/work/heavy.lock", help="file to flock around each build; empty for none")
    ap.add_argument("--limit-gb", type=float, default=8.0, help="stop a build whose memory grows past this")
    ap.add_argument("--json", type=Path, help="also write the figures here")
    ap.add_argument("extra", nargs="*", help="build options after --")
    a = ap.parse_args()
    results = []
    for n in [int(s) for s in a.sizes.split(",") if s]:
        flight = generate(a.data, n, a.width, a.height)
        print(f"building {n} photos ...", flush=True)
        r = run_build(a.tessaly, flight, a.out, a.cores, a.workers, a.limit_gb * 1e9, a.extra, a.lock)
        print(f"  {n}: rc {r['rc']}, {r.get('wall', 0):.1f} s, peak {gb(r.get('peak_bytes'))} GB", flush=True)
        results.append(r)
    print_table(results)
    if a.json:
        a.json.write_text(json.dumps(results, indent=1))
    return 0 if all(r["rc"] == 0 for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
