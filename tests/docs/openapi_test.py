"""docs/openapi.yaml against the router and against the answers of the running service, sent
directly and through the validating proxy."""

import json
import os
import re
import subprocess
import sys
import unittest
from typing import NamedTuple

import jsonschema
import yaml

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrel_server import BINARY, DOC_PATH, PRISM, REPO, Proxy, Server  # noqa: E402

ROUTES_CPP = os.path.join(REPO, "src", "app", "service_graph.cpp")
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
TIME_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
HEALTH = "/api/v1/health"
METRICS = "/metrics"
DOCUMENT = "/api/v1/openapi.yaml"
# An event stream stays open: its GET is read up to its first event.
STREAM = "/api/v1/variance/alerts/stream"
RESPONSES = "#/components/responses/"
# The HTTP layer's refusals, which every operation declares with these components.
LAYER_ANSWERS = {"400": "BadRequest", "413": "ContentTooLarge", "417": "ExpectationFailed",
                 "431": "HeaderFieldsTooLarge", "501": "UnsupportedTransferEncoding"}
HEAD_LIMIT = 1024 * 1024 + 4096  # the longest request head the HTTP layer reads
BODY_LIMIT = 64 * 1024 * 1024  # the body bytes it reads

# Store failures that a test can't provoke on a healthy database; every other documented
# answer must be produced by the live scenario below.
NOT_PROVOKED = {
    ("POST", "/api/v1/webhooks", "500"),
    ("GET", "/api/v1/webhooks", "500"),
    ("HEAD", "/api/v1/webhooks", "500"),
    ("DELETE", "/api/v1/webhooks/{id}", "500"),
    ("GET", "/api/v1/webhooks/{id}/deliveries", "500"),
    ("HEAD", "/api/v1/webhooks/{id}/deliveries", "500"),
    ("POST", "/api/v1/departments", "500"),
    ("GET", "/api/v1/departments", "500"),
    ("HEAD", "/api/v1/departments", "500"),
    ("POST", "/api/v1/gl-accounts", "500"),
    ("GET", "/api/v1/gl-accounts", "500"),
    ("HEAD", "/api/v1/gl-accounts", "500"),
    ("DELETE", "/api/v1/budgets/{id}", "500"),
    ("GET", "/api/v1/variance", "500"),
    ("HEAD", "/api/v1/variance", "500"),
    ("GET", "/api/v1/variance/alerts", "500"),
    ("GET", STREAM, "500"),
    ("HEAD", STREAM, "500"),
    ("HEAD", "/api/v1/variance/alerts", "500"),
    ("GET", HEALTH, "503"),
    ("HEAD", HEALTH, "503"),
    ("GET", "/api/v1/budgets", "500"),
    ("HEAD", "/api/v1/budgets", "500"),
    ("GET", "/api/v1/budgets/{id}", "500"),
    ("HEAD", "/api/v1/budgets/{id}", "500"),
    ("POST", "/api/v1/budgets/batch", "500"),
    ("GET", "/api/v1/actuals", "500"),
    ("HEAD", "/api/v1/actuals", "500"),
    ("GET", "/api/v1/actuals/{id}", "500"),
    ("HEAD", "/api/v1/actuals/{id}", "500"),
    ("DELETE", "/api/v1/actuals/{id}", "500"),
    ("POST", "/api/v1/actuals/batch", "500"),
    ("GET", "/api/v1/reports/variance", "500"),
    ("HEAD", "/api/v1/reports/variance", "500"),
    ("GET", "/api/v1/reports/forecast", "500"),
    ("HEAD", "/api/v1/reports/forecast", "500"),
    ("GET", "/api/v1/reports/versions", "500"),
    ("HEAD", "/api/v1/reports/versions", "500"),
    ("POST", "/api/v1/locks", "500"),
    ("GET", "/api/v1/locks", "500"),
    ("HEAD", "/api/v1/locks", "500"),
    ("DELETE", "/api/v1/locks/{id}", "500"),
    ("GET", "/api/v1/audit", "500"),
    ("HEAD", "/api/v1/audit", "500"),
    ("POST", "/api/v1/change-sets/{id}/revert", "500"),
}


def load_doc():
    with open(DOC_PATH, encoding="utf-8") as f:
        return yaml.safe_load(f)


def router_routes():
    with open(ROUTES_CPP, encoding="utf-8") as f:
        return set(re.findall(r'route\("([A-Z]+) ([^"]+)"', f.read()))


def allow_header(routes, path):
    """The Allow value the router sends for `path`: its methods, and HEAD beside GET."""
    methods = {m for m, p in routes if p == path}
    if "GET" in methods:
        methods.add("HEAD")
    return ", ".join(sorted(methods))


def operation_kind(routes, method, path):
    """"served" for a route, "head" for HEAD beside a GET route, else "405"."""
    if (method, path) in routes:
        return "served"
    if method == "HEAD" and ("GET", path) in routes:
        return "head"
    return "405"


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


