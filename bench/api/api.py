#!/usr/bin/env python3
"""API latency and throughput: wrk with 50 connections against GET /api/v1/acme/certificate of the plug-in
binary, beside nginx serving a static file of the same size on the same machine (the physical ceiling).
Also: resident memory idle, at the peak of the load and after it, and the API's answer time for a new
client while 1,000 idle keep-alive connections and 300 clients stalled in their body are open.

    bench/api/api.py [path/to/ssl-plugin] [runs] [seconds]

Everything listens on 127.0.0.1 and is stopped at the end; the configuration the API lists is made by a
creation whose order fails at once against a closed loopback port, so nothing leaves the machine.
"""
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../build/src/app/ssl-plugin")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
CONNECTIONS = 50
PATH = "/api/v1/acme/certificate"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"nothing listens on {port}")


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def wrk(url):
    out = subprocess.run(["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    lat = {m.group(1): to_ms(m.group(2)) for m in re.finditer(r"^\s+(50|75|90|99)%\s+(\S+)$", out, re.M)}
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return {"rps": rps, "p50": lat["50"], "p99": lat["99"], "errors": errors.group(0) if errors else ""}


IDLE, STALLED, PROBES = 1000, 300, 5
# Resident memory "after load" is read this many seconds after the last run ends: what the process keeps at rest.
AFTER_LOAD = 3.0


def probe_under_idle(port):
    """Answer time of a new request while many idle keep-alive clients and many clients that sent a header
    and stalled their body are open. A probe that gets no answer within 10 s counts as 10 s."""
    held = []
    for _ in range(IDLE):
        s = socket.create_connection(("127.0.0.1", port))
        held.append(s)
    for s in held:
        s.sendall(b"GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n")
    for s in held:
        s.settimeout(10)
        try:
            s.recv(4096)
        except OSError:
            pass
    for _ in range(STALLED):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/v1/acme/providers/validate HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
        held.append(s)
    time.sleep(0.5)
    times, failed = [], 0
    for _ in range(PROBES):
        t0 = time.perf_counter()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/ping", timeout=10) as r:
                r.read()
        except OSError:
            failed += 1
        times.append((time.perf_counter() - t0) * 1000)
    for s in held:
        s.close()
    return statistics.median(times), max(times), failed


def main():
    work = tempfile.mkdtemp(prefix="api-bench-")
    os.chmod(work, 0o755)
    procs = []
    try:
        api_port, nginx_port = free_port(), free_port()
        env = {"PATH": os.environ.get("PATH", ""), "APP_DATA_DIR": os.path.join(work, "data"),
               "APP_PORT_WEB": str(api_port), "APP_LISTEN_ADDR": "127.0.0.1",
               "SSL_CONF_DIR": os.path.join(work, "ssl"), "TARVO_FUNC_API": os.path.join(work, "none.sh"),
               "OPENRESTY_BIN": os.path.join(work, "none-openresty"),
               "ACME_CA_DIR_OVERRIDE": f"http://127.0.0.1:{free_port()}/directory"}
        api = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(api)
        wait_port(api_port)
        time.sleep(1.0)
        idle_rss = status_kb(api.pid, "VmRSS")

        body = json.dumps({"domain": "bench.example.com", "email": "ops@example.com", "ca": "letsencrypt",
                           "challenge_type": "dns01", "dns_provider": "httpreq",
                           "dns_credentials": {"endpoint": "http://127.0.0.1:1/dns"}}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{api_port}{PATH}", data=body, method="POST")
        try:
            urllib.request.urlopen(req, timeout=60).read()
        except urllib.error.HTTPError:
            pass  # the order fails by design; the configuration stays with status "error"
        with urllib.request.urlopen(f"http://127.0.0.1:{api_port}{PATH}") as r:
            reply = r.read()
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "static.json"), "wb") as f:
            f.write(reply)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes auto;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{nginx_port};
    location / {{ root {www}; default_type application/json; }}
  }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(nginx_port)

        probe_median, probe_max, probe_failed = probe_under_idle(api_port)
        time.sleep(1.0)
        results = {"api": [], "nginx": []}
        peak_threads = 0
        for _ in range(runs):
            for name, url in (("api", f"http://127.0.0.1:{api_port}{PATH}"),
                              ("nginx", f"http://127.0.0.1:{nginx_port}/static.json")):
                results[name].append(wrk(url))
            peak_threads = max(peak_threads, status_kb(api.pid, "Threads"))
        peak_rss = status_kb(api.pid, "VmHWM")
        time.sleep(AFTER_LOAD)
        after_rss = status_kb(api.pid, "VmRSS")

        def med(name, key):
            return statistics.median(r[key] for r in results[name])

        print(f"reply body: {len(reply)} bytes; {runs} runs of {seconds} s, wrk -t2 -c{CONNECTIONS}, medians")
        print(f"{'':8}{'req/s':>12}{'p50 ms':>10}{'p99 ms':>10}")
        for name in ("api", "nginx"):
            print(f"{name:8}{med(name, 'rps'):>12.0f}{med(name, 'p50'):>10.2f}{med(name, 'p99'):>10.2f}")
        print(f"api/nginx throughput: {med('api', 'rps') / med('nginx', 'rps'):.2f}; "
              f"p99 ratio: {med('api', 'p99') / med('nginx', 'p99'):.2f}")
        for name in ("api", "nginx"):
            errs = {r["errors"] for r in results[name] if r["errors"]}
            if errs:
                print(f"{name} errors: {'; '.join(sorted(errs))}")
        print(f"api RSS: idle {idle_rss} KiB, peak {peak_rss} KiB, {AFTER_LOAD:.0f} s after load {after_rss} KiB; "
              f"threads at the end of a run {peak_threads}")
        print(f"new request with {IDLE} idle keep-alive + {STALLED} stalled-body clients open: median "
              f"{probe_median:.2f} ms, max {probe_max:.2f} ms, unanswered {probe_failed}/{PROBES}")
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
