"""examples/load_month.py loads its CSV files and prints reports whose totals are right, and
breaks nothing in docs/openapi.yaml when it talks through the validating proxy."""

import csv
import json
import os
import re
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrel_server import PRISM, REPO, Proxy, Server  # noqa: E402

EXAMPLES = os.path.join(REPO, "examples")
SCRIPT = os.path.join(EXAMPLES, "load_month.py")

# Totals worked out by hand from examples/*-2026-03.csv: the actuals count only on accounts
# that have a budget line (ENG's 3,100 on 6600 appears nowhere; ENG 6500 has no actual).
EXPECTED = {
    "ENG": {"total_budget": 397000, "total_actual": 372421.65, "total_variance": -24578.35,
            "total_variance_pct": -6.19, "lines": 5, "alerts": ["6300", "6310", "6500"]},
    "SALES": {"total_budget": 805000, "total_actual": 826950.25, "total_variance": 21950.25,
              "total_variance_pct": 2.73, "lines": 5, "alerts": ["4100", "6310"]},
}


def csv_totals(dept):
    """The same totals computed from the files, summed in GL code order as the report does."""
    with open(os.path.join(EXAMPLES, "budget-2026-03.csv"), newline="") as f:
        budget = {r["gl_code"]: float(r["amount"]) for r in csv.DictReader(f)
                  if r["dept_code"] == dept}
    with open(os.path.join(EXAMPLES, "actuals-2026-03.csv"), newline="") as f:
        actual = {r["gl_code"]: float(r["amount"]) for r in csv.DictReader(f)
                  if r["dept_code"] == dept}
    total_budget = total_actual = 0.0
    for code in sorted(budget):
        total_budget += budget[code]
        total_actual += actual.get(code, 0.0)
    return total_budget, total_actual


class LoadMonthTest(unittest.TestCase):
    def run_script(self, endpoint):
        out = subprocess.run([sys.executable, SCRIPT, "--url", endpoint.base_url],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def report(self, server, dept):
        answer = server.request("GET", f"/api/v1/variance?year=2026&period=3&dept={dept}")
        self.assertEqual(answer.status, 200)
        return json.loads(answer.body)

    def test_reports_of_the_example_month(self):
        with Server() as server:
            first = self.run_script(server)
            self.assertIn("budget lines: 10 created, 0 already there; "
                          "actual figures: 10 ingested", first)
            # A second run keeps the budget lines and replaces the figures by the same ones.
            second = self.run_script(server)
            self.assertIn("budget lines: 0 created, 10 already there", second)
            for dept, want in EXPECTED.items():
                with self.subTest(dept=dept):
                    report = self.report(server, dept)
                    self.assertEqual(len(report["lines"]), want["lines"])
                    total_budget, total_actual = csv_totals(dept)
                    self.assertEqual(report["total_budget"], total_budget)
                    self.assertEqual(report["total_actual"], total_actual)
                    for key in ("total_budget", "total_actual", "total_variance"):
                        self.assertAlmostEqual(report[key], want[key], places=6, msg=key)
                    self.assertEqual(report["total_variance_pct"], want["total_variance_pct"])

                    printed = self.printed_block(second, dept)
                    total_line = f"{want['total_budget']:,.2f} {want['total_actual']:,.2f} " \
                                 f"{want['total_variance']:,.2f} {want['total_variance_pct']:.2f}"
                    self.assertIn("Total " + total_line, re.sub(r" +", " ", printed))
                    alerts = re.findall(r"^  (\d+) ", printed, re.M)
                    self.assertEqual(alerts, want["alerts"])
            self.assertEqual(server.stop(), 0)

    @unittest.skipUnless(PRISM, "VANTREL_PRISM names no validating proxy")
    def test_loading_through_the_validating_proxy_breaks_nothing(self):
        with Server() as server:
            with Proxy(server) as proxy:
                # The second run meets the budget lines of the first (500 answers).
                for _ in range(2):
                    self.assertIn("SALES 2026/3", self.run_script(proxy))
            self.assertEqual(proxy.logged_violations(), [])  # read once the proxy has stopped
            self.assertEqual(server.stop(), 0)

    def printed_block(self, output, dept):
        match = re.search(rf"^{dept} 2026/3 \(original\), DKK\n(.*?)\n\n", output, re.M | re.S)
        self.assertIsNotNone(match, output)
        return match.group(1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
