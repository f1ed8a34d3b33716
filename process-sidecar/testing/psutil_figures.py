#!/usr/bin/python3
"""Prints, as one JSON object keyed by pid, the figures psutil reads for the given pids."""
import json
import sys

import psutil

out = {}
for arg in sys.argv[1:]:
    p = psutil.Process(int(arg))
    with p.oneshot():
        t = p.cpu_times()
        m = p.memory_info()
        io = p.io_counters()
        out[arg] = {
            "ppid": p.ppid(),
            "createTime": p.create_time(),
            "cpuSeconds": t.user + t.system,
            "rss": m.rss,
            "vms": m.vms,
            "readBytes": io.read_bytes,
            "writeBytes": io.write_bytes,
            "status": p.status(),
            "cmdline": p.cmdline(),
        }
print(json.dumps(out))
