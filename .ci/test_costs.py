#!/usr/bin/python3
"""Prints the TSL_TEST_COST entries of tests/labels.cmake from the output of ctest runs.

ctest -j starts the tests of greatest COST first. A fresh checkout has no timings of an earlier
run, so the costs written in tests/labels.cmake are all that orders it; when they go stale, a
long test starts late and runs on alone at the end. Measure a whole run on the machine CI runs
on (`bash .ci/run >ci.log 2>&1`, or `ctest --test-dir build -j2 -LE fuzz >ci.log`), then paste
what this prints over the list in tests/labels.cmake:

    /usr/bin/python3 .ci/test_costs.py ci.log [more.log ...] [--min 2]

A test is keyed as labels.cmake keys it (a parameterised test by Suite.Test, so its longest
instance counts; a python test by its ctest name). Within one log a test counts at its longest
(CI runs the unit tests again with the vector paths off); over several logs, at the median of
those that passed it, which evens out a loaded machine.
"""
import argparse
import statistics
import re
import sys

# "  12/1237 Test  #471: NAME ....   Passed   4.27 sec"; a skipped test reads "***Skipped".
LINE = re.compile(r"Test\s+#\d+: (.+?) \.+\s*(?:\*\*\*)?(\w+)\s+([\d.]+) sec")


def key_of(name):
    """The name labels.cmake looks a test's cost up by (tsl_test_cost)."""
    if name.startswith("py."):
        return name
    name = re.sub(r"^[A-Za-z0-9_]+/", "", name)
    m = re.match(r"^([A-Za-z0-9_]+[.][A-Za-z0-9_]+)", name)
    return m.group(1) if m else name


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("logs", nargs="+", help="ctest output (the lines 'Test #N: NAME ... Passed X sec')")
    ap.add_argument("--min", type=float, default=2.0, help="leave out tests shorter than this many seconds")
    args = ap.parse_args()
    runs = {}
    for path in args.logs:
        longest = {}
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = LINE.search(line)
                if not m or m.group(2) != "Passed":
                    continue
                name = m.group(1).strip()
                if name.startswith("fuzz."):
                    continue  # CMakeLists.txt costs them by TSL_FUZZ_SECONDS
                key = key_of(name)
                longest[key] = max(longest.get(key, 0.0), float(m.group(3)))
        for key, s in longest.items():
            runs.setdefault(key, []).append(s)
    seconds = {key: statistics.median(s) for key, s in runs.items()}
    if not seconds:
        sys.exit("no passed tests with their times in " + ", ".join(args.logs))
    rows = sorted(((round(s), k) for k, s in seconds.items() if s >= args.min), key=lambda r: (-r[0], r[1]))
    line = " "
    for cost, key in rows:
        entry = " %s=%d" % (key, max(cost, 1))
        if line.strip() and len(line) + len(entry) > 110:
            print(line)
            line = " "
        line += entry
    if line.strip():
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
