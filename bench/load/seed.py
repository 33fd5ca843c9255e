#!/usr/bin/env python3
"""Seeds a running Vantrel through its API for the load benchmarks.

    bench/load/seed.py --url http://127.0.0.1:PORT --set realistic|large [--procs N] [--conns N]
    bench/load/seed.py --url http://127.0.0.1:PORT --check realistic|large

realistic: the 5 seeded departments x every GL account x 12 months of fiscal year 2026, budget
           lines in the versions original and forecast_1, an actual figure for about 85 % of
           the (month, department, account) keys, chosen deterministically.
large:     departments D0001-D0200 and GL accounts G0001-G2100 (created through the API), one
           budget line (original) per department and account for 2026/3 and an actual for each.

Every amount comes from a hash of its key, so two seeds of the same set give the same data. A
budget line that exists already counts as seeded, so a seed can be re-run on the same file.
Requests go over keep-alive connections spread over several processes (the writes themselves
are serialised by the service, so the client only has to keep its queue full). --check asks
the service whether a seed is complete and exits 0 when it is. Python standard library only.
"""

import argparse
import http.client
import json
import multiprocessing
import os
import sys
import threading
import time
import urllib.parse

YEAR = 2026
REALISTIC_DEPTS = ["ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"]
REALISTIC_VERSIONS = ["original", "forecast_1"]
REALISTIC_ACTUAL_PCT = 85
LARGE_DEPTS = 200
LARGE_ACCOUNTS = 2100
LARGE_PERIOD = 3
# Account types of the large set, in turn; revenue accounts favour high figures.
LARGE_TYPES = ["opex", "opex", "opex", "cogs", "headcount", "revenue", "capex"]


def large_dept_code(i):
    return f"D{i + 1:04d}"


def large_gl_code(i):
    return f"G{i + 1:04d}"


def mix(*values):
    """A 32-bit hash of small integers; deterministic across runs (unlike hash())."""
    h = 2166136261
    for p in values:
        h = ((h ^ (p & 0xFFFFFFFF)) * 16777619) & 0xFFFFFFFF
        h ^= h >> 13
        h = (h * 0x5BD1E995) & 0xFFFFFFFF
        h ^= h >> 15
    return h


def budget_amount(d, g, period, version_index):
    base = 1000 + (mix(d, g, period, 1) % 500) * 100  # 1,000 to 50,900 in hundreds
    if version_index:
        base = round(base * (0.9 + (mix(d, g, period, 2) % 21) / 100))  # forecast: -10 % to +10 %
    return base


def actual_amount(d, g, period):
    # Up to 25 % on either side of the original budget, so alerts at 5 % find lines.
    budget = budget_amount(d, g, period, 0)
    return round(budget * (0.75 + (mix(d, g, period, 3) % 5001) / 10000), 2)


def has_actual(d, g, period):
    return mix(d, g, period, 4) % 100 < REALISTIC_ACTUAL_PCT


class Api:
    """One keep-alive connection; reconnects when the service closes it."""

    def __init__(self, host, port, timeout=60):
        self.host, self.port, self.timeout = host, port, timeout
        self.conn = None

    def call(self, method, path, body=None):
        data = None if body is None else body.encode()
        headers = {"Content-Type": "application/json"} if data is not None else {}
        last = None
        for attempt in range(5):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
                self.conn.request(method, path, body=data, headers=headers)
                resp = self.conn.getresponse()
                raw = resp.read()
                if resp.getheader("Connection", "").lower() == "close":
                    self.close()
                return resp.status, raw
            except (OSError, http.client.HTTPException) as err:
                last = err
                self.close()
                time.sleep(0.05 * (attempt + 1))
        raise RuntimeError(f"{method} {path}: {last}")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def get_json(api, path):
    status, raw = api.call("GET", path)
    if status != 200:
        raise RuntimeError(f"GET {path}: {status} {raw[:200]!r}")
    return json.loads(raw)


# Each job set is a list of segments (kind, count); a global index walks through them, and
# worker w of W takes the indices congruent to w modulo W.

def realistic_plan(ctx):
    nd, ng = len(ctx["depts"]), len(ctx["gls"])
    return [("budget", len(REALISTIC_VERSIONS) * 12 * nd * ng), ("actual", 12 * nd * ng)]


def large_plan(ctx):
    n = LARGE_DEPTS * LARGE_ACCOUNTS
    return [("budget", n), ("actual", n)]


