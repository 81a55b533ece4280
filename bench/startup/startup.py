#!/usr/bin/env python3
"""Start-up figures of the plug-in binary: stripped size, time from exec to the listening line (first start,
which creates the master key, and later starts), and resident memory once idle.

    bench/startup/startup.py [path/to/ssl-plugin] [runs]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build/src/app/ssl-plugin")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(data_dir, measure_rss=False):
    env = {"PATH": os.environ.get("PATH", ""), "APP_DATA_DIR": data_dir, "APP_PORT_WEB": str(free_port()),
           "SSL_CONF_DIR": os.path.join(data_dir, "ssl"), "TARVO_FUNC_API": os.path.join(data_dir, "none.sh")}
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = p.stdout.readline()
    elapsed = time.perf_counter() - t0
    if "[ssl] listening on" not in line:
        p.kill()
        raise SystemExit(f"unexpected first line: {line!r}")
    rss = None
    if measure_rss:
        time.sleep(1.0)
        rss = rss_kb(p.pid, "VmRSS")
    p.terminate()
    p.wait()
    return elapsed, rss


def main():
    stripped = tempfile.mktemp()
    shutil.copy(binary, stripped)
    subprocess.run(["strip", stripped], check=True)
    size = os.path.getsize(stripped)
    os.unlink(stripped)

    first, later, rss = [], [], []
    for _ in range(runs):
        d = tempfile.mkdtemp(prefix="ssl-bench-")
        first.append(start(os.path.join(d, "data"))[0])
        e, r = start(os.path.join(d, "data"), measure_rss=len(rss) < 5)
        later.append(e)
        if r:
            rss.append(r)
        shutil.rmtree(d)
    ms = lambda xs: f"median {statistics.median(xs) * 1000:.1f} ms (min {min(xs) * 1000:.1f}, max {max(xs) * 1000:.1f})"
    print(f"binary (stripped):          {size / 1024:.0f} KiB ({size} bytes)")
    print(f"exec -> listening, 1st run: {ms(first)}  [creates database and master key]")
    print(f"exec -> listening, later:   {ms(later)}")
    print(f"idle resident memory:       median {statistics.median(rss) / 1024:.1f} MiB over {len(rss)} runs")


main()
