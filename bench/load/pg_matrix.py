#!/usr/bin/env python3
"""Helpers of pg_matrix.sh (Python standard library only).

  pg_matrix.py run KEY=VALUE...   one measured run: CPU and database counters before, the wrk
                                  run(s), the counters after; prints one JSON record
  pg_matrix.py show JSON          one progress line for a record
  pg_matrix.py table JSONL        the markdown tables of a matrix run

`run` takes: system, scenario, conns, rep, duration, port (of the load balancer), harness (the
shared bench folder), wrk_cpus, wrk_threads, writer (1: one more wrk connection doing
ingest_rot beside a report run, so that the data version keeps moving and the answer caches
mostly miss), pg_url, and the PIDs to watch: instances (comma-separated, the ones behind this
load balancer), instance_ports (their own ports, for /metrics), postmaster, nginx, peer.
"""

import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

TICKS = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """PID and every process below it."""
    out, todo = [], [int(pid)]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def ticks(pids):
    """User plus system CPU ticks of the processes (all their threads)."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def machine():
    """(busy, total, steal) ticks of all CPUs from /proc/stat, and the microseconds in which
    some task waited for a CPU (/proc/pressure/cpu)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    waited = 0
    try:
        with open("/proc/pressure/cpu") as f:
            waited = int(f.readline().split("total=")[1])
    except (OSError, IndexError, ValueError):
        pass
    return sum(v) - idle, sum(v), v[7], waited


def pg_counters(url):
    """Committed transactions and WAL flushes of the whole cluster."""
    if not url:
        return {}
    q = ("select (select sum(xact_commit) from pg_stat_database), wal_sync, wal_write, wal_records "
         "from pg_stat_wal")
    try:
        out = subprocess.run(["psql", url, "-Atc", q], capture_output=True, text=True, timeout=10).stdout
        c, sync, write, records = (int(x) for x in out.strip().split("|"))
        return {"commits": c, "wal_sync": sync, "wal_write": write, "wal_records": records}
    except (ValueError, subprocess.SubprocessError, OSError):
        return {}


def cache_counts(ports):
    hit = miss = 0
    for port in ports:
        try:
            text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
        except OSError:
            continue
        for line in text.splitlines():
            if line.startswith("vantrel_answer_cache_lookups_total"):
                if 'result="hit"' in line:
                    hit += float(line.split()[-1])
                elif 'result="miss"' in line:
                    miss += float(line.split()[-1])
    return hit, miss


def snapshot(a):
    groups = {
        "instances": [int(p) for p in a["instances"].split(",") if p],
        "postgres": tree(a["postmaster"]) if a.get("postmaster") else [],
        "nginx": tree(a["nginx"]) if a.get("nginx") else [],
        "peer": tree(a["peer"]) if a.get("peer") else [],
    }
    snap = {k: ticks(v) for k, v in groups.items()}
    snap["per_instance"] = [ticks([p]) for p in groups["instances"]]
    snap["machine"] = machine()
    snap["pg"] = pg_counters(a.get("pg_url", ""))
    snap["cache"] = cache_counts([p for p in a.get("instance_ports", "").split(",") if p])
    snap["t"] = time.monotonic()
    return snap


