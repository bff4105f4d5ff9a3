#!/usr/bin/python3
"""Requests per second the studio answers on its job endpoint while idle: `tessaly studio` on a
free loopback port, then wrk against /api/job (two threads, 32 connections, 10 s by default),
pinned to the given cores, the server and wrk on separate ones when there are enough.

    /usr/bin/python3 bench/studio_load_bench.py build/tessaly [--runs 3] [--server-cores 0,1] [--wrk-cores 2,3]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port() -> int:
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def start_studio(binary: str, cores: str, cwd: str):
    """The studio process and the address its banner names."""
    proc = subprocess.Popen(['taskset', '-c', cores, os.path.abspath(binary), 'studio', '--port', str(free_port()),
                             '--no-browser'], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found, url = threading.Event(), []

    def reader():
        for line in proc.stdout:
            m = re.search(r' -> (http://127\.0\.0\.1:\d+/)', line)
            if m and not found.is_set():
                url.append(m.group(1))
                found.set()
        found.set()

    threading.Thread(target=reader, daemon=True).start()
    found.wait(15)
    if not url:
        proc.kill()
        sys.exit('the studio printed no address')
    return proc, url[0]


def requests_per_second(url: str, cores: str, seconds: int) -> float:
    out = subprocess.run(['taskset', '-c', cores, 'wrk', '-t2', '-c32', f'-d{seconds}s', url + 'api/job'],
                         capture_output=True, text=True, check=True).stdout
    non2xx = re.search(r'Non-2xx or 3xx responses: (\d+)', out)
    if non2xx:
        sys.exit(f'wrk saw {non2xx.group(1)} failed responses:\n{out}')
    return float(re.search(r'Requests/sec:\s+([\d.]+)', out).group(1))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('binary')
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--seconds', type=int, default=10)
    ap.add_argument('--server-cores', default='0,1')
    ap.add_argument('--wrk-cores', default='2,3')
    args = ap.parse_args()
    if not shutil.which('wrk'):
        sys.exit('wrk is not installed (Debian package wrk)')
    cwd = tempfile.mkdtemp(prefix='tsl-load-')
    proc, url = start_studio(args.binary, args.server_cores, cwd)
    try:
        time.sleep(0.5)
        rates = []
        for run in range(args.runs):
            rates.append(requests_per_second(url, args.wrk_cores, args.seconds))
            print(f'run {run + 1}: {rates[-1]:,.0f} requests/s', flush=True)
        print(f'median {statistics.median(rates):,.0f} requests/s on /api/job '
              f'(server on cores {args.server_cores}, wrk -t2 -c32 on {args.wrk_cores})')
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(cwd, ignore_errors=True)


if __name__ == '__main__':
    main()
