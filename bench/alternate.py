#!/usr/bin/env python3
"""Times two commands in turn, A B A B ..., so that a machine whose speed drifts (another
program starts, the clock steps down) shifts both alike; a run of all of A, then all of B, let
the same pair read 0.91x and 1.21x. Each run is a fresh process started without a shell;
prints one JSON object: per command the medians of wall time (microseconds), peak resident
memory (KB, from /usr/bin/time, over ten runs) and, with --perf, instructions (perf stat, or cachegrind's user-space
count where perf has no counter), over RUNS runs after WARMUP unmeasured ones. The caller pins it (taskset): the commands inherit its cores.

  alternate.py [--runs N] [--warmup N] [--perf] -- A words ::: B words
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def measure(words):
    """Wall time in microseconds of one run of `words`."""
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(words[0], words, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"alternate: {' '.join(words)} failed")
    return wall


def peak(words):
    """Peak resident memory in KB of one run of `words`. Not from this script's own wait4: a
    program started from here keeps, across its exec, the peak of the process it was made
    from (Python's, some 15 MB, which would hide any difference below it); /usr/bin/time
    forks it from a small process instead."""
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, "--"] + words,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1])


def perf_instructions(words):
    """Instructions one run of `words` retired, user and kernel, as perf stat counts them, or
    None where the machine (a virtual one, often) gives perf no such counter."""
    with tempfile.NamedTemporaryFile("r", suffix=".csv") as out:
        subprocess.run(["perf", "stat", "-x", ",", "-e", "instructions", "-o", out.name, "--"]
                       + words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        for line in out.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("instructions"):
                return int(fields[0]) if fields[0].isdigit() else None
    return None


def valgrind_instructions(words):
    """Instructions one run of `words` executed in user space, as cachegrind counts them."""
    with tempfile.NamedTemporaryFile("r", suffix=".out") as out:
        run = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no",
                              f"--cachegrind-out-file={out.name}", "--"] + words,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             check=True)
        for line in run.stderr.splitlines():
            if "I" in line and "refs:" in line:
                return int(line.split("refs:")[1].replace(",", "").strip())
    sys.exit("alternate: cachegrind counted no instructions")


def instructions(words, counter):
    return perf_instructions(words) if counter == "perf" else valgrind_instructions(words)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--perf", action="store_true")
    parser.add_argument("words", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    words = args.words[1:] if args.words[:1] == ["--"] else args.words
    if ":::" not in words:
        sys.exit("alternate: give two commands separated by :::")
    split = words.index(":::")
    pair = [words[:split], words[split + 1:]]
    for _ in range(args.warmup):
        for command in pair:
            measure(command)
    walls, peaks, counts = [[], []], [[], []], [[], []]
    for _ in range(args.runs):
        for side, command in enumerate(pair):
            walls[side].append(measure(command))
    for _ in range(min(args.runs, 10)):
        for side, command in enumerate(pair):
            peaks[side].append(peak(command))
    counter = None
    if args.perf:
        # Without perf's counter, cachegrind's count stands in: user space only, so both
        # sides are counted the same way but the kernel's share of the work is left out.
        counter = "perf" if perf_instructions(pair[0]) is not None else "cachegrind"
        for _ in range(min(args.runs, 10) if counter == "perf" else 3):
            for side, command in enumerate(pair):
                counts[side].append(instructions(command, counter))
    result = []
    for side in (0, 1):
        entry = {"wall_us": statistics.median(walls[side]),
                 "peak_kb": statistics.median(peaks[side])}
        if counts[side]:
            entry["instructions"] = statistics.median(counts[side])
            entry["counted_by"] = counter
        result.append(entry)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
