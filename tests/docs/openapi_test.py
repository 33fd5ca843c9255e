"""docs/openapi.yaml against the router and against the answers of the running service."""

import copy
import json
import os
import re
import sys
import unittest

import jsonschema
import yaml

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrel_server import REPO, Server  # noqa: E402

DOC_PATH = os.path.join(REPO, "docs", "openapi.yaml")
ROUTES_CPP = os.path.join(REPO, "src", "app", "service_graph.cpp")
METHODS = ("get", "put", "post", "delete", "patch", "head", "options", "trace")
TIME_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
HEALTH = "/api/v1/health"

# Store failures that a test can't provoke on a healthy database; every other documented
# answer must be produced by the live scenario below.
NOT_PROVOKED = {
    ("POST", "/api/v1/departments", "500"),
    ("GET", "/api/v1/departments", "500"),
    ("POST", "/api/v1/gl-accounts", "500"),
    ("GET", "/api/v1/gl-accounts", "500"),
    ("DELETE", "/api/v1/budgets/{id}", "500"),
    ("GET", "/api/v1/variance", "500"),
    ("GET", "/api/v1/variance/alerts", "500"),
    ("GET", HEALTH, "503"),
}


def load_doc():
    with open(DOC_PATH, encoding="utf-8") as f:
        return yaml.safe_load(f)


def router_routes():
    with open(ROUTES_CPP, encoding="utf-8") as f:
        return set(re.findall(r'route\("([A-Z]+) ([^"]+)"', f.read()))


def doc_routes(doc):
    return {(m.upper(), path) for path, item in doc["paths"].items() for m in item
            if m in METHODS}


