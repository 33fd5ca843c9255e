#!/usr/bin/env python3
"""Loads one month of budget lines and actual figures into Vantrel and prints its variance.

    examples/load_month.py [--url http://localhost:8080] [--year 2026] [--period 3]
                           [--budget examples/budget-2026-03.csv]
                           [--actuals examples/actuals-2026-03.csv]

The budget file has the columns dept_code, gl_code, amount, currency, notes; the actuals file
dept_code, gl_code, amount, currency, source. Each file goes to the service as one batch (one
request, all rows or none: a bad row is reported by its number and nothing of the file is
stored). A budget line that exists already takes the file's amount, currency and notes; an
actual figure replaces the one stored for the same month, department and account, so running
the script twice gives the same report. Then it prints the variance report and the alerts of
every department in the files.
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
    def __init__(self, status, message, rows=()):
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message
        self.rows = rows  # the rejected rows of a batch


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            raw = resp.read()
    except urllib.error.HTTPError as err:
        raw = err.read()
        rows = ()
        try:
            answer = json.loads(raw)
            message = answer["error"]
            rows = answer.get("rows") or ()
        except (ValueError, KeyError, TypeError, AttributeError):
            message = raw.decode("utf-8", "replace").strip()
        raise ApiError(err.code, message, rows) from None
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
        budget_rows = read_csv(args.budget)
        actual_rows = read_csv(args.actuals)

        budgets = call(base, "POST", "/api/v1/budgets/batch", [
            {"dept_code": row["dept_code"], "gl_code": row["gl_code"],
             "fiscal_year": args.year, "fiscal_period": args.period, "version": args.version,
             "amount": float(row["amount"]), "currency": row["currency"],
             "notes": row["notes"], "created_by": args.created_by}
            for row in budget_rows])
        actuals = call(base, "POST", "/api/v1/actuals/batch", [
            {"dept_code": row["dept_code"], "gl_code": row["gl_code"],
             "fiscal_year": args.year, "fiscal_period": args.period,
             "amount": float(row["amount"]), "currency": row["currency"],
             "source": row["source"]}
            for row in actual_rows])
        print(f"budget lines: {budgets['inserted']} created, "
              f"{budgets['updated'] + budgets['unchanged']} already there; "
              f"actual figures: {actuals['rows']} ingested\n")

        for dept in sorted({r["dept_code"] for r in budget_rows + actual_rows}):
            query = urllib.parse.urlencode({"year": args.year, "period": args.period,
                                            "dept": dept, "version": args.version})
            report = call(base, "GET", "/api/v1/variance?" + query)
            alerts = call(base, "GET", "/api/v1/variance/alerts?" + query + "&" +
                          urllib.parse.urlencode({"threshold": repr(args.threshold)}))
            print_report(report, alerts, args.threshold)
    except ApiError as err:
        rows = "".join(f"\n  row {r['row']}: {r['error']}" for r in err.rows)
        sys.exit(f"vantrel answered {err}{rows}")
    except urllib.error.URLError as err:
        sys.exit(f"cannot reach {base}: {err.reason}")


if __name__ == "__main__":
    main()
