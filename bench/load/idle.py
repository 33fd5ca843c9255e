#!/usr/bin/env python3
"""Memory of a server holding many idle keep-alive connections.

    bench/load/idle.py --port PORT --pid PID [--conns 10000] [--seconds 60]

Opens CONNS connections to 127.0.0.1:PORT, sends one GET /api/v1/health on each and reads its
answer, keeps every socket open, then reads VmRSS and VmHWM of PID and checks that a new
connection is still served and that the idle ones are still open. Prints a markdown list.
Everything is bounded by --seconds. Python standard library only; the caller raises the
open-files limit (ulimit -n) above CONNS.
"""

import argparse
import errno
import selectors
import socket
import sys
import time

REQUEST = b"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
IN_FLIGHT = 256  # connects at a time: stays well below the listen backlog


def read_status(pid):
    vals = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS", "Threads"):
                vals[key] = int(rest.split()[0])
    return vals


def complete(buf):
    """True once buf holds a whole answer with Content-Length framing."""
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return True


def open_idle(port, conns, deadline):
    sel = selectors.DefaultSelector()
    done, failed, started = [], {}, 0
    pending = 0

    def fail(sock, why):
        nonlocal pending
        sel.unregister(sock)
        sock.close()
        failed[why] = failed.get(why, 0) + 1
        pending -= 1

    while (started < conns or pending) and time.monotonic() < deadline:
        while started < conns and pending < IN_FLIGHT:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            rc = s.connect_ex(("127.0.0.1", port))
            started += 1
            if rc not in (0, errno.EINPROGRESS):
                s.close()
                why = errno.errorcode.get(rc, str(rc))
                failed[why] = failed.get(why, 0) + 1
                continue
            sel.register(s, selectors.EVENT_WRITE, [b"", False])
            pending += 1
        for key, _ in sel.select(timeout=0.5):
            s, state = key.fileobj, key.data
            if not state[1]:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    fail(s, errno.errorcode.get(err, str(err)))
                    continue
                s.send(REQUEST)  # fits any socket buffer at once
                state[1] = True
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            try:
                chunk = s.recv(4096)
            except OSError as e:
                fail(s, errno.errorcode.get(e.errno, str(e.errno)))
                continue
            if not chunk:
                fail(s, "closed before answering")
                continue
            state[0] += chunk
            if complete(state[0]):
                ok = state[0].startswith(b"HTTP/1.1 200")
                sel.unregister(s)
                pending -= 1
                if ok:
                    done.append(s)
                else:
                    s.close()
                    failed["non-200"] = failed.get("non-200", 0) + 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
        failed["no answer in time"] = failed.get("no answer in time", 0) + 1
    sel.close()
    return done, failed


def still_open(socks):
    """How many of the sockets the server has not closed (no EOF, no error pending)."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    closed = len(sel.select(timeout=0))
    sel.close()
    return len(socks) - closed


def probe(port):
    """Time of one health request on a new connection, in ms, or None when it fails."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(REQUEST)
            buf = b""
            while not complete(buf):
                chunk = s.recv(4096)
                if not chunk:
                    return None
                buf += chunk
            return (time.monotonic() - t0) * 1000 if buf.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--conns", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()

    deadline = time.monotonic() + args.seconds
    before = read_status(args.pid)
    t0 = time.monotonic()
    socks, failed = open_idle(args.port, args.conns, deadline - 5)
    took = time.monotonic() - t0
    time.sleep(1)  # let the server settle into its idle state
    during = read_status(args.pid)
    alive = still_open(socks)
    probe_ms = probe(args.port)
    for s in socks:
        s.close()

    mib = lambda kb: f"{kb / 1024:.1f} MiB"
    per_conn = (during["VmRSS"] - before["VmRSS"]) / max(1, len(socks))
    print(f"- idle connections: {len(socks)} of {args.conns} answered 200 and stayed open "
          f"(opened in {took:.1f} s); {alive} still open after 1 s")
    if failed:
        print("- **failed:** " + ", ".join(f"{k} {v}" for k, v in sorted(failed.items(), key=str)))
    print(f"- VmRSS before: {mib(before['VmRSS'])}, with the idle connections: "
          f"{mib(during['VmRSS'])} ({per_conn:.1f} kB per connection)")
    print(f"- VmHWM (peak) while opening them: {mib(during['VmHWM'])}; threads: "
          f"{before['Threads']} before, {during['Threads']} with them")
    print("- a new connection meanwhile: " +
          ("**no answer**" if probe_ms is None else f"health answered in {probe_ms:.1f} ms"))
    return 0 if not failed and alive == len(socks) and probe_ms is not None else 3


if __name__ == "__main__":
    sys.exit(main())