def realistic_request(ctx, kind, i):
    """Returns (path, body) for job i of a kind, or None when the job is skipped."""
    depts, gls = ctx["depts"], ctx["gls"]
    nd, ng = len(depts), len(gls)
    g, i = i % ng, i // ng
    d, i = i % nd, i // nd
    period, v = i % 12 + 1, i // 12
    dcode, did = depts[d]
    gcode, gid = gls[g]
    if kind == "budget":
        return "/api/v1/budgets", (
            f'{{"fiscal_year":{YEAR},"fiscal_period":{period},"version":"{REALISTIC_VERSIONS[v]}",'
            f'"department_id":{did},"gl_account_id":{gid},"amount":{budget_amount(d, g, period, v)},'
            f'"currency":"DKK","notes":"load seed","created_by":"bench"}}')
    if not has_actual(d, g, period):
        return None
    return "/api/v1/actuals/ingest", (
        f'{{"fiscal_year":{YEAR},"fiscal_period":{period},"dept_code":"{dcode}","gl_code":"{gcode}",'
        f'"amount":{actual_amount(d, g, period)},"currency":"DKK","source":"load seed"}}')


def large_request(ctx, kind, i):
    g, d = i % LARGE_ACCOUNTS, i // LARGE_ACCOUNTS
    if kind == "budget":
        return "/api/v1/budgets", (
            f'{{"fiscal_year":{YEAR},"fiscal_period":{LARGE_PERIOD},"version":"original",'
            f'"department_id":{ctx["dept_ids"][d]},"gl_account_id":{ctx["gl_ids"][g]},'
            f'"amount":{budget_amount(d, g, LARGE_PERIOD, 0)},"currency":"DKK",'
            f'"notes":"load seed","created_by":"bench"}}')
    return "/api/v1/actuals/ingest", (
        f'{{"fiscal_year":{YEAR},"fiscal_period":{LARGE_PERIOD},"dept_code":"{large_dept_code(d)}",'
        f'"gl_code":"{large_gl_code(g)}","amount":{actual_amount(d, g, LARGE_PERIOD)},'
        f'"currency":"DKK","source":"load seed"}}')


PLANS = {"realistic": (realistic_plan, realistic_request), "large": (large_plan, large_request)}


def accepted(kind, status, raw):
    if status == 201:
        return True
    # A budget line that is already there (an earlier, interrupted seed) counts as seeded.
    return kind == "budget" and status == 500 and b"UNIQUE constraint failed" in raw


def worker_thread(host, port, set_name, ctx, segments, wid, nworkers, done, sent, failures,
                  stop_at):
    api = Api(host, port)
    make = PLANS[set_name][1]
    base, local, posted = 0, 0, 0
    try:
        for kind, count in segments:
            for i in range((wid - base) % nworkers, count, nworkers):
                req = make(ctx, kind, i)
                if req is not None:
                    status, raw = api.call("POST", req[0], req[1])
                    posted += 1
                    if not accepted(kind, status, raw):
                        with failures.get_lock():
                            failures.value += 1
                        if failures.value <= 5:
                            print(f"seed: {req[0]} -> {status} {raw[:200]!r}", file=sys.stderr)
                local += 1
                if local == 256:
                    with done.get_lock():
                        done.value += local
                    local = 0
                    if time.monotonic() > stop_at:
                        raise RuntimeError("seed: time limit reached")
            base += count
    finally:
        with done.get_lock():
            done.value += local
        with sent.get_lock():
            sent.value += posted
        api.close()