def wrk(a, scenario, conns, threads, base):
    return subprocess.Popen(
        ["taskset", "-c", a["wrk_cpus"], "wrk", f"-t{threads}", f"-c{conns}", f"-d{a['duration']}s",
         "--timeout", "10s", "-s", os.path.join(a["harness"], "lib", "scenarios.lua"),
         f"http://127.0.0.1:{a['port']}", "--", scenario, str(base)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def wrk_result(text):
    for line in text.splitlines():
        if line.startswith("@@WRK "):
            return json.loads(line[6:])
    return None


def run(args):
    a = dict(x.split("=", 1) for x in args)
    conns = int(a["conns"])
    threads = min(conns, int(a["wrk_threads"]))
    before = snapshot(a)
    main = wrk(a, a["scenario"], conns, threads, 100000 + int(a.get("rep", 0)) * 10000)
    writer = wrk(a, "ingest_rot", 1, 1, 0) if a.get("writer") == "1" else None
    out = main.communicate()[0]
    wout = writer.communicate()[0] if writer else ""
    after = snapshot(a)
    secs = after["t"] - before["t"]
    r = wrk_result(out)
    rec = {k: a[k] for k in ("system", "scenario", "setting") if k in a}
    rec.update(conns=conns, rep=int(a.get("rep", 0)))
    if r is None:
        rec.update(rps=0.0, p50_us=0, p99_us=0, errors=-1, non2xx=0, requests=0, wrk_tail=out[-300:])
    else:
        d = r["duration_us"] / 1e6
        rec.update(requests=r["requests"], rps=r["requests"] / d if d else 0.0, p50_us=r["p50_us"],
                   p99_us=r["p99_us"], errors=r["connect"] + r["read"] + r["write"] + r["timeout"],
                   non2xx=r["status"])
    w = wrk_result(wout) if writer else None
    if w:
        rec["writer_rps"] = w["requests"] / (w["duration_us"] / 1e6)
        rec["writer_non2xx"] = w["status"]
    for g in ("instances", "postgres", "nginx", "peer"):
        rec[f"cpu_{g}"] = (after[g] - before[g]) / TICKS / secs  # cores kept busy on average
    rec["cpu_instance_max"] = max(
        [(x - y) / TICKS / secs for x, y in zip(after["per_instance"], before["per_instance"])] or [0])
    busy = after["machine"][0] - before["machine"][0]
    total = after["machine"][1] - before["machine"][1]
    rec["machine_busy"] = busy / total if total else 0.0
    rec["machine_steal"] = (after["machine"][2] - before["machine"][2]) / total if total else 0.0
    rec["cpu_wait"] = (after["machine"][3] - before["machine"][3]) / 1e6 / secs
    n = max(1, rec["requests"] + int(rec.get("writer_rps", 0) * secs))
    rec["us_instances"] = (after["instances"] - before["instances"] + after["peer"] - before["peer"]) \
        / TICKS / n * 1e6
    rec["us_postgres"] = (after["postgres"] - before["postgres"]) / TICKS / n * 1e6
    pa, pb = after["pg"], before["pg"]
    if pa and pb:
        rec["pg_commits"] = pa["commits"] - pb["commits"]
        rec["wal_sync"] = pa["wal_sync"] - pb["wal_sync"]
        rec["wal_write"] = pa["wal_write"] - pb["wal_write"]
    hits = after["cache"][0] - before["cache"][0]
    misses = after["cache"][1] - before["cache"][1]
    if hits + misses > 0:
        rec["cache_hit"] = hits / (hits + misses)
    print(json.dumps(rec))


def show(line):
    r = json.loads(line)
    hits = f"  hits {r['cache_hit'] * 100:.0f}%" if "cache_hit" in r else ""
    print(f"   {r['scenario']:<10} {r.get('setting', ''):<22} c={r['conns']:<4} {r['system']:<5} "
          f"rep {r['rep']}: {r['rps']:>9,.0f} req/s  p99 {r['p99_us'] / 1000:7.2f} ms  "
          f"bad {max(r['errors'], 0) + r['non2xx']}  cpu inst {r['cpu_instances'] + r['cpu_peer']:.2f} "
          f"pg {r['cpu_postgres']:.2f} nginx {r['cpu_nginx']:.2f}{hits}", flush=True)


# ---- the tables ----------------------------------------------------------------------------

def spread(xs):
    m = statistics.median(xs)
    return f"±{(max(xs) - min(xs)) / 2 / m * 100:.0f}%" if m and len(xs) > 1 else "-"


def rate(x):
    return f"{x:,.0f}" if x >= 100 else f"{x:,.1f}"


def med(rs, key, default=None):
    xs = [r[key] for r in rs if key in r]
    return statistics.median(xs) if xs else default


def cores(rs, key):
    v = med(rs, key)
    return "-" if v is None else f"{v:.2f}"


def num(rs, key, scale=1):
    v = med(rs, key)
    return "-" if v is None else f"{v * scale:.0f}"


def table(path):
    recs = [json.loads(l) for l in open(path) if l.strip()]
    meta = next((r for r in recs if r.get("kind") == "meta"), {})
    runs = [r for r in recs if r.get("kind") != "meta"]
    groups, order = {}, []
    for r in runs:
        k = (r["scenario"], r.get("setting", ""), r["conns"], r["system"])
        if k not in groups:
            order.append(k)
        groups.setdefault(k, []).append(r)
    L = []
    for k in ("commit", "date", "machine", "layout", "settings", "notes"):
        if meta.get(k):
            L.append(f"- {k}: {meta[k]}")
    L.append("")
    L.append("| scenario | setting | conns | system | req/s (median) | runs (req/s) | spread | p50 ms | p99 ms |"
             " errors+non-2xx | cache hits | instances CPU | busiest instance | postgres CPU | nginx CPU |"
             " server µs/req | postgres µs/req | machine busy (steal) | commits per WAL flush |")
    L.append("|---|---|---:|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for k in order:
        rs = groups[k]
        scen, setting, conns, system = k
        rps = [r["rps"] for r in rs]
        bad = sum(max(r["errors"], 0) + r["non2xx"] + r.get("writer_non2xx", 0) for r in rs)
        hit = med(rs, "cache_hit")
        per_flush = "-"
        if scen.startswith("ingest"):
            xs = [r["requests"] / r["wal_sync"] for r in rs if r.get("wal_sync")]
            per_flush = f"{statistics.median(xs):.1f}" if xs else "-"
        cpu_srv = "cpu_peer" if system == "peer" else "cpu_instances"
        pg_us = "-" if system == "peer" else num(rs, "us_postgres")
        L.append(
            f"| {scen} | {setting or '-'} | {conns} | {system} | {rate(statistics.median(rps))} | "
            f"{' / '.join(rate(x) for x in rps)} | {spread(rps)} | {med(rs, 'p50_us') / 1000:.2f} | "
            f"{med(rs, 'p99_us') / 1000:.2f} | {bad} | {'-' if hit is None else f'{hit * 100:.0f}%'} | "
            f"{cores(rs, cpu_srv)} | {'-' if system == 'peer' else cores(rs, 'cpu_instance_max')} | "
            f"{'-' if system == 'peer' else cores(rs, 'cpu_postgres')} | {cores(rs, 'cpu_nginx')} | "
            f"{num(rs, 'us_instances')} | {pg_us} | "
            f"{num(rs, 'machine_busy', 100)}% ({num(rs, 'machine_steal', 100)}%) | {per_flush} |")
    L.append("")
    L.append("CPU columns: cores kept busy on average over the run (user + system time from "
             "/proc/PID/stat; postgres: the postmaster and all its backends). µs/req: that CPU time "
             "over the requests answered (the writer's included). Machine busy: all CPUs of the "
             "machine, other users' work included; steal: time the VM's host gave to others. "
             "Commits per WAL flush: answered ingests over the WAL syncs of pg_stat_wal in the "
             "same run.")
    L.append("")
    ratios = []
    for (scen, setting, conns, system), rs in groups.items():
        if system != "lb1":
            continue
        one = statistics.median(r["rps"] for r in rs)
        three = groups.get((scen, setting, conns, "lb3"))
        peer = groups.get((scen, setting, conns, "peer"))
        if three:
            ratios.append(f"| {scen} | {conns} | 3 / 1 instance | "
                          f"{statistics.median(r['rps'] for r in three) / one:.2f} |")
        if peer:
            ratios.append(f"| {scen} | {conns} | 1 instance / Node peer | "
                          f"{one / statistics.median(r['rps'] for r in peer):.2f} |")
    if ratios:
        L.append("| scenario | conns | ratio | of medians |")
        L.append("|---|---:|---|---:|")
        L += ratios
        L.append("")
    print("\n".join(L))


def main():
    cmds = {"run": lambda a: run(a), "show": lambda a: show(a[0]), "table": lambda a: table(a[0])}
    if len(sys.argv) < 2 or sys.argv[1] not in cmds:
        sys.exit(__doc__)
    cmds[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    main()