def resolve(node, doc):
    """The node with every local $ref replaced by its target, for a self-contained schema."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = doc
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            return resolve(target, doc)
        return {k: resolve(v, doc) for k, v in node.items()}
    if isinstance(node, list):
        return [resolve(v, doc) for v in node]
    return node


def mask_times(value):
    if isinstance(value, dict):
        return {k: mask_times(v) for k, v in value.items()}
    if isinstance(value, list):
        return [mask_times(v) for v in value]
    if isinstance(value, str) and TIME_RE.match(value):
        return "<time>"
    return value


def examples_of(media):
    """Named examples of a media type object; a single `example` is named "example"."""
    found = {}
    if "example" in media:
        found["example"] = media["example"]
    for name, ex in (media.get("examples") or {}).items():
        found[name] = ex["value"]
    return found


def match_route(doc_paths, path):
    for template in doc_paths:
        pattern = "^" + re.sub(r"\\\{[^/]+?\\\}", "[^/]+", re.escape(template)) + "$"
        if re.match(pattern, path):
            return template
    return None


class RouteTableTest(unittest.TestCase):
    def test_document_names_exactly_the_routes_of_the_router(self):
        routes = router_routes()
        self.assertGreaterEqual(len(routes), 13, "no routes found in src/app/service_graph.cpp")
        documented = doc_routes(load_doc())
        self.assertEqual(sorted(routes - documented), [], "routes missing from docs/openapi.yaml")
        self.assertEqual(sorted(documented - routes), [], "documented routes the router lacks")


class DocumentShapeTest(unittest.TestCase):
    def setUp(self):
        self.doc = load_doc()

    def operations(self):
        for path, item in self.doc["paths"].items():
            for method, op in item.items():
                if method in METHODS:
                    yield method.upper(), path, resolve(op, self.doc)

    def test_answers_follow_the_api_conventions(self):
        error_schema = resolve(self.doc["components"]["schemas"]["Error"], self.doc)
        for method, path, op in self.operations():
            for status, resp in op["responses"].items():
                with self.subTest(route=f"{method} {path}", status=status):
                    content = resp.get("content") or {}
                    if status == "204":
                        self.assertEqual(content, {}, "a 204 answer has no body")
                        continue
                    self.assertEqual(len(content), 1, "one media type per answer")
                    media_type, media = next(iter(content.items()))
                    if path == HEALTH:
                        continue
                    self.assertEqual(media_type, "application/json")
                    if status[0] in "45":
                        self.assertEqual(media["schema"], error_schema)

    def test_examples_validate_against_their_schemas(self):
        count = 0
        for method, path, op in self.operations():
            medias = [("request", m) for m in
                      (op.get("requestBody") or {}).get("content", {}).values()]
            medias += [(status, m) for status, r in op["responses"].items()
                       for m in (r.get("content") or {}).values()]
            for where, media in medias:
                jsonschema.Draft202012Validator.check_schema(media["schema"])
                for name, value in examples_of(media).items():
                    count += 1
                    with self.subTest(route=f"{method} {path}", where=where, example=name):
                        jsonschema.validate(value, media["schema"],
                                            cls=jsonschema.Draft202012Validator)
            for param in op.get("parameters", []):
                with self.subTest(route=f"{method} {path}", parameter=param["name"]):
                    jsonschema.validate(param["example"], param["schema"],
                                        cls=jsonschema.Draft202012Validator)
        self.assertGreater(count, 20)


# The live scenario on a fresh database (departments 1 to 5 with ENG = 1, GL accounts 1 to
# 12 with 6300 = 8 and 6310 = 9). Each step: method, target, body, expected status, and the
# name of the documented example the answer must equal (timestamps masked), if any; a name
# with a leading "~" names a list example whose items must all be in the answer.
BUDGET_6300 = {"fiscal_year": 2026, "fiscal_period": 3, "version": "original",
               "department_id": 1, "gl_account_id": 8, "amount": 12000, "currency": "DKK",
               "notes": "Design tool seats", "created_by": "alice"}
ZERO_BUDGET_6310 = {"fiscal_year": 2026, "fiscal_period": 3, "version": "original",
                    "department_id": 1, "gl_account_id": 9, "amount": 0, "currency": "DKK",
                    "created_by": "alice"}
ACTUAL = {"fiscal_year": 2026, "fiscal_period": 3, "dept_code": "ENG", "gl_code": "6300",
          "amount": 9800, "currency": "DKK", "source": "ledger export 2026-03-31"}
SCENARIO = [
    ("GET", HEALTH, None, 200, "example"),
    ("GET", "/api/v1/departments", None, 200, "~example"),
    ("POST", "/api/v1/departments",
     {"code": " OPS ", "name": "Operations\t", "cost_center": "CC-600"}, 201, "created"),
    ("POST", "/api/v1/departments",
     {"code": "ENG", "name": "Engineering & Platform", "cost_center": "CC-100",
      "active": False}, 201, "updated"),
    ("POST", "/api/v1/departments", {"code": "  ", "name": "Blank"}, 400, "missingName"),
    ("POST", "/api/v1/departments", "", 400, "unreadable"),
    ("DELETE", "/api/v1/departments/6", None, 204, None),
    ("DELETE", "/api/v1/departments/abc", None, 400, "example"),
    ("GET", "/api/v1/gl-accounts", None, 200, "~example"),
    ("POST", "/api/v1/gl-accounts",
     {"code": "7100", "description": "Depreciation", "type": "capex", "favour_high": False},
     201, "example"),
    ("POST", "/api/v1/gl-accounts", {"code": "7200", "description": "", "type": "Revenue"},
     400, "missingDescription"),
    ("POST", "/api/v1/gl-accounts", {"code": "7200", "description": "X", "type": "Revenue"},
     400, "badType"),
    ("DELETE", "/api/v1/gl-accounts/13", None, 204, None),
    ("DELETE", "/api/v1/gl-accounts/4.2", None, 400, "example"),
    ("POST", "/api/v1/budgets", BUDGET_6300, 201, "example"),
    ("POST", "/api/v1/budgets", ZERO_BUDGET_6310, 201, None),
    ("POST", "/api/v1/budgets", BUDGET_6300, 500, "duplicate"),
    ("POST", "/api/v1/budgets", dict(BUDGET_6300, fiscal_period=13), 500, "period"),
    ("POST", "/api/v1/budgets", dict(BUDGET_6300, department_id=99), 500, "unknownDepartment"),
    ("POST", "/api/v1/budgets", dict(BUDGET_6300, fiscal_year="2026"), 400, "example"),
    ("PUT", "/api/v1/budgets/1",
     {"amount": 12500, "notes": "Two more seats", "version": "original", "created_by": "bob"},
     200, "example"),
    ("PUT", "/api/v1/budgets/1", {"amount": 12000, "version": "original"}, 200, None),
    ("PUT", "/api/v1/budgets/x1", "not json", 400, "id"),
    ("PUT", "/api/v1/budgets/1", "not json", 400, "body"),
    ("PUT", "/api/v1/budgets/999", {"amount": 1, "version": "original"}, 500, "noSuchLine"),
    ("PUT", "/api/v1/budgets/1", {"amount": 1}, 500, "badVersion"),
    ("POST", "/api/v1/actuals/ingest", ACTUAL, 201, "example"),
    ("POST", "/api/v1/actuals/ingest",
     dict(ACTUAL, amount=13250.5, source="ledger export 2026-04-02, corrected"), 201, None),
    ("POST", "/api/v1/actuals/ingest", dict(ACTUAL, gl_code="6310", amount=150), 201, None),
    ("POST", "/api/v1/actuals/ingest", dict(ACTUAL, dept_code="ENGG", gl_code="9999"), 500,
     "unknownDepartment"),
    ("POST", "/api/v1/actuals/ingest", dict(ACTUAL, gl_code="9999"), 500, "unknownAccount"),
    ("POST", "/api/v1/actuals/ingest", dict(ACTUAL, fiscal_period=0), 500, "period"),
    ("POST", "/api/v1/actuals/ingest", dict(ACTUAL, amount="9800"), 400, "example"),
    ("GET", "/api/v1/variance?year=2026&period=3&dept=ENG", None, 200, "report"),
    ("GET", "/api/v1/variance", None, 200, "empty"),
    ("GET", "/api/v1/variance/alerts?year=2026&period=3&dept=ENG", None, 200, "alerts"),
    ("GET", "/api/v1/variance/alerts?year=2026&period=3&dept=ENG&threshold=50", None, 200,
     "none"),
    ("DELETE", "/api/v1/departments/1", None, 500, "example"),
    ("DELETE", "/api/v1/gl-accounts/8", None, 500, "example"),
    ("DELETE", "/api/v1/budgets/2", None, 204, None),
    ("DELETE", "/api/v1/budgets/1.5", None, 400, "example"),
]


class LiveAnswersTest(unittest.TestCase):
    def test_every_answer_matches_the_document(self):
        doc = load_doc()
        seen = set()
        with Server() as server:
            for method, target, body, want_status, example in SCENARIO:
                if body is not None and not isinstance(body, str):
                    body = json.dumps(body)
                with self.subTest(request=f"{method} {target}", body=body):
                    answer = server.request(method, target, body)
                    self.assertEqual(answer.status, want_status, answer.body)
                    template = match_route(doc["paths"], target.split("?")[0])
                    self.assertIsNotNone(template, "path not in the document")
                    op = resolve(doc["paths"][template][method.lower()], doc)
                    status = str(answer.status)
                    self.assertIn(status, sorted(op["responses"]), "status not documented")
                    seen.add((method, template, status))
                    self.check_answer(answer, op["responses"][status], template, example)
            self.assertEqual(server.stop(), 0, server.output())
        documented = {(m.upper(), p, s) for p, item in doc["paths"].items()
                      for m, op in item.items() if m in METHODS for s in op["responses"]}
        self.assertEqual(sorted(documented - seen - NOT_PROVOKED), [],
                         "documented answers the scenario never produced")

    def check_answer(self, answer, documented, template, example):
        content = documented.get("content") or {}
        content_types = answer.header("Content-Type")
        if not content:
            self.assertEqual(answer.body, b"")
            self.assertEqual(content_types, [])
            return
        media_type, media = next(iter(content.items()))
        self.assertEqual(len(content_types), 1, answer.headers)
        if media_type == "application/json":
            self.assertEqual(content_types[0], "application/json")
            # Every JSON answer ends with one line feed, but the health check's.
            self.assertEqual(answer.body.endswith(b"\n"), template != HEALTH, answer.body)
            value = json.loads(answer.body)
        else:
            self.assertEqual(content_types[0].split(";")[0].strip(), media_type)
            value = answer.body.decode()
        jsonschema.validate(value, media["schema"], cls=jsonschema.Draft202012Validator)
        if example is None:
            return
        if example.startswith("~"):
            for item in examples_of(media)[example[1:]]:
                self.assertIn(mask_times(item), mask_times(value),
                              f"an item of the documented example {example[1:]!r} is missing")
            return
        self.assertEqual(mask_times(value), mask_times(examples_of(media)[example]),
                         f"answer differs from the documented example {example!r}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
