#!/usr/bin/env python3
"""Side-by-side speed of Velmar (the default, profile-guided build and a plain one) against another UCI engine.

Figures, each the median of several runs taken in turns so that a change in machine load hits
every engine alike:
  - search speed: each engine's own single-threaded `bench` (Velmar's "Speed: N nps" line,
    the other engine's "Nodes/second" line), for both Velmar builds;
  - perft from the start position at depth 6 and Kiwipete at depth 5, timed from the `go perft`
    line to the "Nodes searched" line, node counts checked;
  - `go depth 1` to `bestmove` latency, by tools/go_latency.py.
Only meaningful on an otherwise idle machine. Bench and perft runs are pinned to one processor
(--cpu, by default the last one this process may use): on a virtual machine the processors need
not be alike, and the development machine's first one runs about a quarter slower than its
second, which scattered unpinned runs of the same binary by up to 1.5 times.

    tools/speed_compare.py --velmar build/velmar --plain build-plain/velmar \\
        --other /usr/games/stockfish [--runs 5]

With --levels it first builds the engine once per processor level (build-levels/LEVEL, plain
release builds, or profile-guided ones with --pgo), keeps the levels this processor runs (a
build for a level the processor lacks refuses to start), and prints bench and perft of each
against the other engine, bench signatures checked equal across levels, under a header naming
the processor (lscpu model and family) and the date: one command for a row of docs/speed.md.
A --velmar build, if given as well, is measured beside them as "default".

    tools/speed_compare.py --levels [--pgo] [--velmar build/velmar] [--runs 5]
"""

import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import time

LEVELS = ["x86-64", "x86-64-v2", "x86-64-v3", "x86-64-v3-pext", "x86-64-v4"]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PERFT = [
    ("startpos", "position startpos", 6, 119_060_324),
    ("kiwipete",
     "position fen r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
     5, 193_690_690),
]


PIN = None  # processor for bench and perft runs, or None


def pin():
    if PIN is not None:
        os.sched_setaffinity(0, {PIN})


def run_bench(engine, velmar):
    """Nodes per second and the node count of one bench run."""
    binary = os.path.abspath(engine)
    proc = subprocess.run([binary, "bench"], capture_output=True, text=True, check=True,
                          cwd=os.path.dirname(binary), preexec_fn=pin)
    text = proc.stdout + proc.stderr
    if velmar:
        nps = re.search(r"Speed: (\d+) nps", text)
        nodes = re.search(r"Bench: (\d+) nodes", text)
    else:
        nps = re.search(r"Nodes/second\s*:\s*(\d+)", text)
        nodes = re.search(r"Nodes searched\s*:\s*(\d+)", text)
    if not nps or not nodes:
        sys.exit(f"{engine}: no speed in the bench output:\n{text[-2000:]}")
    return int(nps.group(1)), int(nodes.group(1))


def run_perft(engine, position, depth):
    """Seconds from `go perft` to the total, and the total."""
    proc = subprocess.Popen([os.path.abspath(engine)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1,
                            cwd=os.path.dirname(os.path.abspath(engine)), preexec_fn=pin)

    def send(line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()

    def wait_for(pattern):
        while True:
            line = proc.stdout.readline()
            if not line:
                sys.exit(f"{engine}: output ended while waiting for {pattern}")
            match = re.match(pattern, line)
            if match:
                return match

    send("uci")
    wait_for("uciok")
    send(position)
    send("isready")
    wait_for("readyok")
    start = time.perf_counter()
    send(f"go perft {depth}")
    nodes = int(wait_for(r"Nodes searched\s*:\s*(\d+)").group(1))
    seconds = time.perf_counter() - start
    send("quit")
    proc.wait(timeout=30)
    return seconds, nodes


def processor():
    """The lscpu model name and family, for the header of a table."""
    try:
        text = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown processor"
    fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
    get = lambda key: fields.get(key, "?").strip()
    return f"{get('Model name')}, family {get('CPU family')} model {get('Model')}"


def bench_in_turns(engines, runs):
    """Each engine's bench `runs` times, in turns: {name: [nps]} and {name: {node counts}}."""
    nps = {name: [] for name, _ in engines}
    signatures = {}
    for _ in range(runs):
        for name, path in engines:
            speed, nodes = run_bench(path, name != "other")
            nps[name].append(speed)
            signatures.setdefault(name, set()).add(nodes)
    return nps, signatures


def build_levels(pgo):
    """Builds every level; returns [(level, binary)] for those that start on this processor."""
    runnable = []
    for level in LEVELS:
        folder = os.path.join(ROOT, "build-levels", level)
        if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                            f"-DVELMAR_LEVEL={level}", "-DVELMAR_TESTS=OFF",
                            f"-DVELMAR_PGO={'ON' if pgo else 'OFF'}"],
                           check=True, stdout=subprocess.DEVNULL)
        start = time.time()
        subprocess.run(["cmake", "--build", folder, "-j2", "--target", "velmar"], check=True,
                       stdout=subprocess.DEVNULL)
        binary = os.path.join(folder, "velmar")
        # The start-up processor check: exit status 1 and a message naming what is missing.
        probe = subprocess.run([binary, "--version"], capture_output=True, text=True)
        if probe.returncode != 0:
            print(f"  {level}: not run here ({probe.stderr.strip()})")
            continue
        print(f"  {level}: built in {time.time() - start:.0f} s")
        runnable.append((level, binary))
    return runnable


