#!/usr/bin/env python3
"""Memory that unfinished requests hold, for two builds side by side.

    python3 bench/api/held_requests.py OLD_BINARY NEW_BINARY [--counts 100,900] [--shapes small,wide]

For each build and each connection count, a fresh copy of the binary is started (see bench/security/findings.py
for how it is kept on loopback) and that many slow clients each send a 55 KB head within the 10 s header clock,
in twenty pieces, then trickle a body at 1.5 KiB/s (above the 1 KiB/s minimum). Shapes of head:
  small: 7,000 one-byte fields and "Content-Length: 100000000" (the report's reproducer);
  wide:  97 fields of 560 bytes, Host and "Content-Length: 60000" (inside the field and body limits).
While they hold on, a console request with a 2 KB head is timed. Printed per row: resident memory before, its
growth at the peak, what stays 5 s after the clients close, the console request's time and status, and the
replies the slow clients got. Quote medians of several runs; the machines are shared and noisy.
"""

import argparse
import collections
import os
import resource
import select
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "security"))
from findings import LOOP, Plugin, proc_status  # noqa: E402

HEAD_TIME = 5.0    # seconds over which each head is sent
HOLD_TIME = 10.0   # seconds of body trickle after the heads
BODY_RATE = 1536   # bytes per second per connection


def head(shape):
    if shape == "small":
        fields = "".join(f"a{i}:b\r\n" for i in range(7000))
        length = 100_000_000
    else:
        fields = "".join(f"X-F{i:02d}: " + "v" * 552 + "\r\n" for i in range(97))
        length = 60_000
    text = f"POST /api/v1/acme/providers/validate HTTP/1.1\r\nHost: {LOOP}\r\n{fields}Content-Length: {length}\r\n\r\n"
    return text.encode()


def console_request(port):
    """A GET of the console's page with a 2 KB head: (seconds, status)."""
    raw = (f"GET / HTTP/1.1\r\nHost: {LOOP}\r\nCookie: " + "c" * 2000 + "\r\nConnection: close\r\n\r\n").encode()
    start = time.monotonic()
    try:
        with socket.create_connection((LOOP, port), timeout=10) as s:
            s.sendall(raw)
            reply = s.recv(64)
    except OSError:
        return time.monotonic() - start, "no reply"
    status = reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/") else "no reply"
    return time.monotonic() - start, status


def replies(conns):
    """Status of what each slow client got so far (without blocking)."""
    seen = collections.Counter()
    for s in conns:
        try:
            data = s.recv(64, socket.MSG_DONTWAIT)
        except BlockingIOError:
            continue
        except OSError:
            seen["reset"] += 1
            continue
        seen[data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "closed"] += 1
    return seen


def run(binary, count, shape):
    with Plugin(binary) as p:
        if not p.ready:
            return None
        rss = lambda: (proc_status(p.pid) or {"rss_kib": 0})["rss_kib"]  # noqa: E731
        time.sleep(1.5)  # past the start-up's own release step
        before = rss()
        peak = before
        data = head(shape)
        conns = []
        for _ in range(count):
            s = socket.create_connection((LOOP, p.port))
            s.setblocking(False)
            conns.append(s)
        pieces = 20
        step = -(-len(data) // pieces)
        console = None
        start = time.monotonic()
        for i in range(pieces):
            for s in conns:
                try:
                    s.send(data[i * step:(i + 1) * step])
                except OSError:
                    pass
            peak = max(peak, rss())
            time.sleep(HEAD_TIME / pieces)
        got = collections.Counter()
        tick = 0.5
        while time.monotonic() - start < HEAD_TIME + HOLD_TIME:
            for s in conns:
                try:
                    s.send(b"x" * int(BODY_RATE * tick))
                except OSError:
                    pass
            peak = max(peak, rss())
            if console is None and time.monotonic() - start > HEAD_TIME + 2:
                console = console_request(p.port)
            time.sleep(tick)
        got = replies(conns)
        peak = max(peak, rss())
        for s in conns:
            s.close()
        time.sleep(5)
        after = rss()
        return {"before": before, "growth": peak - before, "after": after - before, "console": console,
                "replies": dict(got)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--counts", default="100,900")
    ap.add_argument("--shapes", default="small,wide")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"{'build':5} {'shape':6} {'conns':>5} {'RSS KiB':>8} {'growth KiB':>10} {'after 5 s':>9} "
          f"{'console':>14}  slow clients' replies")
    for shape in args.shapes.split(","):
        for count in (int(c) for c in args.counts.split(",")):
            for name, binary in (("old", os.path.abspath(args.old)), ("new", os.path.abspath(args.new))):
                r = run(binary, count, shape)
                if r is None:
                    print(f"{name:5} {shape:6} {count:>5} did not start")
                    continue
                secs, status = r["console"] or (0, "not tried")
                print(f"{name:5} {shape:6} {count:>5} {r['before']:>8} {r['growth']:>+10} {r['after']:>+9} "
                      f"{secs * 1000:>8.0f} ms {status:>3}  {r['replies'] or 'none yet'}", flush=True)


if __name__ == "__main__":
    main()