def operations(doc):
    """(METHOD, path, operation as written) of the document."""
    for path, item in doc["paths"].items():
        for method in METHODS:
            if method in item:
                yield method.upper(), path, item[method]


class RouteTableTest(unittest.TestCase):
    def test_document_serves_exactly_the_routes_of_the_router(self):
        routes = router_routes()
        self.assertGreaterEqual(len(routes), 13, "no routes found in src/app/service_graph.cpp")
        served = {(m, p) for m, p, op in operations(load_doc())
                  if any(s.startswith("2") for s in op["responses"])
                  and operation_kind(routes, m, p) != "head"}
        self.assertEqual(sorted(routes - served), [], "routes missing from docs/openapi.yaml")
        self.assertEqual(sorted(served - routes), [], "documented routes the router lacks")


class DocumentShapeTest(unittest.TestCase):
    def setUp(self):
        self.doc = load_doc()
        self.routes = router_routes()

    def test_every_path_names_every_method(self):
        for path, item in self.doc["paths"].items():
            with self.subTest(path=path):
                self.assertEqual(sorted(m for m in item if m in METHODS), sorted(METHODS))

    def test_operations_answer_as_the_router_does(self):
        for method, path, op in operations(self.doc):
            kind = operation_kind(self.routes, method, path)
            answers = op["responses"]
            with self.subTest(route=f"{method} {path}", kind=kind):
                bad_text = resolve(self.doc["components"]["schemas"]["BadRequestText"], self.doc)
                for status, component in LAYER_ANSWERS.items():
                    self.assertIn(status, answers, "an answer of the HTTP layer is missing")
                    content = resolve(answers[status], self.doc).get("content", {})
                    if status == "400" and "application/json" in content:
                        # The operation's own 400 carries the HTTP layer's text as well.
                        self.assertEqual(content["text/plain"]["schema"], bad_text)
                    else:
                        self.assertEqual(answers[status], {"$ref": RESPONSES + component})
                for status in ("301", "404"):
                    self.assertEqual(status in answers, "{" in path,
                                     f"{status} belongs to the paths with an id segment")
                own = {s for s in answers if s not in LAYER_ANSWERS and s not in ("301", "404")}
                if kind == "served":
                    self.assertTrue(any(s.startswith("2") for s in own), "no success answer")
                    self.assertNotIn("405", own)
                elif kind == "head":
                    get = self.doc["paths"][path]["get"]
                    self.assertEqual(sorted(own), sorted(s for s in get["responses"]
                                                         if s not in LAYER_ANSWERS
                                                         and s not in ("301", "404")))
                    for status in own:
                        self.assertNotIn("content", resolve(answers[status], self.doc))
                else:
                    self.assertEqual(own, {"405"})
                    allowed = resolve(answers["405"], self.doc)
                    self.assertEqual(allowed["headers"]["Allow"]["schema"]["const"],
                                     allow_header(self.routes, path))
                    self.assertEqual("content" in allowed, method != "HEAD")

    def test_the_token_checks_answers_are_declared_where_it_stands(self):
        for method, path, op in operations(self.doc):
            answers = op["responses"]
            with self.subTest(route=f"{method} {path}"):
                if not guards(self.routes, method, path):
                    self.assertNotIn("401", answers)
                    self.assertNotIn("403", answers)
                    continue
                need = operation_role(self.doc, method, path)
                self.assertIn(need, ROLES, "the operation names no role")
                kind = operation_kind(self.routes, method, path)
                self.assertEqual(answers["401"], {"$ref": RESPONSES + (
                    "UnauthorizedHead" if kind == "head" else "Unauthorized")})
                if need == "read":
                    self.assertNotIn("403", answers)
                else:
                    self.assertEqual(answers["403"], {"$ref": RESPONSES + (
                        "ForbiddenHead" if kind == "head" else "Forbidden")})

    def test_json_answers_follow_the_api_conventions(self):
        error_schema = resolve(self.doc["components"]["schemas"]["Error"], self.doc)
        for method, path, op in operations(self.doc):
            for status, resp in resolve(op, self.doc)["responses"].items():
                with self.subTest(route=f"{method} {path}", status=status):
                    content = resp.get("content") or {}
                    if status == "204":
                        self.assertEqual(content, {}, "a 204 answer has no body")
                    media = content.get("application/json")
                    # A 422, and a 409 that may name rows, carry the error beside them.
                    if media and (status == "422" or "oneOf" in media["schema"]):
                        for schema in media["schema"].get("oneOf", [media["schema"]]):
                            self.assertEqual(schema["properties"]["error"],
                                             error_schema["properties"]["error"])
                            self.assertIn("error", schema["required"])
                    elif media and path != HEALTH and status[0] in "45":
                        self.assertEqual(media["schema"], error_schema)

    def test_examples_validate_against_their_schemas(self):
        count = 0
        for method, path, op in operations(self.doc):
            op = resolve(op, self.doc)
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
            params = op.get("parameters", []) + resolve(
                self.doc["paths"][path].get("parameters", []), self.doc)
            for param in params:
                with self.subTest(route=f"{method} {path}", parameter=param["name"]):
                    jsonschema.validate(param["example"], param["schema"],
                                        cls=jsonschema.Draft202012Validator)
        self.assertGreater(count, 20)