def levels_main(args):
    print(f"{processor()}; {datetime.date.today().isoformat()}; "
          f"{'profile-guided' if args.pgo else 'plain'} builds per level")
    print("building:")
    sys.stdout.flush()
    velmars = build_levels(args.pgo)
    if args.velmar:
        velmars.append(("default", args.velmar))
    other = ("other", args.other)

    nps, signatures = bench_in_turns(velmars + [other], args.runs)
    base = statistics.median(nps["other"])
    print(f"bench (single thread, each engine's own; median of {args.runs}), "
          f"other {base:.0f} nps:")
    for name, _ in velmars:
        median = statistics.median(nps[name])
        sig = "/".join(str(s) for s in sorted(signatures[name]))
        print(f"  {name:<16} {median:>10.0f} nps  {median / base:5.2f}x  (nodes {sig})")
    all_signatures = set().union(*(signatures[name] for name, _ in velmars))
    print("  signatures " + ("equal at every level" if len(all_signatures) == 1 else "DIFFER"))

    print(f"perft (seconds from go perft to the total; median of {args.runs}):")
    for label, position, depth, expected in PERFT:
        secs = {name: [] for name, _ in velmars + [other]}
        for _ in range(args.runs):
            for name, path in velmars + [other]:
                seconds, nodes = run_perft(path, position, depth)
                if nodes != expected:
                    sys.exit(f"{path}: perft {label} {depth} gave {nodes}, not {expected}")
                secs[name].append(seconds)
        o = statistics.median(secs["other"])
        print(f"  {label} depth {depth}: other {o:.3f} s")
        for name, _ in velmars:
            v = statistics.median(secs[name])
            print(f"    {name:<16} {v:.3f} s  {o / v:5.2f}x")
    if len(all_signatures) != 1:
        sys.exit("bench signatures differ between levels")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velmar", help="the build measured (the README's)")
    parser.add_argument("--levels", action="store_true",
                        help="build and compare every level this processor runs")
    parser.add_argument("--pgo", action="store_true",
                        help="with --levels: profile-guided builds (slower to build)")
    parser.add_argument("--plain", help="a build configured with -DVELMAR_PGO=OFF, for the ratio")
    parser.add_argument("--other", default="/usr/games/stockfish", help="engine compared with")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (median shown)")
    parser.add_argument("--latency-reps", type=int, default=300)
    parser.add_argument("--cpu", default="last",
                        help="processor number for bench and perft, 'last' or 'none'")
    args = parser.parse_args()

    global PIN
    if args.cpu == "last":
        PIN = max(os.sched_getaffinity(0))
    elif args.cpu != "none":
        try:
            PIN = int(args.cpu)
        except ValueError:
            sys.exit(f"--cpu wants a processor number, 'last' or 'none', not {args.cpu!r}")
        if PIN not in os.sched_getaffinity(0):
            sys.exit(f"--cpu {PIN}: not a processor this process may use")
    if PIN is not None:
        print(f"bench and perft pinned to processor {PIN}")
    if args.levels:
        levels_main(args)
        return
    if not args.velmar:
        parser.error("--velmar is needed without --levels")

    velmars = [("velmar", args.velmar)] + ([("velmar-plain", args.plain)] if args.plain else [])
    other = ("other", args.other)

    # 1. Bench, in turns.
    nps, signatures = bench_in_turns(velmars + [other], args.runs)
    print(f"bench (single thread, each engine's own; median of {args.runs}):")
    base = statistics.median(nps["other"])
    for name, path in velmars + [other]:
        median = statistics.median(nps[name])
        sig = "/".join(str(s) for s in sorted(signatures[name]))
        print(f"  {path:<32} {median:>10.0f} nps  {median / base:5.2f}x  (nodes {sig})")
    if args.plain:
        gain = statistics.median(nps["velmar"]) / statistics.median(nps["velmar-plain"])
        same = signatures["velmar"] == signatures["velmar-plain"]
        print(f"  profile-guided / plain: {gain:.3f}x; signatures "
              + ("equal" if same else "DIFFER"))

    # 2. Perft, in turns; the default build only.
    print(f"perft (seconds from go perft to the total; median of {args.runs}):")
    for label, position, depth, expected in PERFT:
        secs = {"velmar": [], "other": []}
        for _ in range(args.runs):
            for name, path in [velmars[0], other]:
                seconds, nodes = run_perft(path, position, depth)
                if nodes != expected:
                    sys.exit(f"{path}: perft {label} {depth} gave {nodes}, not {expected}")
                secs[name].append(seconds)
        v, o = statistics.median(secs["velmar"]), statistics.median(secs["other"])
        print(f"  {label} depth {depth} ({expected} nodes): velmar {v:.3f} s "
              f"({expected / v / 1e6:.1f} Mnps), other {o:.3f} s ({expected / o / 1e6:.1f} Mnps),"
              f" {o / v:.2f}x")

    # 3. Latency.
    print("go depth 1 latency:")
    sys.stdout.flush()
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "go_latency.py"),
                    "--reps", str(args.latency_reps), args.velmar, args.other], check=True)


if __name__ == "__main__":
    main()
