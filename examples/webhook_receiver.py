#!/usr/bin/env python3
"""A receiver of Vantrel's webhook events that checks every signature (standard library only).

    WEBHOOK_SECRET=... python3 examples/webhook_receiver.py --port 9000
    WEBHOOK_SECRET=... python3 examples/webhook_receiver.py --port 9443 \\
        --cert server.pem --key server.key

Each POST's body is signed with the webhook's secret: the header X-Vantrel-Signature is
"sha256=" and the hex HMAC-SHA256 of the body exactly as it came. A POST whose signature does
not match is answered 401 and dropped; a good one is printed as one JSON line and answered 204.
Events come at least once: one that is sent again (the same X-Vantrel-Event-Id) is answered 204
and not printed twice. The secret is read from the environment, not the command line, so it
does not show in the process list.
"""

import argparse
import collections
import hashlib
import hmac
import http.server
import json
import os
import ssl
import sys
import threading

MAX_BODY = 1 << 20
SEEN_KEPT = 10000  # the event ids remembered to drop repeats


def signature_ok(secret: bytes, body: bytes, header: str) -> bool:
    expected = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected.encode(), header.encode())


def make_handler(secret: bytes, out):
    seen = collections.OrderedDict()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                length = -1
            if length < 0 or length > MAX_BODY:
                self.send_error(413 if length > MAX_BODY else 411)
                return
            body = self.rfile.read(length)
            if not signature_ok(secret, body, self.headers.get("X-Vantrel-Signature", "")):
                self.send_error(401, "bad signature")
                return
            event_id = self.headers.get("X-Vantrel-Event-Id", "")
            with lock:
                fresh = event_id not in seen
                if fresh:
                    seen[event_id] = True
                    if len(seen) > SEEN_KEPT:
                        seen.popitem(last=False)
                    event = json.loads(body)
                    print(json.dumps(event, separators=(",", ":")), file=out, flush=True)
            self.send_response(204)
            self.end_headers()

        def log_message(self, fmt, *args):  # the events go to stdout; requests are not logged
            pass

    return Handler


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9000)
    parser.add_argument("--cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--key", help="PEM private key of --cert")
    args = parser.parse_args()
    secret = os.environ.get("WEBHOOK_SECRET", "")
    if not secret:
        print("set WEBHOOK_SECRET to the webhook's secret", file=sys.stderr)
        return 2
    server = http.server.ThreadingHTTPServer((args.host, args.port),
                                             make_handler(secret.encode(), sys.stdout))
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening on {args.host}:{server.server_address[1]}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