# How a step goes through the validating proxy:
CLEAN = "clean"  # the request fits the document: the proxy must find nothing wrong
BREAKS = "breaks"  # the request breaks the document: the proxy must name the request only
DIRECT = "direct"  # not sent through the proxy, which can't forward it as it is (a body
                   # that isn't JSON or is `null`, a dot segment, a malformed escape, a HEAD
                   # answer with a JSON type, a request the HTTP layer refuses)


class Step(NamedTuple):
    method: str
    target: str
    body: object
    status: int
    example: str = None  # the name of the documented example the answer must equal
    proxy: str = CLEAN
    template: str = None  # the documented path, when the target matches none
    headers: dict = {}  # header values the answer must have
    send: dict = {}  # headers of the request
    raw: bytes = None  # the whole request, sent as is


# The live scenario on a fresh database (departments 1 to 5 with ENG = 1, GL accounts 1 to
# 12 with 6300 = 8 and 6310 = 9). Each step: method, target, body, expected status, the
# name of the documented example the answer must equal (timestamps masked), if any (a name
# with a leading "~" names a list example whose items must all be in the answer), and how it
# goes through the proxy.
BUDGET_6300 = {"fiscal_year": 2026, "fiscal_period": 3, "version": "original",
               "department_id": 1, "gl_account_id": 8, "amount": 12000, "currency": "DKK",
               "notes": "Design tool seats", "created_by": "alice"}
ZERO_BUDGET_6310 = {"fiscal_year": 2026, "fiscal_period": 3, "version": "original",
                    "department_id": 1, "gl_account_id": 9, "amount": 0, "currency": "DKK",
                    "created_by": "alice"}
ACTUAL = {"fiscal_year": 2026, "fiscal_period": 3, "dept_code": "ENG", "gl_code": "6300",
          "amount": 9800, "currency": "DKK", "source": "ledger export 2026-03-31"}
ENG_MARCH = "year=2026&period=3&dept=ENG"
BATCH_LINE = {"dept_code": "ENG", "gl_code": "6300", "fiscal_year": 2026, "fiscal_period": 6,
              "version": "original", "amount": 12000, "currency": "DKK",
              "notes": "Design tool seats", "created_by": "alice"}