def worker_process(host, port, set_name, ctx, segments, first_wid, nthreads, nworkers, done,
                   sent, failures, stop_at):
    errors = []

    def run(wid):
        try:
            worker_thread(host, port, set_name, ctx, segments, wid, nworkers, done, sent, failures,
                          stop_at)
        except Exception as err:  # reported by the parent through the exit status
            errors.append(err)

    threads = [threading.Thread(target=run, args=(first_wid + t,)) for t in range(nthreads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for err in errors[:3]:
        print(f"seed: {err}", file=sys.stderr)
    sys.exit(1 if errors else 0)


def parallel(host, port, set_name, ctx, procs, conns, max_seconds):
    segments = PLANS[set_name][0](ctx)
    total = sum(c for _, c in segments)
    procs = max(1, min(procs, conns))
    per = [conns // procs + (1 if p < conns % procs else 0) for p in range(procs)]
    done = multiprocessing.Value("q", 0)
    sent = multiprocessing.Value("q", 0)
    failures = multiprocessing.Value("q", 0)
    stop_at = time.monotonic() + max_seconds
    mp = multiprocessing.get_context("fork")
    workers, first = [], 0
    for n in per:
        p = mp.Process(target=worker_process, args=(host, port, set_name, ctx, segments, first, n,
                                                    conns, done, sent, failures, stop_at))
        p.start()
        workers.append(p)
        first += n
    start = time.monotonic()
    next_report = start + 10
    while any(p.is_alive() for p in workers):
        time.sleep(0.2)
        if time.monotonic() >= next_report:
            elapsed = time.monotonic() - start
            print(f"seed: {done.value}/{total} keys, {elapsed:.0f} s, "
                  f"{done.value / elapsed:.0f} keys/s", file=sys.stderr, flush=True)
            next_report += 10
    for p in workers:
        p.join()
    if any(p.exitcode != 0 for p in workers):
        raise RuntimeError("seed: a worker failed")
    if failures.value:
        raise RuntimeError(f"seed: {failures.value} requests were refused")
    return sent.value


def realistic_context(api):
    depts = {d["code"]: d["id"] for d in get_json(api, "/api/v1/departments")}
    missing = [c for c in REALISTIC_DEPTS if c not in depts]
    if missing:
        raise RuntimeError(f"seeded departments missing: {missing}")
    gls = [(a["code"], a["id"]) for a in get_json(api, "/api/v1/gl-accounts")]
    if not gls:
        raise RuntimeError("no GL accounts")
    return {"depts": [(c, depts[c]) for c in REALISTIC_DEPTS], "gls": gls}


def create_reference(host, port, conns):
    """Creates (or updates, which is the same call) the large set's departments and accounts."""
    bodies = [("/api/v1/departments",
               f'{{"code":"{large_dept_code(d)}","name":"Load department {d + 1}",'
               f'"cost_center":"CC-L{d + 1:04d}"}}') for d in range(LARGE_DEPTS)]
    for g in range(LARGE_ACCOUNTS):
        t = LARGE_TYPES[g % len(LARGE_TYPES)]
        bodies.append(("/api/v1/gl-accounts",
                       f'{{"code":"{large_gl_code(g)}","description":"Load account {g + 1}",'
                       f'"type":"{t}","favour_high":{"true" if t == "revenue" else "false"}}}'))
    errors = []

    def run(k):
        api = Api(host, port)
        try:
            for path, body in bodies[k::conns]:
                status, raw = api.call("POST", path, body)
                if status != 201:
                    errors.append(f"{path}: {status} {raw[:200]!r}")
        except Exception as err:
            errors.append(str(err))
        finally:
            api.close()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(f"reference data: {len(errors)} failures, first: {errors[0]}")


def large_context(api):
    depts = {d["code"]: d["id"] for d in get_json(api, "/api/v1/departments")}
    gls = {a["code"]: a["id"] for a in get_json(api, "/api/v1/gl-accounts")}
    try:
        return {"dept_ids": [depts[large_dept_code(d)] for d in range(LARGE_DEPTS)],
                "gl_ids": [gls[large_gl_code(g)] for g in range(LARGE_ACCOUNTS)]}
    except KeyError as err:
        raise RuntimeError(f"reference row missing after creation: {err}") from None


def check(api, set_name):
    """True when the service holds the whole set (checked on its report, line by line count)."""
    if set_name == "realistic":
        ctx = realistic_context(api)
        want, probes = len(ctx["gls"]), [(c, p, v) for c in REALISTIC_DEPTS for p in (1, 12)
                                          for v in REALISTIC_VERSIONS]
    else:
        want, probes = LARGE_ACCOUNTS, [(large_dept_code(d), LARGE_PERIOD, "original")
                                         for d in (0, LARGE_DEPTS - 1)]
    for dept, period, version in probes:
        q = urllib.parse.urlencode({"year": YEAR, "period": period, "dept": dept, "version": version})
        report = get_json(api, f"/api/v1/variance?{q}")
        lines = report.get("lines") or []
        if len(lines) != want:
            print(f"check: {dept} {YEAR}/{period} {version}: {len(lines)} lines, want {want}",
                  file=sys.stderr)
            return False
        if set_name == "large" and any(line["actual"] == 0 for line in lines):
            print(f"check: {dept}: lines without an actual", file=sys.stderr)
            return False
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--url", required=True, help="base URL, e.g. http://127.0.0.1:8080")
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--set", choices=sorted(PLANS), help="seed this data set")
    group.add_argument("--check", choices=sorted(PLANS), help="exit 0 when this set is complete")
    ap.add_argument("--procs", type=int, default=min(8, os.cpu_count() or 1),
                    help="client processes (default: up to 8)")
    ap.add_argument("--conns", type=int, default=64, help="keep-alive connections in all (64)")
    ap.add_argument("--max-seconds", type=float, default=3600, help="give up after this (3600)")
    args = ap.parse_args()

    url = urllib.parse.urlsplit(args.url)
    host, port = url.hostname, url.port or 80
    api = Api(host, port)
    if args.check:
        sys.exit(0 if check(api, args.check) else 1)

    start = time.monotonic()
    if args.set == "realistic":
        ctx = realistic_context(api)
    else:
        create_reference(host, port, min(args.conns, 32))
        ctx = large_context(api)
        print(f"seed: reference data in {time.monotonic() - start:.1f} s", file=sys.stderr)
    api.close()
    writes = parallel(host, port, args.set, ctx, args.procs, args.conns, args.max_seconds)
    elapsed = time.monotonic() - start
    print(f"seed: {args.set}: {writes} writes in {elapsed:.1f} s ({writes / elapsed:.0f} writes/s)",
          file=sys.stderr)


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as err:
        print(err, file=sys.stderr)
        sys.exit(1)
