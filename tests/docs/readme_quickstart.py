"""The README's quickstart runs as shown, and its endpoint table names every route.

Each ```sh block of the Quickstart section that is directly followed by a ```json block is a
command and its answer: the command runs in bash against a fresh service (localhost:8080
replaced by the test's port) and must print the shown answer, timestamps aside. The same
commands sent through the validating proxy must break nothing in docs/openapi.yaml.
"""

import os
import re
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrel_server import PRISM, REPO, Proxy, Server  # noqa: E402

README = os.path.join(REPO, "README.md")
ROUTES_CPP = os.path.join(REPO, "src", "app", "service_graph.cpp")
FENCE_RE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
TIME_RE = re.compile(r'"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)"')


def section(text, title):
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not match:
        raise AssertionError(f"README has no section {title!r}")
    return match.group(1)


def command_answer_pairs(text):
    blocks = [(m.group(1), m.group(2), m.start(), m.end()) for m in FENCE_RE.finditer(text)]
    pairs = []
    for (lang, body, _, end), (next_lang, next_body, next_start, _) in zip(blocks, blocks[1:]):
        if lang == "sh" and next_lang == "json" and not text[end:next_start].strip():
            pairs.append((body.strip(), next_body.strip()))
    return pairs


def masked(text):
    return TIME_RE.sub('"<time>"', text.strip())


def quickstart_pairs():
    with open(README, encoding="utf-8") as f:
        pairs = command_answer_pairs(section(f.read(), "Quickstart"))
    if len(pairs) < 6:
        raise AssertionError("quickstart commands not found")
    return pairs


def run_command(command, port):
    if "localhost:8080" not in command:
        raise AssertionError(f"no localhost:8080 in {command!r}")
    run = command.replace("localhost:8080", f"127.0.0.1:{port}")
    return subprocess.run(["bash", "-c", run], capture_output=True, text=True, timeout=30)


class QuickstartTest(unittest.TestCase):
    def test_commands_print_the_shown_answers(self):
        pairs = quickstart_pairs()
        with Server() as server:
            for command, shown in pairs:
                with self.subTest(command=command):
                    out = run_command(command, server.port)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertEqual(masked(out.stdout), masked(shown))
            self.assertEqual(server.stop(), 0)

    @unittest.skipUnless(PRISM, "VANTREL_PRISM names no validating proxy")
    def test_commands_through_the_validating_proxy_break_nothing(self):
        pairs = quickstart_pairs()
        with Server() as server:
            with Proxy(server) as proxy:
                for command, _ in pairs:
                    with self.subTest(command=command):
                        out = run_command(command, proxy.port)
                        self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(proxy.logged_violations(), [])  # read once the proxy has stopped
            self.assertEqual(server.stop(), 0)


class EndpointTableTest(unittest.TestCase):
    def test_table_lists_the_routes_of_the_router(self):
        with open(ROUTES_CPP, encoding="utf-8") as f:
            routes = set(re.findall(r'route\("([A-Z]+ [^"]+)"', f.read()))
        with open(README, encoding="utf-8") as f:
            endpoints = section(f.read(), "Endpoints")
        listed = set(re.findall(r"^\| `([A-Z]+ /[^`]*)` \|", endpoints, re.M))
        self.assertEqual(sorted(routes - listed), [], "routes missing from the README")
        self.assertEqual(sorted(listed - routes), [], "README rows the router lacks")
        self.assertIn("(docs/openapi.yaml)", endpoints)


if __name__ == "__main__":
    unittest.main(verbosity=2)
