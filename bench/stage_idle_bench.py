#!/usr/bin/python3
"""Where a build leaves its workers idle: the threads that want a processor, stage by stage.

    /usr/bin/python3 bench/stage_idle_bench.py build/tessaly [other/tessaly] [--data DIR]
        [--cpus 0-3] [--workers 4] [--until "[4/6]"] [--rounds 3] [--lines 0.3]

The build runs pinned with taskset. Every few milliseconds the states of its threads are read
from /proc/PID/task/*/stat; a thread in state R runs or waits for a processor, so on a shared,
oversubscribed machine the count of such threads still says how many workers the build keeps
busy, where wall and processor seconds say more about the neighbours. Idle thread-seconds are
(workers - runnable) over time, charged to the log line printed last: per stage, and per line
where they pass --lines. Two binaries run in turn, --rounds pairs, for a comparison of shares.
"""
import argparse
import glob
import os
import statistics
import subprocess
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def runnable(pid: int) -> int:
    n = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/stat"):
        try:
            with open(stat) as f:
                n += f.read().rsplit(")", 1)[1].split()[0] == "R"
        except (OSError, IndexError):
            pass  # the thread ended meanwhile
    return n


def run(binary: str, args) -> list:
    """[(log line, seconds, idle thread-seconds)] in log order, up to --until."""
    out = Path(f"/tmp/stage_idle_{os.getpid()}/o.tif")
    out.parent.mkdir(parents=True, exist_ok=True)
    cmd = ["taskset", "-c", args.cpus, binary, str(args.data), "-o", str(out), "--workers", str(args.workers),
           "--disk-cache-gb", "0"]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    rows = [["(start)", 0.0, 0.0]]
    lock = threading.Lock()
    done = threading.Event()

    def sample():
        last = time.monotonic()
        while not done.is_set():
            busy = min(runnable(p.pid), args.workers)
            now = time.monotonic()
            with lock:
                rows[-1][1] += now - last
                rows[-1][2] += (now - last) * (args.workers - busy)
            last = now
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    for line in p.stdout:
        with lock:
            rows.append([line.rstrip(), 0.0, 0.0])
        if args.until and args.until in line:
            break
    done.set()
    sampler.join()
    p.kill()
    p.wait()
    return rows


def stages(rows: list) -> dict:
    out, stage = {}, "(start)"
    for line, secs, idle in rows:
        if line.startswith("[") and "/" in line.split("]")[0]:
            stage = line.split("]", 1)[1].split(":")[0].strip()
        s = out.setdefault(stage, [0.0, 0.0])
        s[0] += secs
        s[1] += idle
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--data", default=REPO.parent / "shared/data/dji-phantom3-brighton-beach")
    ap.add_argument("--cpus", default="0-3")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--until", default="[4/6]", help="stop the build at the log line holding this")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--lines", type=float, default=0.3, help="list log lines with more idle thread-seconds")
    args = ap.parse_args()
    shares = {b: [] for b in args.binaries}
    for r in range(args.rounds):
        order = args.binaries if r % 2 == 0 else list(reversed(args.binaries))
        for b in order:
            rows = run(b, args)
            total = sum(s for _, s, _ in rows) * args.workers
            idle = sum(i for _, _, i in rows)
            shares[b].append(idle / max(total, 1e-9))
            print(f"{b} round {r + 1}: {idle:.2f} of {total:.1f} thread-s idle ({100 * shares[b][-1]:.1f} %)")
            for name, (secs, idle_s) in stages(rows).items():
                print(f"  {name:<24} {secs:6.2f} s  idle {idle_s:5.2f} thread-s")
            for line, secs, idle_s in rows:
                if idle_s >= args.lines:
                    print(f"    {secs:5.2f} s idle {idle_s:4.2f} after: {line[:80]}")
    for b, s in shares.items():
        print(f"{b}: median idle share {100 * statistics.median(s):.1f} % over {len(s)} runs")


if __name__ == "__main__":
    main()