SCENARIO = [
    ("GET", HEALTH, None, 200, "example"),
    ("GET", DOCUMENT, None, 200, None),
    ("GET", METRICS, None, 200, None),
    ("GET", "/api/v1/departments", None, 200, "~example"),
    ("POST", "/api/v1/departments",
     {"code": " OPS ", "name": "Operations\t", "cost_center": "CC-600"}, 201, "created"),
    ("POST", "/api/v1/departments",
     {"code": "ENG", "name": "Engineering & Platform", "cost_center": "CC-100",
      "active": False}, 201, "updated"),
    ("POST", "/api/v1/departments", {"code": "  ", "name": "Blank"}, 400, "missingName",
     BREAKS),
    ("POST", "/api/v1/departments", "", 400, "unreadable", BREAKS),
    ("DELETE", "/api/v1/departments/6", None, 204, None),
    ("DELETE", "/api/v1/departments/abc", None, 400, "example", BREAKS),
    ("GET", "/api/v1/gl-accounts", None, 200, "~example"),
    ("POST", "/api/v1/gl-accounts",
     {"code": "7100", "description": "Depreciation", "type": "capex", "favour_high": False},
     201, "example"),
    ("POST", "/api/v1/gl-accounts", {"code": "7200", "description": "", "type": "Revenue"},
     400, "missingDescription", BREAKS),
    ("POST", "/api/v1/gl-accounts", {"code": "7200", "description": "X", "type": "Revenue"},
     400, "badType", BREAKS),
    ("DELETE", "/api/v1/gl-accounts/13", None, 204, None),
    ("DELETE", "/api/v1/gl-accounts/4.2", None, 400, "example", BREAKS),
    ("POST", "/api/v1/budgets", BUDGET_6300, 201, "example"),
    ("POST", "/api/v1/budgets", ZERO_BUDGET_6310, 201, None),
    ("POST", "/api/v1/budgets", BUDGET_6300, 500, "duplicate"),
    ("POST", "/api/v1/budgets", dict(BUDGET_6300, fiscal_period=13), 500, "period"),
    ("POST", "/api/v1/budgets", dict(BUDGET_6300, department_id=99), 500, "unknownDepartment"),
    ("POST", "/api/v1/budgets", dict(BUDGET_6300, fiscal_year="2026"), 400, "example", BREAKS),
    ("POST", "/api/v1/budgets", "null", 500, "period", DIRECT),
    ("PUT", "/api/v1/budgets/1",
     {"amount": 12500, "notes": "Two more seats", "version": "original", "created_by": "bob"},
     200, "example"),
    ("PUT", "/api/v1/budgets/1", {"amount": 12000, "version": "original"}, 200, None),
    ("PUT", "/api/v1/budgets/x1", "not json", 400, "id", DIRECT),
    ("PUT", "/api/v1/budgets/1", "not json", 400, "body", DIRECT),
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
    ("POST", "/api/v1/actuals/ingest", dict(ACTUAL, amount="9800"), 400, "example", BREAKS),
    ("GET", "/api/v1/variance?" + ENG_MARCH, None, 200, "report"),
    ("GET", "/api/v1/variance", None, 200, "empty"),
    ("GET", "/api/v1/variance?year=abc&period=", None, 200, "empty"),
    ("GET", "/api/v1/variance/alerts?" + ENG_MARCH, None, 200, "alerts"),
    ("GET", "/api/v1/variance/alerts?" + ENG_MARCH + "&threshold=0x1.4p3", None, 200, "alerts"),
    ("GET", "/api/v1/variance/alerts?" + ENG_MARCH + "&threshold=50", None, 200, "none"),
    ("GET", "/api/v1/variance/alerts?" + ENG_MARCH + "&threshold=NaN", None, 200, "none"),
    ("GET", STREAM + "?" + ENG_MARCH, None, 200, None, DIRECT),
    # The reports over ranges of months, on the same data.
    ("GET", "/api/v1/reports/variance?year=2026&to=3&dept=ENG", None, 200, "quarter"),
    ("GET", "/api/v1/reports/variance?year=2026&group=department", None, 200, "departments"),
    ("GET", "/api/v1/reports/variance?year=2031&group=line", None, 200, "empty"),
    ("GET", "/api/v1/reports/variance?year=2026&to=3&dept=ENG&format=csv", None, 200, "example"),
    ("GET", "/api/v1/reports/variance", None, 400, "year", BREAKS),
    ("GET", "/api/v1/reports/variance?year=2026&from=5&to=3", None, 400, "months"),
    ("GET", "/api/v1/reports/variance?year=2026&dept=NOPE", None, 400, "dept"),
    ("GET", "/api/v1/reports/forecast?year=2026&through=3&dept=ENG", None, 200, "forecast"),
    ("GET", "/api/v1/reports/forecast?year=2026&through=3&dept=ENG&format=csv", None, 200,
     "example"),
    ("GET", "/api/v1/reports/forecast?year=2026&through=13", None, 400, "through", BREAKS),
    ("GET", "/api/v1/reports/versions?year=2026&dept=ENG&compare=forecast_1", None, 200,
     "versions"),
    ("GET", "/api/v1/reports/versions?year=2026&dept=ENG&compare=forecast_1&format=csv", None,
     200, "example"),
    ("GET", "/api/v1/reports/versions?year=2026", None, 400, "compare", BREAKS),
    ("DELETE", "/api/v1/departments/1", None, 500, "example"),
    ("DELETE", "/api/v1/gl-accounts/8", None, 500, "example"),
    ("DELETE", "/api/v1/budgets/2", None, 204, None),
    ("DELETE", "/api/v1/budgets/1.5", None, 400, "example", BREAKS),
    # Missing and null members read as zero values.
    ("POST", "/api/v1/departments", {"code": "QA", "name": "Quality", "cost_center": None,
                                     "active": None, "id": None}, 201, None),
    ("POST", "/api/v1/budgets", {"fiscal_year": 2026, "fiscal_period": 4, "version": "original",
                                 "department_id": 1, "gl_account_id": 8, "notes": None}, 201,
     None),
    ("PUT", "/api/v1/budgets/1", {"version": "forecast_1", "amount": None}, 200, None),
    # Reading back, exporting and importing in batches.
    ("GET", "/api/v1/budgets", None, 200, None),
    ("GET", "/api/v1/budgets?limit=1&dept=ENG", None, 200, None),
    ("GET", "/api/v1/budgets?format=csv&year=2026", None, 200, None),
    ("GET", "/api/v1/budgets?limit=0", None, 400, "limit", BREAKS),
    ("GET", "/api/v1/budgets?period=13", None, 400, "period", BREAKS),
    ("GET", "/api/v1/budgets?version=draft", None, 400, "version", BREAKS),
    ("GET", "/api/v1/budgets/1", None, 200, None),
    ("GET", "/api/v1/budgets/7", None, 404, "example"),
    ("GET", "/api/v1/budgets/x", None, 400, "example", BREAKS),
    ("GET", "/api/v1/actuals?dept=ENG&account=6300", None, 200, "example"),
    ("GET", "/api/v1/actuals?limit=1", None, 200, None),
    ("GET", "/api/v1/actuals?format=csv", None, 200, None),
    ("GET", "/api/v1/actuals?period=0", None, 400, "period", BREAKS),
    ("GET", "/api/v1/actuals/1", None, 200, "example"),
    ("GET", "/api/v1/actuals/7", None, 404, "example"),
    ("DELETE", "/api/v1/actuals/2", None, 204, None),
    ("DELETE", "/api/v1/actuals/x", None, 400, "example", BREAKS),
    ("POST", "/api/v1/actuals/batch", [dict(ACTUAL, gl_code="6310", amount=150)], 200, None),
    ("POST", "/api/v1/actuals/batch?dry_run=true&mode=replace", [ACTUAL], 200, None),
    ("POST", "/api/v1/actuals/batch", [dict(ACTUAL, fiscal_period=13), ACTUAL, ACTUAL], 422,
     None),
    ("POST", "/api/v1/actuals/batch", {"dept_code": "ENG"}, 400, "notArray", BREAKS),
    ("POST", "/api/v1/actuals/batch", '[{"dept_code":"ENG"},{"dept_code":"ENG",}]', 400, "json",
     DIRECT),
    ("POST", "/api/v1/actuals/batch?mode=overwrite", [], 400, "mode", BREAKS),
    ("POST", "/api/v1/budgets/batch", [BATCH_LINE], 200, None),
    ("POST", "/api/v1/budgets/batch", [dict(BATCH_LINE, version="draft")], 422, None),
    # March 2026 locked: every change of its lines and figures is refused.
    ("POST", "/api/v1/locks", {"fiscal_year": 2026, "fiscal_period": 3}, 201, "example"),
    ("POST", "/api/v1/locks", {"fiscal_year": 2026, "fiscal_period": 3}, 409, "example"),
    ("POST", "/api/v1/locks", {"fiscal_year": 2026, "fiscal_period": 13}, 400, "period"),
    ("POST", "/api/v1/locks", {"fiscal_year": 2026, "fiscal_period": 3, "version": "draft"},
     400, "version", BREAKS),
    ("GET", "/api/v1/locks", None, 200, "example"),
    ("POST", "/api/v1/actuals/ingest", ACTUAL, 409, "example"),
    ("DELETE", "/api/v1/actuals/1", None, 409, "example"),
    ("POST", "/api/v1/budgets", BUDGET_6300, 409, "example"),
    ("PUT", "/api/v1/budgets/1", {"amount": 1, "version": "original"}, 409, "example"),
    ("DELETE", "/api/v1/budgets/1", None, 409, "example"),
    ("POST", "/api/v1/actuals/batch", [ACTUAL], 409, "rows"),
    ("POST", "/api/v1/budgets/batch", [dict(BATCH_LINE, fiscal_period=3)], 409, "rows"),
    ("POST", "/api/v1/actuals/batch?mode=replace", [dict(ACTUAL, gl_code="6100")], 409,
     "replace"),
    ("DELETE", "/api/v1/locks/1", None, 204, None),
    ("DELETE", "/api/v1/locks/9", None, 404, "example"),
    ("DELETE", "/api/v1/locks/x", None, 400, "example", BREAKS),
    # Webhooks: the service runs with WEBHOOK_HOSTS=hooks.example (vantrel_server.py).
    ("POST", "/api/v1/webhooks", {"url": "https://hooks.example/vantrel",
                                  "secret": "9f2c61e0b7d84a5e", "year": 2026, "period": 3,
                                  "dept": "ENG"}, 201, "example"),
    ("POST", "/api/v1/webhooks", {"url": "https://evil.example/", "secret": "x"}, 400, "host"),
    ("POST", "/api/v1/webhooks", {"url": "ftp://hooks.example/", "secret": "x"}, 400, "scheme"),
    ("POST", "/api/v1/webhooks", {"url": "https://hooks.example/"}, 400, "secret", BREAKS),
    ("GET", "/api/v1/webhooks", None, 200, "example"),
    ("GET", "/api/v1/webhooks/1/deliveries", None, 200, None),
    ("GET", "/api/v1/webhooks/1/deliveries?limit=0", None, 400, "limit", BREAKS),
    ("GET", "/api/v1/webhooks/x/deliveries", None, 400, "id", BREAKS),
    ("GET", "/api/v1/webhooks/9/deliveries", None, 404, "example"),
    ("POST", "/api/v1/webhooks", {"url": "http://hooks.example:80/b", "secret": "y"}, 201, None),
    ("DELETE", "/api/v1/webhooks/2", None, 204, None),
    ("DELETE", "/api/v1/webhooks/9", None, 404, "example"),
    ("DELETE", "/api/v1/webhooks/x", None, 400, "example", BREAKS),
    # The trail: the seed rows are entries 1 to 17, so the first change above (department 6)
    # is entry and change set 18, and its delete change set 20.
    ("GET", "/api/v1/audit?table=departments&id=6&limit=1", None, 200, "example"),
    ("GET", "/api/v1/audit?since=yesterday", None, 400, "example"),
    ("POST", "/api/v1/change-sets/18/revert", None, 409, "later"),
    ("POST", "/api/v1/change-sets/18/revert?force=true", None, 200, None),
    ("POST", "/api/v1/change-sets/999/revert", None, 404, "example"),
    ("POST", "/api/v1/change-sets/x/revert", None, 400, "id", BREAKS),
    ("POST", "/api/v1/change-sets/18/revert?force=yes", None, 400, "force", BREAKS),
]
BATCH_CSV = (b"dept_code,gl_code,fiscal_year,fiscal_period,amount,notes\r\n"
             b"ENG,6300,2026,5,12000,\"seats, \"\"design\"\"\"\r\n"
             b"ENG,6310,2026,5,900,'=travel\r\n")
