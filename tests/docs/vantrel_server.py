"""Runs the built service on a fresh database and a free loopback port, for the document tests,
optionally behind the validating proxy (Prism), which checks every request and answer that
passes through it against docs/openapi.yaml.

The binary is $VANTREL_BINARY, else build/vantrel of the repository. The proxy is
$VANTREL_PRISM (the `prism` command that scripts/ci_docs.sh installs); without it the tests
that need it are skipped.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.abspath(os.environ.get("VANTREL_BINARY", os.path.join(REPO, "build", "vantrel")))
PRISM = os.environ.get("VANTREL_PRISM", "") and os.path.abspath(os.environ["VANTREL_PRISM"])
DOC_PATH = os.path.join(REPO, "docs", "openapi.yaml")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body  # bytes

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values

    @property
    def violations(self):
        """What the proxy found wrong with this exchange (its sl-violations header)."""
        return [v for text in self.header("sl-violations") for v in json.loads(text)]

    def __repr__(self):
        return f"Answer({self.status}, {self.headers}, {self.body!r})"


def parse_answer(data):
    """An Answer from the raw bytes of one answer whose body runs to the end of `data`."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return Answer(status, headers, body)


def dechunked(data):
    """The data of the whole chunks at the start of a chunked body."""
    out = b""
    while b"\r\n" in data:
        size_line, _, rest = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0 or len(rest) < size + 2:
            break
        out += rest[:size]
        data = rest[size + 2:]
    return out


def stop_process(proc, timeout=30):
    """SIGTERM by PID, then SIGKILL when it hasn't ended within `timeout` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


class Endpoint:
    """A loopback port that takes HTTP requests."""

    port = None

    def request(self, method, target, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return Answer(resp.status, resp.getheaders(), data)
        finally:
            conn.close()


class Server(Endpoint):
    """The service as a child process; use as a context manager."""

    def __init__(self, binary=BINARY):
        self.binary = binary
        self.dir = None
        self.proc = None
        self.port = None
        self.returncode = None

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def db_path(self):
        return os.path.join(self.dir.name, "vantrel.db")

    def __enter__(self):
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f"{self.binary} is missing: build the service first")
        self.dir = tempfile.TemporaryDirectory(prefix="vantrel-docs-")
        # A port taken between the probe and the bind makes the service exit 1; try another.
        for _ in range(5):
            self.port = free_port()
            env = dict(os.environ, DB_PATH=self.db_path,
                       PORT=str(self.port), WEBHOOK_HOSTS="hooks.example")
            self.log = open(os.path.join(self.dir.name, "stdout.log"), "wb")
            self.proc = subprocess.Popen([self.binary], env=env, cwd=self.dir.name,
                                         stdout=self.log, stderr=subprocess.STDOUT)
            if self._wait_ready():
                return self
            self.proc.wait(timeout=5)
            self.log.close()
        raise RuntimeError("the service did not start: " + self.output())

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if self.request("GET", "/api/v1/health").status == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        self.proc.kill()
        return False

    def output(self):
        try:
            with open(os.path.join(self.dir.name, "stdout.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def raw(self, data):
        """Sends `data` as is on a new connection and reads the answer until the service
        closes the connection (it does after each of its own refusals)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            try:
                s.sendall(data)
            except OSError:
                pass  # answered and closed before the whole request was sent
            received = b""
            try:
                while chunk := s.recv(65536):
                    received += chunk
            except ConnectionResetError:
                pass
        return parse_answer(received)

    def first_event(self, target, headers=None):
        """GET `target`, an event stream that stays open: the answer's head and, as its body,
        the first event (up to its empty line); then the connection is ended."""
        lines = [f"GET {target} HTTP/1.1", "Host: x"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            received = b""
            while True:
                answer = parse_answer(received) if b"\r\n\r\n" in received else None
                if answer and answer.status != 200:
                    # An error answer, framed by its length.
                    length = int((answer.header("Content-Length") or ["0"])[0])
                    if len(answer.body) >= length:
                        return answer
                if answer:
                    body = dechunked(answer.body)
                    if b"\n\n" in body:
                        answer.body = body[:body.index(b"\n\n") + 2]
                        # Hung up, then waited for the service's close: it has counted the
                        # request by then, so its metrics don't change after this returns.
                        s.shutdown(socket.SHUT_WR)
                        while s.recv(65536):
                            pass
                        return answer
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        return parse_answer(received)

    def stop(self):
        """SIGTERM by PID; returns the exit status."""
        if self.proc:
            stop_process(self.proc)
        self.returncode = self.proc.returncode if self.proc else None
        return self.returncode

    def __exit__(self, *exc):
        self.stop()
        self.log.close()
        self.dir.cleanup()
        return False


class Proxy(Endpoint):
    """Prism in proxy mode in front of `upstream` (a running Server), as a child process on a
    free loopback port; use as a context manager. Every exchange is forwarded as it is and
    each violation of the document, in the request or in the answer, is named in the answer's
    sl-violations header and in the proxy's log."""

    def __init__(self, upstream, prism=PRISM, doc=DOC_PATH):
        self.upstream = upstream
        self.prism = prism
        self.doc = doc
        self.proc = None
        self.port = None

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        if not os.access(self.prism, os.X_OK):
            raise RuntimeError(f"{self.prism!r} is missing: run scripts/ci_docs.sh")
        self.log_path = os.path.join(self.upstream.dir.name, "prism.log")
        for _ in range(5):
            self.port = free_port()
            self.log = open(self.log_path, "wb")
            self.proc = subprocess.Popen(
                [self.prism, "proxy", self.doc, self.upstream.base_url, "--host", "127.0.0.1",
                 "--port", str(self.port), "--cors=false"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                env=dict(os.environ, NO_COLOR="1", FORCE_COLOR="0"))
            if self._wait_ready():
                return self
            stop_process(self.proc, timeout=5)
            self.log.close()
        raise RuntimeError("the proxy did not start: " + self.output())

    def _wait_ready(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if self.request("GET", "/api/v1/health").status == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def logged_violations(self):
        """The violation lines of the proxy's log so far."""
        return [line for line in self.output().splitlines() if "Violation:" in line]

    def __exit__(self, *exc):
        if self.proc:
            stop_process(self.proc, timeout=10)
        self.log.close()
        return False
