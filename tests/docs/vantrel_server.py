"""Runs the built service on a fresh database and a free loopback port, for the document tests.

The binary is $VANTREL_BINARY, else build/vantrel of the repository.
"""

import http.client
import os
import signal
import socket
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("VANTREL_BINARY", os.path.join(REPO, "build", "vantrel"))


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

    def __repr__(self):
        return f"Answer({self.status}, {self.headers}, {self.body!r})"


class Server:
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

    def __enter__(self):
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f"{self.binary} is missing: build the service first")
        self.dir = tempfile.TemporaryDirectory(prefix="vantrel-docs-")
        # A port taken between the probe and the bind makes the service exit 1; try another.
        for _ in range(5):
            self.port = free_port()
            env = dict(os.environ, DB_PATH=os.path.join(self.dir.name, "vantrel.db"),
                       PORT=str(self.port))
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

    def stop(self):
        """SIGTERM by PID; returns the exit status."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.returncode = self.proc.returncode if self.proc else None
        return self.returncode

    def __exit__(self, *exc):
        self.stop()
        self.log.close()
        self.dir.cleanup()
        return False