BAD_CSV = b"dept_code,gl_code,fiscal_year,fiscal_period,amount,notes\r\nENG,6300,2026,5,1,\"x\r\n"
CSV_STEPS = [
    Step("POST", "/api/v1/budgets/batch", None, 200, None, DIRECT, raw=(
        b"POST /api/v1/budgets/batch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        b"Content-Type: text/csv\r\nContent-Length: %d\r\n\r\n%s"
        % (len(BATCH_CSV), BATCH_CSV))),
    Step("POST", "/api/v1/budgets/batch", None, 400, "csv", DIRECT, raw=(
        b"POST /api/v1/budgets/batch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        b"Content-Type: text/csv\r\nContent-Length: %d\r\n\r\n%s"
        % (len(BAD_CSV), BAD_CSV))),
]
# A target for each path, for the answers that don't depend on the data.
SAMPLE_TARGETS = {"/api/v1/variance": "/api/v1/variance?" + ENG_MARCH,
                  "/api/v1/variance/alerts": "/api/v1/variance/alerts?" + ENG_MARCH,
                  STREAM: STREAM + "?" + ENG_MARCH,
                  "/api/v1/reports/variance": "/api/v1/reports/variance?year=2026",
                  "/api/v1/reports/forecast": "/api/v1/reports/forecast?year=2026&through=3",
                  "/api/v1/reports/versions":
                      "/api/v1/reports/versions?year=2026&compare=forecast_1"}


