#!/usr/bin/env python3
"""Small helpers of bench/load/run.sh (Python standard library only).

    util.py free-port                      a TCP port free on 127.0.0.1
    util.py wait URL PID SECONDS           wait until URL/api/v1/health answers 200
    util.py ids URL                        shell assignments of the seeded departments' and
                                           accounts' row ids, for budgets.lua
    util.py mem PID                        "VmHWM VmRSS" of the process, in kB
    util.py row SCENARIO CONNS WRK_OUT PID one JSON result line from wrk's output and the
                                           process's memory
    util.py table RESULTS_JSONL            the markdown table of the results; exit 3 when a
                                           run had errors
"""

import json
import os
import socket
import sys
import time
import urllib.error
import urllib.request

REALISTIC_DEPTS = ["ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"]
SEEDED_GL = ["4000", "4100", "5000", "5100", "6100", "6110", "6120", "6300", "6310", "6400",
             "6500", "6600"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1])


def wait(url, pid, seconds):
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            print("wait: the server exited", file=sys.stderr)
            return 1
        try:
            with urllib.request.urlopen(url + "/api/v1/health", timeout=2) as resp:
                if resp.status == 200:
                    return 0
        except (OSError, urllib.error.URLError):
            pass
        time.sleep(0.05)
    print(f"wait: no healthy answer from {url} within {seconds} s", file=sys.stderr)
    return 1


def get(url):
    with urllib.request.urlopen(url, timeout=30) as resp:
        return json.loads(resp.read())


def ids(url):
    depts = {d["code"]: d["id"] for d in get(url + "/api/v1/departments")}
    gls = {a["code"]: a["id"] for a in get(url + "/api/v1/gl-accounts")}
    missing = [c for c in REALISTIC_DEPTS if c not in depts] + [c for c in SEEDED_GL if c not in gls]
    if missing:
        print(f"ids: seeded codes missing: {missing}", file=sys.stderr)
        return 1
    print("BENCH_DEPT_IDS=" + ",".join(str(depts[c]) for c in REALISTIC_DEPTS))
    print("BENCH_GL_IDS=" + ",".join(str(gls[c]) for c in SEEDED_GL))
    return 0


def read_mem(pid):
    """VmHWM and VmRSS in kB, or (None, None) once the process is gone."""
    vals = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmHWM", "VmRSS"):
                    vals[key] = int(rest.split()[0])
    except OSError:
        return None, None
    return vals.get("VmHWM"), vals.get("VmRSS")


def mem(pid):
    hwm, rss = read_mem(pid)
    print(f"{hwm or 0} {rss or 0}")


def row(scenario, conns, wrk_out, pid):
    hwm, rss = read_mem(pid)
    rec = {"scenario": scenario, "conns": int(conns), "hwm_kb": hwm, "rss_kb": rss}
    with open(wrk_out, errors="replace") as f:
        text = f.read()
    for line in text.splitlines():
        if line.startswith("BENCH "):
            rec.update(json.loads(line[6:]))
            break
    else:
        rec["failed"] = text.strip()[-300:] or "wrk printed nothing"
    if hwm is None:
        rec["failed"] = (rec.get("failed", "") + " server gone").strip()
    print(json.dumps(rec))


def fmt_ms(us):
    return f"{us / 1000:.2f}"


def table(path):
    with open(path) as f:
        recs = [json.loads(line) for line in f if line.strip()]
    out = ["| scenario | conns | req/s | p50 ms | p99 ms | errors | peak RSS MiB |",
           "|---|---:|---:|---:|---:|---|---:|"]
    flagged = []
    for r in recs:
        mib = "-" if not r.get("hwm_kb") else f"{r['hwm_kb'] / 1024:.1f}"
        if "failed" in r and "requests" not in r:
            out.append(f"| {r['scenario']} | {r['conns']} | - | - | - | **FAILED** | {mib} |")
            flagged.append(f"{r['scenario']} @ {r['conns']}: {r['failed']}")
            continue
        sock = {k: r[k] for k in ("connect", "read", "write", "timeout") if r.get(k)}
        errors = r["non2xx"] + sum(sock.values())
        if errors or "failed" in r:
            details = ([f"non-2xx {r['codes']}"] if r["non2xx"] else []) + \
                    [f"{k} {v}" for k, v in sock.items()]
            if "failed" in r:
                details.append(r["failed"])
            cell = f"**{errors}** ({', '.join(details)})"
            flagged.append(f"{r['scenario']} @ {r['conns']}: {', '.join(details)}"
                           + (f"; first body: {r['sample']}" if r.get("sample") else ""))
        else:
            cell = "0"
        out.append(f"| {r['scenario']} | {r['conns']} | {r['rps']:.0f} | {fmt_ms(r['p50_us'])} "
                   f"| {fmt_ms(r['p99_us'])} | {cell} | {mib} |")
    print("\n".join(out))
    if flagged:
        print(f"\n**{len(flagged)} run(s) with errors:**\n")
        for f_ in flagged:
            print(f"- {f_}")
        return 3
    return 0


def main(argv):
    cmds = {"free-port": (free_port, 0), "wait": (wait, 3), "ids": (ids, 1), "mem": (mem, 1),
            "row": (row, 4), "table": (table, 1)}
    if len(argv) < 2 or argv[1] not in cmds or len(argv) - 2 != cmds[argv[1]][1]:
        print(__doc__, file=sys.stderr)
        return 2
    return cmds[argv[1]][0](*argv[2:]) or 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
