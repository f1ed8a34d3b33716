#!/usr/bin/python3
"""Runs sidecar_bench and sets its figures against psutil collecting the same figures for the
same processes in the same run, then prints the ratios and the targets.

    bench/sidecar/run_bench.py [path/to/sidecar_bench]
"""
import json
import os
import subprocess
import sys
import time

import psutil

ROUNDS = 10
here = os.path.dirname(os.path.abspath(__file__))
default = os.path.join(here, "..", "..", "build", "gcc", "bench", "sidecar", "sidecar_bench")
bench = sys.argv[1] if len(sys.argv) > 1 else default


def run(*args):
    return json.loads(subprocess.run([bench, *args], check=True, capture_output=True,
                                     text=True).stdout)


def psutil_round(tracked):
    """What one sample needs, done with psutil: identity and CPU time of every process (to build
    the tree and the CPU shares), then memory, I/O and the command line of the tracked ones."""
    for pid in psutil.pids():
        try:
            p = psutil.Process(pid)
            with p.oneshot():
                p.ppid()
                p.name()
                p.create_time()
                p.cpu_times()
                p.status()
                if pid in tracked:
                    p.memory_info()
                    p.io_counters()
                    p.cmdline()
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            pass


ours = run("all", str(ROUNDS))
tracked = set(ours["pids"])
psutil_round(tracked)  # warm up like our priming scan
start = 0.0
for _ in range(ROUNDS):
    time.sleep(0.2)  # the same spacing as our samples, outside the timing
    t0 = time.perf_counter()
    psutil_round(tracked)
    start -= time.perf_counter() - t0
ref_ms = -start / ROUNDS * 1000
ours_ms = ours["meanMicros"] / 1000
ratio = ref_ms / ours_ms if ours_ms > 0 else float("inf")
print(f"all processes under pid 1: {ours['retained']} processes ({ours['scanned']} scanned)")
print(f"  sidecar {ours_ms:.2f} ms per sample, psutil {ref_ms:.2f} ms: "
      f"{ratio:.1f}x faster (target >= 5x) {'ok' if ratio >= 5 else 'MISSED'}")

t = run("tracked", "1000", str(ROUNDS))
t_ms = t["meanMicros"] / 1000
floor_ms = t["floorMicros"] / 1000
list_ms = t["listMicros"] / 1000
above = t_ms / floor_ms if floor_ms > 0 else float("inf")
print(f"1000 tracked processes: {t['retained']} retained, {t_ms:.2f} ms per sample "
      f"(the first after priming {t['firstMicros'] / 1000:.2f} ms) "
      f"(target < 20 ms) {'ok' if t_ms < 20 else 'MISSED'}")
print(f"  floor (pread of the same files, descriptors kept) {floor_ms:.2f} ms: "
      f"{above:.2f}x the floor (target <= 1.25x) {'ok' if above <= 1.25 else 'MISSED'}")
if floor_ms > 0:
    print(f"  listing /proc, which the floor leaves out: {list_ms:.2f} ms "
          f"({list_ms / floor_ms:.2f}x the floor)")

m = run("memory")
extra = (m["filledBytes"] - m["baselineBytes"]) / 2**20
budget = m["budgetBytes"] / 2**20
print(f"history at its limits: {m['entries']} snapshots, {m['entryTotal']} records, "
      f"estimate {m['estimatedBytes'] / 2**20:.1f} MiB; resident {extra:.1f} MiB above the "
      f"{m['baselineBytes'] / 2**20:.1f} MiB baseline (budget {budget:.0f} MiB) "
      f"{'ok' if extra <= budget else 'MISSED'}")