def dashboard_asset():
    """The script the dashboard's page names, read from the bundle beside the binary (its name
    carries a hash of its content)."""
    page = os.path.join(os.path.dirname(BINARY), "web", "dist", "index.html")
    with open(page, encoding="utf-8") as f:
        return re.search(r'src="(/assets/[^"]+)"', f.read()).group(1)


def sample_target(path):
    if path == "/assets/{file}":
        return dashboard_asset()
    return SAMPLE_TARGETS.get(path, re.sub(r"\{\w+\}", "1", path))


def routing_steps(doc, routes):
    """The router's answers and HEAD beside GET, for every documented path and method."""
    for path in doc["paths"]:
        target = sample_target(path)
        for method in (m.upper() for m in METHODS):
            kind = operation_kind(routes, method, path)
            if kind == "405":
                yield Step(method, target, None, 405)
            elif kind == "head":
                yield Step(method, target, None, 200, proxy=DIRECT)
            if "{" in path:
                # The id segment empty (when it ends the path), malformed, or a dot segment.
                parent, rest = re.split(r"/\{\w+\}", path, maxsplit=1)
                if not rest:
                    yield Step(method, parent + "/", None, 404, proxy=BREAKS, template=path)
                yield Step(method, parent + "/%zz" + rest, None, 404, proxy=DIRECT)
                yield Step(method, parent + "/." + rest + "?x=1", None, 301, proxy=DIRECT,
                           headers={"Location": parent + rest + "?x=1"})


def layer_steps(doc):
    """The HTTP layer's refusals, for every documented path and method (the 413, whose body
    is long, for the first method of each path); and a request head of exactly the longest
    length the HTTP layer reads."""
    unfinished = b"[" + b" " * BODY_LIMIT
    for path in doc["paths"]:
        target = re.sub(r"\{\w+\}", "1", path)
        for method in (m.upper() for m in METHODS):
            line = f"{method} {target} HTTP/1.1\r\n".encode()
            pad = b"Host: x\r\nX-Pad: "
            long_head = line + pad + b"a" * (HEAD_LIMIT + 1 - len(line) - len(pad) - 4)
            requests = {
                400: line + b"\r\n",
                417: line + b"Host: x\r\nExpect: nothing\r\nContent-Length: 2\r\n\r\n{}",
                431: long_head + b"\r\n\r\n",
                501: line + b"Host: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
            }
            if method == METHODS[0].upper():
                requests[413] = (line + b"Host: x\r\nContent-Length: %d\r\n\r\n" % len(unfinished)
                                 + unfinished)
            for status, raw in requests.items():
                yield Step(method, target, None, status, proxy=DIRECT, raw=raw)
    line = f"GET {HEALTH} HTTP/1.1\r\n".encode()
    pad = b"Host: x\r\nConnection: close\r\nX-Pad: "
    at_limit = line + pad + b"a" * (HEAD_LIMIT - len(line) - len(pad) - 4) + b"\r\n\r\n"
    assert len(at_limit) == HEAD_LIMIT
    yield Step("GET", HEALTH, None, 200, "example", proxy=DIRECT, raw=at_limit)


