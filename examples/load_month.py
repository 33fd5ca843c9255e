#!/usr/bin/env python3
"""Loads one month of budget lines and actual figures into Vantrel and prints its variance.

    examples/load_month.py [--url http://localhost:8080] [--year 2026] [--period 3]
                           [--budget examples/budget-2026-03.csv]
                           [--actuals examples/actuals-2026-03.csv]

The budget file has the columns dept_code, gl_code, amount, currency, notes; the actuals file
dept_code, gl_code, amount, currency, source. Codes are resolved to ids through the reference
lists. A budget line that exists already is kept as it is; an actual figure replaces the one
stored for the same month, department and account, so running the script twice gives the same
report. Then it prints the variance report and the alerts of every department in the files.
Only the Python standard library is used.
"""

import argparse
import csv
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            raw = resp.read()
    except urllib.error.HTTPError as err:
        raw = err.read()
        try:
            message = json.loads(raw)["error"]
        except (ValueError, KeyError, TypeError):
            message = raw.decode("utf-8", "replace").strip()
        raise ApiError(err.code, message) from None
    return json.loads(raw) if raw else None


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def money(x):
    return f"{x:,.2f}"


def pct(x):
    return "n/a" if x is None else f"{x:.2f}"


def print_report(report, alerts, threshold):
    print(f"{report['department']} {report['fiscal_year']}/{report['fiscal_period']} "
          f"({report['version']}), {report['currency']}")
    print(f"{'GL':<6}{'Description':<28}{'Budget':>14}{'Actual':>14}{'Variance':>14}"
          f"{'%':>9}  Status")
    for line in report["lines"] or []:
        print(f"{line['gl_account_id']:<6}{line['gl_description']:<28}"
              f"{money(line['budget']):>14}{money(line['actual']):>14}"
              f"{money(line['variance_abs']):>14}{pct(line['variance_pct']):>9}  "
              f"{line['status']}")
    print(f"{'Total':<34}{money(report['total_budget']):>14}{money(report['total_actual']):>14}"
          f"{money(report['total_variance']):>14}{pct(report['total_variance_pct']):>9}")
    print(f"Alerts at {threshold:g} %:")
    for alert in alerts or []:
        print(f"  {alert['gl_code']} {alert['description']}: {pct(alert['variance_pct'])} % "
              f"{alert['status']}")
    if not alerts:
        print("  none")
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--url", default=os.environ.get("VANTREL_URL", "http://localhost:8080"))
    ap.add_argument("--year", type=int, default=2026)
    ap.add_argument("--period", type=int, default=3)
    ap.add_argument("--version", default="original")
    ap.add_argument("--threshold", type=float, default=10)
    ap.add_argument("--budget", default=os.path.join(HERE, "budget-2026-03.csv"))
    ap.add_argument("--actuals", default=os.path.join(HERE, "actuals-2026-03.csv"))
    ap.add_argument("--created-by", default=os.environ.get("USER") or "load_month.py")
    args = ap.parse_args()
    base = args.url.rstrip("/")

    try:
        dept_ids = {d["code"]: d["id"] for d in call(base, "GET", "/api/v1/departments")}
        gl_ids = {g["code"]: g["id"] for g in call(base, "GET", "/api/v1/gl-accounts")}
        budget_rows = read_csv(args.budget)
        actual_rows = read_csv(args.actuals)

        created = kept = 0
        for row in budget_rows:
            if row["dept_code"] not in dept_ids or row["gl_code"] not in gl_ids:
                sys.exit(f"{args.budget}: unknown department or GL account in {row}")
            line = {"fiscal_year": args.year, "fiscal_period": args.period,
                    "version": args.version, "department_id": dept_ids[row["dept_code"]],
                    "gl_account_id": gl_ids[row["gl_code"]], "amount": float(row["amount"]),
                    "currency": row["currency"], "notes": row["notes"],
                    "created_by": args.created_by}
            try:
                call(base, "POST", "/api/v1/budgets", line)
                created += 1
            except ApiError as err:
                # One line per month, version, department and account: keep the stored one.
                if "UNIQUE constraint failed" not in err.message:
                    raise
                kept += 1
        for row in actual_rows:
            call(base, "POST", "/api/v1/actuals/ingest",
                 {"fiscal_year": args.year, "fiscal_period": args.period,
                  "dept_code": row["dept_code"], "gl_code": row["gl_code"],
                  "amount": float(row["amount"]), "currency": row["currency"],
                  "source": row["source"]})
        print(f"budget lines: {created} created, {kept} already there; "
              f"actual figures: {len(actual_rows)} ingested\n")

        for dept in sorted({r["dept_code"] for r in budget_rows + actual_rows}):
            query = urllib.parse.urlencode({"year": args.year, "period": args.period,
                                            "dept": dept, "version": args.version})
            report = call(base, "GET", "/api/v1/variance?" + query)
            alerts = call(base, "GET", "/api/v1/variance/alerts?" + query + "&" +
                          urllib.parse.urlencode({"threshold": repr(args.threshold)}))
            print_report(report, alerts, args.threshold)
    except ApiError as err:
        sys.exit(f"vantrel answered {err}")
    except urllib.error.URLError as err:
        sys.exit(f"cannot reach {base}: {err.reason}")


if __name__ == "__main__":
    main()
