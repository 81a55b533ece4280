#!/usr/bin/env python3
"""Runs two builds of the plug-in side by side and shows, for each security finding of the API server, that
the older build is open to it and the newer one is not.

    python3 bench/security/findings.py OLD_BINARY NEW_BINARY [--only ID[,ID...]] [--keep]

Each check starts its own copy of a binary (fresh data directory, own loopback port) together with whatever
local peers it needs (a target that never answers, a stalling CA, an echoing vendor API, a name server that
knows no names). Nothing leaves the loopback interface: every outgoing address the binary could use is pointed
at a loopback port. Exit status 0 only when every row reads "vulnerable" for the old build and "fixed" for the
new one. Needs root (one check serves as an unprivileged user under a thread limit).
"""

import argparse
import concurrent.futures
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LOOP = "127.0.0.1"
VULNERABLE, FIXED, UNCLEAR = "vulnerable", "fixed", "inconclusive"
NOBODY = 65534

# ---------------------------------------------------------------------------------------------------------
# Small tools


def free_port():
    s = socket.socket()
    s.bind((LOOP, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def closed_port():
    """A loopback port nobody listens on: connections to it are refused at once."""
    return free_port()


def proc_status(pid):
    """Threads and VmRSS (KiB) of a running process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
    return {"threads": int(fields["Threads"].strip()), "rss_kib": int(fields["VmRSS"].split()[0])}


def open_sockets(pid):
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    n = 0
    for name in names:
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def mib(kib):
    return f"{kib / 1024:.1f}"


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None

    def error(self):
        j = self.json()
        return j.get("error", "") if isinstance(j, dict) else ""


def parse_head(data):
    """(status, headers, rest) once a whole head is in data, else None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return status, headers, data[end + 4:]


def read_reply(sock, timeout):
    """One HTTP reply from sock (interim 1xx replies skipped), or None on time-out, reset or a closed socket."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        head = parse_head(data)
        if head:
            status, headers, rest = head
            if 100 <= status < 200:
                data = rest
                continue
            length = int(headers.get("content-length", "0") or 0)
            if len(rest) >= length:
                return Reply(status, headers, rest[:length])
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk


def exchange(port, raw, timeout=10.0):
    """Sends raw bytes on a new connection and reads one reply."""
    try:
        s = socket.create_connection((LOOP, port), timeout=timeout)
    except OSError:
        return None
    try:
        s.sendall(raw)
        return read_reply(s, timeout)
    except OSError:
        return None
    finally:
        s.close()


def build(port, method, path, headers=(), body=None, host="default"):
    lines = [f"{method} {path} HTTP/1.1"]
    if host == "default" and not any(k.lower() == "host" for k, _ in headers):
        lines.append(f"Host: {LOOP}:{port}")
    lines += [f"{k}: {v}" for k, v in headers]
    if body is not None:
        body = body.encode() if isinstance(body, str) else body
        lines.append(f"Content-Length: {len(body)}")
    lines.append("Connection: close")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return raw + (body or b"")


def request(port, method, path, headers=(), body=None, timeout=10.0):
    return exchange(port, build(port, method, path, headers, body), timeout)


def show(reply):
    if reply is None:
        return "no reply"
    err = reply.error()
    return f"{reply.status}" + (f" {err[:40]}" if err else "")


# ---------------------------------------------------------------------------------------------------------
# Local peers


class TCPPeer:
    """A loopback TCP server; handle(conn) runs on a thread per connection."""

    def __init__(self):
        self.lock = threading.Lock()
        self.accepted = 0
        self.conns = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOP, 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handle(conn)
        except OSError:
            pass

    def handle(self, conn):
        pass

    def close(self):
        self.closing = True
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass

    @staticmethod
    def read_request(conn, timeout=10.0):
        """(request line, head text, body) of one request, or None."""
        conn.settimeout(timeout)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        text = head.decode("latin-1")
        m = re.search(r"(?im)^content-length:\s*(\d+)", text)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        return text.split("\r\n", 1)[0], text, body


class SilentPeer(TCPPeer):
    """Accepts and never answers: every request to it waits for the client's own time limit."""


class ContinuePeer(TCPPeer):
    """Answers an interim 100 Continue, then the real 200 reply."""

    def handle(self, conn):
        if self.read_request(conn) is None:
            return
        body = b'{"errcode":0,"errmsg":"ok"}'
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n"
                     b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                     + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        conn.close()


class EchoPeer(TCPPeer):
    """A proxy error page that quotes the request it got, Authorization header included."""

    def handle(self, conn):
        req = self.read_request(conn)
        if req is None:
            return
        _, head, body = req
        page = ("proxy error\r\n" + head + "\r\n\r\n").encode("latin-1") + body
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: "
                     + str(len(page)).encode() + b"\r\nConnection: close\r\n\r\n" + page)
        conn.close()


class StallingCA(TCPPeer):
    """An ACME directory that takes `stall` seconds over every request and then fails it."""

    def __init__(self, stall=3.0):
        self.stall = stall
        self.requests = []  # (arrival time, request line)
        self.in_flight = 0
        self.last_done = time.monotonic()
        super().__init__()

    def handle(self, conn):
        req = self.read_request(conn)
        if req is None:
            return
        with self.lock:
            self.requests.append((time.monotonic(), req[0]))
            self.in_flight += 1
        try:
            time.sleep(self.stall)
            body = b'{"type":"urn:ietf:params:acme:error:serverInternal","detail":"stalled"}'
            conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/problem+json\r\n"
                         b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
            conn.close()
        finally:
            with self.lock:
                self.in_flight -= 1
                self.last_done = time.monotonic()

    def count(self):
        with self.lock:
            return len(self.requests)

    def quiet_for(self, seconds):
        with self.lock:
            return self.in_flight == 0 and time.monotonic() - self.last_done >= seconds


class ChallengeCA(TCPPeer):
    """Just enough of an ACME CA to hand out one pending DNS-01 challenge, so that an issuance reaches the
    provider's record publication. Signatures are not checked: nothing here is ever issued."""

    def handle(self, conn):
        req = self.read_request(conn)
        if req is None:
            return
        line = req[0].split(" ")
        method, path = line[0], line[1] if len(line) > 1 else "/"
        base = f"http://{LOOP}:{self.port}"
        status, extra, body = 200, "", {}
        if path == "/directory":
            body = {"newNonce": base + "/nonce", "newAccount": base + "/account", "newOrder": base + "/order"}
        elif path == "/account":
            status, extra, body = 200, f"Location: {base}/acct/1\r\n", {"status": "valid"}
        elif path == "/order":
            status, extra = 201, f"Location: {base}/order/1\r\n"
            body = {"status": "pending", "identifiers": [{"type": "dns", "value": "echo.example.com"}],
                    "authorizations": [base + "/authz/1"], "finalize": base + "/finalize/1"}
        elif path == "/authz/1":
            body = {"status": "pending", "identifier": {"type": "dns", "value": "echo.example.com"},
                    "challenges": [{"type": "dns-01", "url": base + "/chall/1", "status": "pending",
                                    "token": "c2VjdXJpdHktY2hlY2stdG9rZW4"}]}
        elif path == "/nonce":
            pass
        else:
            status, body = 400, {"type": "urn:ietf:params:acme:error:malformed", "detail": "not offered"}
        payload = b"" if method == "HEAD" else json.dumps(body).encode()
        conn.sendall((f"HTTP/1.1 {status} X\r\nReplay-Nonce: n{time.monotonic_ns()}\r\n{extra}"
                      f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
                      "Connection: close\r\n\r\n").encode() + payload)
        conn.close()


class EmptyNameServer:
    """A UDP name server that knows no names (NXDOMAIN for every question), so CNAME look-ups stay local."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOOP, 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                q, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            if len(q) < 12:
                continue
            i = 12
            while i < len(q) and q[i] != 0:
                i += q[i] + 1
            question = q[12:i + 5]
            flags = 0x8000 | (q[2] & 0x01) << 8 | 0x0080 | 3  # reply, RD as asked, RA, NXDOMAIN
            answer = q[:2] + flags.to_bytes(2, "big") + b"\x00\x01\x00\x00\x00\x00\x00\x00" + question
            try:
                self.sock.sendto(answer, peer)
            except OSError:
                pass

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------------------------------------------------
# The plug-in under test

VENDOR_BASES = ["ALIDNS_API_BASE", "DNSPOD_API_BASE", "HUAWEICLOUD_API_BASE", "VOLCENGINE_API_BASE",
                "CLOUDFLARE_API_BASE", "GODADDY_API_BASE", "CLOUDNS_API_BASE", "ROUTE53_API_BASE",
                "AZUREDNS_API_BASE", "AZUREDNS_AUTH_BASE", "BUNNY_API_BASE", "TELEGRAM_API_BASE"]


class Plugin:
    """One running copy of a binary with its own data directory and port."""

    def __init__(self, binary, env=None, as_user=None, nproc=None, keep=False):
        self.root = tempfile.mkdtemp(prefix="sec-finding-")
        self.keep = keep
        os.chmod(self.root, 0o755)
        for d in ("data", "ssl"):
            os.mkdir(os.path.join(self.root, d))
        func_api = os.path.join(self.root, "func_api.sh")
        with open(func_api, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(func_api, 0o755)
        self.port = free_port()
        self.names = EmptyNameServer()
        full = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                "APP_PORT_WEB": str(self.port), "APP_LISTEN_ADDR": LOOP,
                "APP_DATA_DIR": os.path.join(self.root, "data"), "SSL_CONF_DIR": os.path.join(self.root, "ssl"),
                "TARVO_FUNC_API": func_api, "OPENRESTY_BIN": "/bin/true",
                # Every address the binary could reach out to stays on loopback.
                "ACME_CA_DIR_OVERRIDE": f"http://{LOOP}:{closed_port()}/directory",
                "ACME_DNS_RESOLVERS": f"{LOOP}:{self.names.port}"}
        for name in VENDOR_BASES:
            full[name] = f"http://{LOOP}:{closed_port()}"
        full.update(env or {})
        cmd = [binary]
        if as_user is not None:
            for dirpath, dirnames, filenames in os.walk(self.root):
                for n in [dirpath] + [os.path.join(dirpath, x) for x in dirnames + filenames]:
                    os.chown(n, as_user, as_user)
            cmd = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--clear-groups",
                   "prlimit", f"--nproc={nproc}", "--", binary]
        self.log_path = os.path.join(self.root, "stdout.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, env=full, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True, cwd=self.root)
        self.pid = self.proc.pid
        self.ready = self._wait_ready()

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            r = request(self.port, "GET", "/api/ping", timeout=1)
            if r is not None and r.status == 200:
                return True
            time.sleep(0.05)
        return False

    def alive(self):
        return self.proc.poll() is None

    def status(self):
        return proc_status(self.pid)

    def stdout(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def get(self, path, headers=(), timeout=10):
        return request(self.port, "GET", path, headers, timeout=timeout)

    def send(self, method, path, body=None, headers=(), timeout=10):
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        return request(self.port, method, path, headers, body, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        self.names.close()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def signal_name(returncode):
    if returncode is None:
        return "running"
    if returncode < 0:
        try:
            return signal.Signals(-returncode).name
        except ValueError:
            return f"signal {-returncode}"
    return f"exit {returncode}"


def judge(vulnerable, fixed):
    if vulnerable and not fixed:
        return VULNERABLE
    if fixed and not vulnerable:
        return FIXED
    return UNCLEAR


def not_started(p):
    return UNCLEAR, f"did not start ({signal_name(p.proc.poll())})"


# ---------------------------------------------------------------------------------------------------------
# The checks. Each takes a binary and answers (verdict, evidence) for it.

CERT_ROUTE = "/api/v1/acme/certificate"
NOTIFY_ROUTE = "/api/v1/acme/notify"
NOTIFY_TEST = "/api/v1/acme/notify/test"


def check_rebinding(binary, keep):
    with Plugin(binary, keep=keep) as p:
        if not p.ready:
            return not_started(p)
        name = f"rebind.example:{p.port}"
        rebound = p.get(CERT_ROUTE, [("Host", name), ("Origin", f"http://{name}"), ("Sec-Fetch-Site", "same-origin")])
        own = p.get(CERT_ROUTE, [("Origin", f"http://{LOOP}:{p.port}"), ("Sec-Fetch-Site", "same-origin")])
    if rebound is None or own is None:
        return UNCLEAR, "no reply"
    ev = f"rebind.example: {rebound.status}; 127.0.0.1: {own.status}"
    return judge(rebound.status == 200, rebound.status == 403 and own.status == 200), ev


def check_same_site(binary, keep):
    with Plugin(binary, {"APP_ALLOWED_HOSTS": "router.example.com"}, keep=keep) as p:
        if not p.ready:
            return not_started(p)

        def delete(origin):
            return p.send("DELETE", NOTIFY_ROUTE, headers=[("Host", "router.example.com"), ("Origin", origin),
                                                          ("Sec-Fetch-Site", "same-site")])
        neighbour = delete("https://blog.example.com")
        own = delete("https://router.example.com")
    if neighbour is None or own is None:
        return UNCLEAR, "no reply"
    ev = f"Origin blog.example.com: {show(neighbour)}; Origin router.example.com: {own.status}"
    return judge(neighbour.status == 200,
                 neighbour.status == 403 and "拒绝跨站请求" in neighbour.error() and own.status == 200), ev


def set_target(p, url, kind="webhook"):
    r = p.send("PUT", NOTIFY_ROUTE, {"kind": kind, "url": url})
    return r is not None and r.status == 200


def fire(port, raw, n):
    """Opens n connections and sends raw on each; returns the sockets (replies unread)."""
    socks = []
    for _ in range(n):
        s = socket.create_connection((LOOP, port), timeout=5)
        s.sendall(raw)
        socks.append(s)
    return socks


def collect(socks, wait):
    """Statuses of the replies that come within wait seconds ("none" where none came)."""
    statuses = {}
    deadline = time.monotonic() + wait
    for s in socks:
        r = read_reply(s, max(0.05, deadline - time.monotonic()))
        key = str(r.status) if r else "none"
        statuses[key] = statuses.get(key, 0) + 1
        s.close()
    return statuses


def fmt_counts(counts):
    return " ".join(f"{n}×{k}" for k, n in sorted(counts.items()))


THREAD_LIMIT = 16
THREAD_REQUESTS = 80


def check_thread_limit(binary, keep):
    silent = SilentPeer()
    try:
        with Plugin(binary, as_user=NOBODY, nproc=THREAD_LIMIT, keep=keep) as p:
            if not p.ready:
                return not_started(p)
            if not set_target(p, f"http://{LOOP}:{silent.port}/hook"):
                return UNCLEAR, "target not saved"
            socks = []
            for _ in range(THREAD_REQUESTS):
                try:
                    socks += fire(p.port, build(p.port, "POST", NOTIFY_TEST, body=""), 1)
                except OSError:
                    break  # the process is gone
            # Waiting targets time out after 10 s; the process either lives through that or died at once.
            statuses = collect(socks, 13)
            try:
                died = p.proc.wait(3)  # an abort may still be on its way out
            except subprocess.TimeoutExpired:
                died = None
            after = p.get("/api/ping", timeout=2) if died is None else None
            last_words = re.findall(rb"what\(\):\s*([^\n]{0,40})", p.stdout())
    finally:
        silent.close()
    why = f" ({last_words[0].decode(errors='replace').strip()})" if last_words else ""
    ev = (f"{signal_name(died)}{why}; {len(socks)} sent; replies {fmt_counts(statuses)}; "
          f"ping after: {after.status if after else 'none'}")
    return judge(died is not None and died < 0, died is None and after is not None and after.status == 200), ev


WAITING = 300


def check_thread_per_request(binary, keep):
    silent = SilentPeer()
    try:
        with Plugin(binary, keep=keep) as p:
            if not p.ready:
                return not_started(p)
            if not set_target(p, f"http://{LOOP}:{silent.port}/hook"):
                return UNCLEAR, "target not saved"
            time.sleep(0.5)
            before = p.status()
            socks = fire(p.port, build(p.port, "POST", NOTIFY_TEST, body=""), WAITING)
            # Everything that will wait is waiting once the target's connection count settles.
            seen, stable_since = -1, time.monotonic()
            deadline = time.monotonic() + 6
            while time.monotonic() < deadline:
                if silent.accepted != seen:
                    seen, stable_since = silent.accepted, time.monotonic()
                elif time.monotonic() - stable_since > 1.0:
                    break
                time.sleep(0.1)
            during = p.status()
            busy = collect(socks, 1.0)  # what was refused came back at once
            alive = p.alive()
    finally:
        silent.close()
    if not before or not during:
        return UNCLEAR, f"process gone ({signal_name(p.proc.poll())})"
    ev = (f"threads {before['threads']}→{during['threads']}, VmRSS {mib(before['rss_kib'])}→"
          f"{mib(during['rss_kib'])} MiB; {silent.accepted} waiting at target; "
          f"{busy.get('503', 0)}×503")
    grew = during["threads"] - before["threads"]
    return judge(grew >= WAITING * 2 // 3, alive and during["threads"] <= 30 and silent.accepted >= 10), ev


def check_abandoned_renewals(binary, keep):
    ca = StallingCA(3.0)
    try:
        env = {"ACME_CA_DIR_OVERRIDE": f"http://{LOOP}:{ca.port}/directory"}
        with Plugin(binary, env, keep=keep) as p:
            if not p.ready:
                return not_started(p)
            created = p.send("POST", CERT_ROUTE, {
                "domain": "renew.example.com", "email": "me@example.com", "ca": "letsencrypt",
                "challenge_type": "dns01", "dns_provider": "cloudflare",
                "dns_credentials": {"api_token": "tok-renew-check"}}, timeout=30)
            listed = p.get(CERT_ROUTE)
            certs = (listed.json() or {}).get("certificates") or [] if listed else []
            if not certs:
                return UNCLEAR, f"no configuration ({show(created)})"
            per_issue = ca.count()
            start = per_issue
            raw = build(p.port, "POST", f"{CERT_ROUTE}/renew?id={certs[0]['id']}", body="")
            socks = fire(p.port, raw, 6)
            time.sleep(0.5)
            for s in socks:
                s.close()
            deadline = time.monotonic() + 40
            time.sleep(1)
            while time.monotonic() < deadline and not ca.quiet_for(4):
                time.sleep(0.2)
            after = ca.count() - start
    finally:
        ca.close()
    ev = f"CA requests: {per_issue} for the creation, {after} after 6 abandoned renewals"
    if per_issue == 0:
        return UNCLEAR, ev + " (the CA was never asked)"
    return judge(after >= 4 * per_issue, after <= per_issue), ev


# Connections that never end: clients that trickle a body, clients that pipeline and never read.
HOLD_SECONDS = 75
TRICKLERS = 20
PIPELINERS = 20
PIPELINED = 400  # requests per pipelining client: several MiB of replies, beyond any socket buffer


def drain(socks, limit=4.0, idle=0.5):
    """Which sockets the server has closed: recv gives end of stream or a reset (after any data queued)."""
    closed = set()
    last = {s: time.monotonic() for s in socks}
    pending = set(socks)
    for s in socks:
        s.setblocking(False)
    deadline = time.monotonic() + limit
    while pending and time.monotonic() < deadline:
        ready, _, _ = select.select(list(pending), [], [], 0.1)
        for s in ready:
            try:
                data = s.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                closed.add(s)
                pending.discard(s)
            else:
                last[s] = time.monotonic()
        now = time.monotonic()
        for s in list(pending):
            if now - last[s] > idle:
                pending.discard(s)  # quiet and not closed: the server holds it open
    return closed


def check_endless_connections(binary, keep):
    with Plugin(binary, keep=keep) as p:
        if not p.ready:
            return not_started(p)
        sockets_before = open_sockets(p.pid)
        tricklers, broken = [], set()
        head = (f"POST /api/v1/acme/providers/validate HTTP/1.1\r\nHost: {LOOP}:{p.port}\r\n"
                "Content-Type: application/json\r\nContent-Length: 10000\r\n\r\n{").encode()
        for _ in range(TRICKLERS):
            s = socket.create_connection((LOOP, p.port))
            s.sendall(head)
            tricklers.append(s)
        pipeliners = []
        batch = (f"GET /app.js HTTP/1.1\r\nHost: {LOOP}:{p.port}\r\n\r\n" * PIPELINED).encode()
        for _ in range(PIPELINERS):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a small window: replies back up fast
            s.connect((LOOP, p.port))
            s.setblocking(False)
            try:
                s.send(batch)
            except OSError:
                pass
            pipeliners.append(s)
        started = time.monotonic()
        samples, marks = [], [15, 45]  # the server's open sockets along the way
        while time.monotonic() - started < HOLD_SECONDS:
            time.sleep(3)
            if marks and time.monotonic() - started >= marks[0]:
                samples.append(f"{open_sockets(p.pid)} @{marks.pop(0)}s")
            for s in tricklers:
                if s in broken:
                    continue
                try:
                    s.send(b" ")
                except OSError:
                    broken.add(s)
        sockets_held = open_sockets(p.pid)
        closed_trickle = drain([s for s in tricklers if s not in broken]) | broken
        closed_pipe = drain(pipeliners)
        for s in tricklers + pipeliners:
            s.close()
    ev = (f"after {HOLD_SECONDS} s closed by server: trickle {len(closed_trickle)}/{TRICKLERS}, "
          f"pipelined {len(closed_pipe)}/{PIPELINERS}; server sockets {sockets_before} idle, "
          f"{', '.join(samples + [f'{sockets_held} @{HOLD_SECONDS}s'])}")
    return judge(len(closed_trickle) == 0 and len(closed_pipe) == 0,
                 len(closed_trickle) == TRICKLERS and len(closed_pipe) == PIPELINERS), ev


EXTENSION_MIB = 8


def check_chunk_extension(binary, keep):
    with Plugin(binary, keep=keep) as p:
        if not p.ready:
            return not_started(p)
        before = p.status()
        s = socket.create_connection((LOOP, p.port))
        s.sendall((f"POST /api/v1/acme/providers/validate HTTP/1.1\r\nHost: {LOOP}:{p.port}\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n3;ext=").encode())
        piece = b"e" * 65536
        total = EXTENSION_MIB << 20
        sent, answered, refused_at = 0, None, None
        started = time.monotonic()
        s.setblocking(False)
        while sent < total and time.monotonic() - started < 20:
            r, w, _ = select.select([s], [s], [], 0.5)
            if r:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                head = parse_head(data) if data else None
                answered = head[0] if head else "closed"
                refused_at = time.monotonic() - started
                break
            if w:
                try:
                    sent += s.send(piece)
                except BlockingIOError:
                    pass
                except OSError:
                    answered, refused_at = "reset", time.monotonic() - started
                    break
        if answered is None:
            # Everything sent; a server that reads on is still holding the extension in memory.
            s.setblocking(True)
            time.sleep(1.0)
            r, _, _ = select.select([s], [], [], 0.5)
            if r:
                data = s.recv(65536)
                head = parse_head(data) if data else None
                answered = head[0] if head else "closed"
        during = p.status()
        s.close()
    if not before or not during:
        return UNCLEAR, "process gone"
    grew = during["rss_kib"] - before["rss_kib"]
    if answered is None:
        ev = f"{sent >> 20} MiB of extension read, no reply; VmRSS +{mib(grew)} MiB"
    else:
        ev = f"{answered} after {refused_at:.2f} s ({sent >> 10} KiB sent); VmRSS +{mib(grew)} MiB"
    return judge(answered is None and grew >= 4096, answered == 400 and grew < 4096), ev


def check_trailer_origin(binary, keep):
    with Plugin(binary, keep=keep) as p:
        if not p.ready:
            return not_started(p)
        raw = (f"DELETE {NOTIFY_ROUTE} HTTP/1.1\r\nHost: {LOOP}:{p.port}\r\nTransfer-Encoding: chunked\r\n"
               "Connection: close\r\n\r\n0\r\nOrigin: http://evil.example\r\n\r\n").encode()
        r = exchange(p.port, raw)
    if r is None:
        return UNCLEAR, "no reply"
    ev = f"trailer Origin: {show(r)}"
    return judge(r.status == 403 and "拒绝跨站请求" in r.error(), r.status == 200), ev


FORGED = "[POST] /api/v1/acme/certificate 127.0.0.1:1 1s"


def check_log_forgery(binary, keep):
    with Plugin(binary, keep=keep) as p:
        if not p.ready:
            return not_started(p)
        target = "/x%0a[POST]%20/api/v1/acme/certificate%20127.0.0.1:1%201s%0d%1b[2J%00"
        r = exchange(p.port, build(p.port, "GET", target))
        time.sleep(0.2)
        out = p.stdout()
    lines = out.split(b"\n")
    forged = [line for line in lines if line.startswith(FORGED.encode())]
    escaped = [line for line in lines if b"/x\\x0a[POST]" in line and b"\\x1b" in line and b"\\x00" in line]
    ev = f"reply {r.status if r else '-'}; forged line: {'yes' if forged else 'no'}; escaped: {'yes' if escaped else 'no'}"
    return judge(bool(forged), not forged and bool(escaped)), ev


def check_path_token(binary, keep):
    with Plugin(binary, keep=keep) as p:
        if not p.ready:
            return not_started(p)
        port = closed_port()
        if not set_target(p, f"http://{LOOP}:{port}/hooks/SECRETPATHTOKEN/send?key=K"):
            return UNCLEAR, "target not saved"
        r = p.send("POST", NOTIFY_TEST, "")
    if r is None:
        return UNCLEAR, "no reply"
    err = r.error()
    leaked = "SECRETPATHTOKEN" in err
    at = err.find("/hooks/")
    ev = f"{r.status}: " + (f"…{err[at:at + 34]}…" if at >= 0 else err[:60])
    return judge(leaked, not leaked and r.status == 400 and err.startswith(f"webhook {LOOP}:{port}")), ev


SECRET_TOKEN = "tok-ECHOED-SECRET-12345"


def echoed_run(binary, keep):
    """Creates a DNS-01 configuration whose vendor API answers every request with a page quoting it back.
    The issuance first cleans up stale records (a "preclean" row), then gets a pending challenge from a local
    CA and fails publishing the record (the "issue" row and last_error). Returns (rows, last_error, vendor
    requests) or a (verdict, evidence) pair when the run itself went wrong."""
    echo, ca = EchoPeer(), ChallengeCA()
    try:
        env = {"CLOUDFLARE_API_BASE": f"http://{LOOP}:{echo.port}/client/v4",
               "ACME_CA_DIR_OVERRIDE": f"http://{LOOP}:{ca.port}/directory"}
        with Plugin(binary, env, keep=keep) as p:
            if not p.ready:
                return not_started(p)
            p.send("POST", CERT_ROUTE, {
                "domain": "echo.example.com", "email": "me@example.com", "ca": "letsencrypt",
                "challenge_type": "dns01", "dns_provider": "cloudflare",
                "dns_credentials": {"api_token": SECRET_TOKEN}}, timeout=60)
            logs = p.get("/api/v1/acme/logs?limit=50")
            listed = p.get(CERT_ROUTE)
    finally:
        echo.close()
        ca.close()
    rows = ((logs.json() or {}).get("logs") or []) if logs else []
    certs = ((listed.json() or {}).get("certificates") or []) if listed else []
    return rows, (certs[0].get("last_error") or "") if certs else "", echo.accepted


def quoted(text):
    """What the text shows of the echoed Authorization header."""
    if SECRET_TOKEN in text:
        return "token in clear"
    if "Bearer ***" in text:
        return "Bearer ***"
    return "no Authorization quoted"


def check_echoed_publication(binary, keep):
    run = echoed_run(binary, keep)
    if len(run) == 2:
        return run
    rows, last_error, asked = run
    failed = [r.get("detail") or "" for r in rows if r.get("action") == "issue" and r.get("status") == "failed"]
    if not failed or "proxy error" not in last_error:
        return UNCLEAR, f"vendor asked {asked}×; the issuance did not fail at the vendor: {last_error[:60]}"
    leaked = SECRET_TOKEN in last_error or any(SECRET_TOKEN in d for d in failed)
    ev = f"last_error: {quoted(last_error)}; issue row: {quoted(failed[0])}"
    return judge(leaked, not leaked and "Bearer ***" in last_error), ev


def check_echoed_preclean(binary, keep):
    run = echoed_run(binary, keep)
    if len(run) == 2:
        return run
    rows, _, asked = run
    details = [r.get("detail") or "" for r in rows if r.get("action") == "preclean" and r.get("status") == "failed"]
    if not details or "proxy error" not in details[0]:
        return UNCLEAR, f"vendor asked {asked}×; no preclean row quoting the vendor"
    leaked = SECRET_TOKEN in details[0]
    ev = f"preclean row: {quoted(details[0])}" + ("; line breaks kept" if "\r\n" in details[0] else "")
    return judge(leaked, not leaked and "Bearer ***" in details[0]), ev


def check_interim_reply(binary, keep):
    target = ContinuePeer()
    try:
        with Plugin(binary, keep=keep) as p:
            if not p.ready:
                return not_started(p)
            if not set_target(p, f"http://{LOOP}:{target.port}/robot/send?access_token=abcdef123", "dingtalk"):
                return UNCLEAR, "target not saved"
            r = p.send("POST", NOTIFY_TEST, "")
    finally:
        target.close()
    answer = r.json() if r else None
    if not isinstance(answer, dict) or "status" not in answer:
        return UNCLEAR, f"test reply {show(r)}"
    ev = f"test reply status {answer['status']}, ok {str(answer.get('ok')).lower()}"
    return judge(answer["status"] == 100, answer["status"] == 200), ev


def check_control_byte(binary, keep):
    with Plugin(binary, keep=keep) as p:
        if not p.ready:
            return not_started(p)
        r = p.send("PUT", NOTIFY_ROUTE, {"kind": "webhook", "url": "http://127.0.0.1:1/x\x01y"})
    if r is None:
        return UNCLEAR, "no reply"
    return judge(r.status == 200, r.status == 400), f"url with \\x01: {show(r)}"


def check_host_count(binary, keep):
    with Plugin(binary, keep=keep) as p:
        if not p.ready:
            return not_started(p)
        none = exchange(p.port, build(p.port, "GET", "/api/ping", host=None))
        two = exchange(p.port, build(p.port, "GET", "/api/ping",
                                     [("Host", f"{LOOP}:{p.port}"), ("Host", "evil.example")], host=None))
        one = p.get("/api/ping")
    if none is None or two is None or one is None:
        return UNCLEAR, "no reply"
    ev = f"no Host: {none.status}; two Host: {two.status}; one Host: {one.status}"
    return judge(none.status == 200 and two.status == 200,
                 none.status == 400 and two.status == 400 and one.status == 200), ev


# (id, finding, check, whether old and new may run at the same time)
CHECKS = [
    ("1", "DNS rebinding (foreign Host)", check_rebinding, True),
    ("2", "Sec-Fetch-Site same-site skips Origin", check_same_site, True),
    ("3", "abort when no thread can be made", check_thread_limit, False),  # one user's thread count
    ("4", "one thread per waiting request", check_thread_per_request, True),
    ("5", "abandoned renewals each order", check_abandoned_renewals, True),
    ("6", "connections that never end", check_endless_connections, True),
    ("7a", "chunk extension without limit", check_chunk_extension, True),
    ("7b", "trailer fields join headers", check_trailer_origin, True),
    ("8", "forged request-log lines", check_log_forgery, True),
    ("9", "webhook path token in errors", check_path_token, True),
    ("10a", "echoed credentials: record publication", check_echoed_publication, True),
    ("10b", "echoed credentials: stale-record clean-up", check_echoed_preclean, True),
    ("11a", "100 Continue read as the reply", check_interim_reply, True),
    ("11b", "control byte in notify url", check_control_byte, True),
    ("11c", "no Host / two Host lines", check_host_count, True),
]


def run_pair(check, parallel, old, new, keep):
    def guarded(binary):
        try:
            return check(binary, keep)
        except Exception as e:  # a broken check reads as inconclusive, never as a pass
            return UNCLEAR, f"check failed: {type(e).__name__}: {e}"
    if not parallel:
        return guarded(old), guarded(new)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        a, b = pool.submit(guarded, old), pool.submit(guarded, new)
        return a.result(), b.result()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--only", help="comma-separated row ids to run (default: all)")
    ap.add_argument("--keep", action="store_true", help="keep each run's data directory and stdout")
    args = ap.parse_args()
    for b in (args.old, args.new):
        if not os.access(b, os.X_OK):
            sys.exit(f"not an executable: {b}")
    if os.geteuid() != 0:
        sys.exit("run as root: the thread-limit row serves as an unprivileged user")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard) if hard != resource.RLIM_INFINITY else (8192, hard))
    old, new = os.path.abspath(args.old), os.path.abspath(args.new)
    wanted = set(args.only.split(",")) if args.only else None
    checks = [c for c in CHECKS if wanted is None or c[0] in wanted]

    started = time.monotonic()
    results = {}
    # The long-held connections take most of the run's time while costing almost no CPU: they go first, in
    # the background, while the other rows run.
    background = {}
    pool = concurrent.futures.ThreadPoolExecutor(1)
    for cid, _, fn, par in checks:
        if fn is check_endless_connections:
            background[cid] = pool.submit(run_pair, fn, par, old, new, args.keep)
    for cid, name, fn, par in checks:
        if cid in background:
            continue
        results[cid] = run_pair(fn, par, old, new, args.keep)
        print(f"  [{time.monotonic() - started:5.1f} s] {cid} done", file=sys.stderr, flush=True)
    for cid, fut in background.items():
        results[cid] = fut.result()
    pool.shutdown()

    rows = [("#", "finding", "old", "new", "evidence (old | new)")]
    ok = True
    for cid, name, _, _ in checks:
        (ov, oe), (nv, ne) = results[cid]
        ok = ok and ov == VULNERABLE and nv == FIXED
        rows.append((cid, name, ov, nv, f"{oe} | {ne}"))
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for r in rows:
        print("  ".join(r[i].ljust(widths[i]) for i in range(4)) + "  " + r[4])
    print(f"\n{'all findings shown: old vulnerable, new fixed' if ok else 'NOT all findings shown'}"
          f" ({time.monotonic() - started:.0f} s)")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