def dashboard_steps():
    """The dashboard's page and one of its files."""
    return [Step("GET", "/", None, 200, proxy=DIRECT),
            Step("GET", dashboard_asset(), None, 200, proxy=DIRECT)]


def all_steps(doc, routes):
    return ([Step(*s) for s in SCENARIO] + CSV_STEPS + dashboard_steps()
            + list(routing_steps(doc, routes))
            + list(layer_steps(doc)))


ROLES = ("read", "write", "admin")
# The token names of the documented 403 examples.
TOKEN_NAMES = {"read": "dashboard", "write": "ci-import", "admin": "controller"}


def make_tokens(server):
    """A token of each role on the database of `server`, made with the command line."""
    tokens = {}
    for role in ROLES:
        made = subprocess.run([BINARY, "token", "create", TOKEN_NAMES[role], "--role", role],
                              env=dict(os.environ, DB_PATH=server.db_path), capture_output=True,
                              text=True, timeout=30, check=True)
        tokens[role] = made.stdout.strip()
    return tokens


def bearer(token):
    return {"Authorization": "Bearer " + token}


def guards(routes, method, path):
    """Whether the token check stands in front of the operation: every served one under
    /api/v1/ but the health check (the router's own 405 answers come before it)."""
    return (operation_kind(routes, method, path) != "405" and path.startswith("/api/v1/")
            and path != HEALTH)


def operation_role(doc, method, path):
    """The role the operation names; HEAD the one of its GET."""
    op = doc["paths"][path]["get" if method == "HEAD" else method.lower()]
    roles = [r for req in op.get("security", doc["security"]) for r in req.get("bearerAuth", [])]
    return roles[0] if len(roles) == 1 else None


def guarded_operations(doc, routes):
    """(METHOD, path, role, a target, a body) of each operation behind the token check; the
    target and body change nothing (an unknown id, a body the handler refuses)."""
    for method, path, _ in operations(doc):
        if guards(routes, method, path):
            target = SAMPLE_TARGETS.get(path, path.replace("{id}", "999999"))
            body = "x" if method in ("POST", "PUT") else None
            yield method, path, operation_role(doc, method, path), target, body


def token_steps(doc, routes, tokens):
    """Each guarded operation without a token, with an unknown one, and with a token of each
    role below the one it names."""
    for method, path, need, target, body in guarded_operations(doc, routes):
        head = method == "HEAD"
        # A request with a body the document refuses does not go through the proxy.
        via = DIRECT if body is not None or head else CLEAN
        yield Step(method, target, body, 401, None if head else "missing", via, path)
        yield Step(method, target, body, 401, None if head else "unknown", via, path,
                   send=bearer("not-a-token"))
        for role in ROLES[:ROLES.index(need) if need in ROLES else 0]:
            example = role if ROLES.index(role) + 1 == ROLES.index(need) else None
            yield Step(method, target, body, 403, example, via, path, send=bearer(tokens[role]))


def send(server, method, target, body, headers):
    """The answer to one request; of an event stream's GET, the head and first event."""
    if method == "GET" and target.split("?")[0] == STREAM:
        return server.first_event(target, headers)
    return server.request(method, target, body, headers)


def encoded(body):
    return body if body is None or isinstance(body, str) else json.dumps(body)


def without_date(headers, live=False):
    """The headers but Date; for a live body (the metrics, whose counters move between two
    requests) also but its length."""
    skip = {"date", "content-length"} if live else {"date"}
    return [(k.lower(), v) for k, v in headers if k.lower() not in skip]


class LiveAnswersTest(unittest.TestCase):
    def test_every_answer_matches_the_document(self):
        doc = load_doc()
        routes = router_routes()
        seen = set()
        with Server() as server:
            for step in all_steps(doc, routes):
                self.check_step(server, step, doc, routes, seen)
            # Then with tokens in force: the token check's answers, and the role each
            # operation names is the one it needs.
            tokens = make_tokens(server)
            for step in token_steps(doc, routes, tokens):
                self.check_step(server, step, doc, routes, seen)
            for method, path, need, target, body in guarded_operations(doc, routes):
                with self.subTest(request=f"{method} {target}", role=need):
                    answer = send(server, method, target, body, bearer(tokens[need]))
                    self.assertNotIn(answer.status, (401, 403), answer.body[:200])
            self.assertEqual(server.stop(), 0, server.output())
        documented = {(m, p, s) for m, p, op in operations(doc) for s in op["responses"]}
        # The 413 comes before the route is looked up: one method shows it for its path.
        seen |= {(m.upper(), p, s) for _, p, s in seen if s == "413" for m in METHODS}
        self.assertEqual(sorted(documented - seen - NOT_PROVOKED), [],
                         "documented answers the scenario never produced")

    def check_step(self, server, step, doc, routes, seen):
        body = encoded(step.body)
        with self.subTest(request=f"{step.method} {step.target}", body=body,
                          status=step.status):
            if step.raw is not None:
                answer = server.raw(step.raw)
            else:
                answer = send(server, step.method, step.target, body, step.send)
            self.assertEqual(answer.status, step.status, answer.body[:200])
            template = step.template or match_route(doc["paths"], step.target.split("?")[0])
            self.assertIsNotNone(template, "path not in the document")
            op = resolve(doc["paths"][template][step.method.lower()], doc)
            status = str(answer.status)
            self.assertIn(status, sorted(op["responses"]), "status not documented")
            seen.add((step.method, template, status))
            self.check_answer(step, answer, op["responses"][status], template)
            if step.raw is None and operation_kind(routes, step.method, template) == "head":
                get = send(server, "GET", step.target, None, step.send)
                live = template == "/metrics"
                self.assertEqual((answer.status, without_date(answer.headers, live)),
                                 (get.status, without_date(get.headers, live)),
                                 "HEAD answers as GET does, without the body")

    def check_answer(self, step, answer, documented, template):
        content = documented.get("content") or {}
        content_types = answer.header("Content-Type")
        for name, want in step.headers.items():
            self.assertEqual(answer.header(name), [want], answer.headers)
        for name, header in (documented.get("headers") or {}).items():
            values = answer.header(name)
            if header.get("required"):
                self.assertEqual(len(values), 1, f"header {name}: {answer.headers}")
            for value in values:
                jsonschema.validate(value, header["schema"],
                                    cls=jsonschema.Draft202012Validator)
        if not content:
            self.assertEqual(answer.body, b"")
            if step.method != "HEAD":  # a HEAD answer has the headers a GET's would have
                self.assertEqual(content_types, [])
            return
        self.assertEqual(len(content_types), 1, answer.headers)
        media_type = content_types[0].split(";")[0].strip()
        self.assertIn(media_type, content, "answer type not documented")
        media = content[media_type]
        if media_type == "application/json":
            self.assertEqual(content_types[0], "application/json")
            # Every JSON answer ends with one line feed, but the health check's.
            self.assertEqual(answer.body.endswith(b"\n"), template != HEALTH, answer.body)
            value = json.loads(answer.body)
        else:
            # The metrics carry the version of the Prometheus text format as well; an event
            # stream is UTF-8 by definition and names no charset.
            params = "; version=0.0.4" if (template, answer.status) == (METRICS, 200) else ""
            charset = "" if media_type == "text/event-stream" else "; charset=utf-8"
            self.assertEqual(content_types[0], media_type + params + charset)
            value = answer.body.decode()
        jsonschema.validate(value, media["schema"], cls=jsonschema.Draft202012Validator)
        example = step.example
        if example is None:
            return
        if example.startswith("~"):
            for item in examples_of(media)[example[1:]]:
                self.assertIn(mask_times(item), mask_times(value),
                              f"an item of the documented example {example[1:]!r} is missing")
            return
        self.assertEqual(mask_times(value), mask_times(examples_of(media)[example]),
                         f"answer differs from the documented example {example!r}")


@unittest.skipUnless(PRISM, "VANTREL_PRISM names no validating proxy")
class LiveAnswersThroughProxyTest(unittest.TestCase):
    def test_the_proxy_finds_fault_only_with_the_requests_that_break_the_document(self):
        doc = load_doc()
        named = 0
        with Server() as server:
            with Proxy(server) as proxy:
                routes = router_routes()
                for step in all_steps(doc, routes):
                    if step.proxy != DIRECT:
                        named += self.check_through(proxy, step)
                tokens = make_tokens(server)
                for step in token_steps(doc, routes, tokens):
                    if step.proxy != DIRECT:
                        named += self.check_through(proxy, step)
            # Every violation the proxy logged was named in an answer checked here.
            logged = proxy.logged_violations()
            self.assertEqual(len(logged), named, "\n".join(logged))
            self.assertEqual(server.stop(), 0, server.output())

    def check_through(self, proxy, step):
        """Sends `step` through the proxy; returns the number of violations it named."""
        body = encoded(step.body)
        with self.subTest(request=f"{step.method} {step.target}", body=body):
            headers = dict(step.send)
            if body is not None:
                headers["Content-Type"] = "application/json"
            answer = proxy.request(step.method, step.target, body, headers)
            self.assertEqual(answer.status, step.status, answer.body[:300])
            violations = answer.violations
            if step.proxy == CLEAN:
                self.assertEqual(violations, [])
            else:
                self.assertNotEqual(violations, [], "the proxy took a bad request")
                self.assertEqual([v for v in violations if v["location"][0] != "request"], [],
                                 "the answer to a bad request breaks the document")
            return len(violations)
        return 0


if __name__ == "__main__":
    unittest.main(verbosity=2)
