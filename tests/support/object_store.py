"""Helpers of the store tests: a loopback HTTPS object store and the store_probe tool.

The object store checks every request it receives (signature, Date, Content-Length,
Content-Type, headers that must not be there) and records what it saw; the probe runs in a
temporary working directory, so record files live in its "examples/records".
"""
import base64
import contextlib
import email.utils
import hashlib
import hmac
import http.server
import os
import random
import ssl
import subprocess
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

import oss2

from support.paths import tool

BUCKET = "bucket"
DROP = "drop"  # an answer of `ObjectStore.answer`: the connection is closed without a word
ACCESS_KEY_ID = "AKID-test"
SECRET = "CANARY-5f1e2d-secret"  # must never show anywhere but in the signature's key


def encode_sleep_record(record_id, size=None, sn="", uid="", user_id=0, begin_event=0):
    """A SleepRecord encoding; padded with `app_package` (field 93) to exactly `size` bytes."""

    def varint(n):
        out = bytearray()
        while True:
            byte = n & 0x7F
            n >>= 7
            out.append(byte | (0x80 if n else 0))
            if not n:
                return bytes(out)

    def key(tag, wire):
        return varint(tag << 3 | wire)

    def text(tag, value):
        value = value.encode() if isinstance(value, str) else value
        return key(tag, 2) + varint(len(value)) + value

    body = key(1, 0) + varint(record_id)
    if begin_event:
        body += key(21, 0) + varint(begin_event)
    if user_id:
        body += key(40, 0) + varint(user_id)
    if uid:
        body += text(42, uid)
    if sn:
        body += text(44, sn)
    if size is None:
        return body
    for pad in range(size - len(body), -1, -1):
        candidate = body + text(93, b"p" * pad)
        if len(candidate) == size:
            return candidate
    raise ValueError(f"cannot pad to {size} bytes")


@dataclass
class Request:
    path: str
    key: str
    headers: dict
    body: bytes
    connection: tuple  # the client's address and port: one per connection
    at: float = field(default_factory=time.monotonic)  # when it arrived


@dataclass
class ObjectStore:
    port: int
    ca_file: Path
    status: int = 200
    stall_seconds: float = 0
    hold: threading.Event = None  # when set to an Event, each request waits for it
    quote_authorization: bool = False  # error responses quote the request's Authorization header
    error_body: object = None  # error_body(signature of the request) -> the error response's body
    answer_delay: tuple = (0, 0)  # each answer comes after a delay drawn evenly from (low, high) seconds
    answer: object = None  # answer(Request) -> the status of its answer, or DROP; else `status`
    requests: list = field(default_factory=list)
    problems: list = field(default_factory=list)
    arrived: threading.Semaphore = field(default_factory=lambda: threading.Semaphore(0))
    active: int = 0  # requests received and not yet answered
    most_active: int = 0
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def count_active(self, change):
        with self._lock:
            self.active += change
            self.most_active = max(self.most_active, self.active)

    @property
    def endpoint(self):
        return f"https://oss.localhost:{self.port}"

    @property
    def objects(self):
        return {r.key: r.body for r in self.requests}

    def expected_signature(self, key, headers):
        to_sign = "\n".join(["PUT", "", headers["Content-Type"], headers["Date"], f"/{BUCKET}/{key}"])
        digest = hmac.new(SECRET.encode(), to_sign.encode("utf-8", "surrogateescape"), hashlib.sha1).digest()
        return base64.b64encode(digest).decode()

    def oss2_signature(self, key, headers):
        """Second opinion: the PyPI oss2 package's version 1 signer."""
        auth = oss2.Auth(ACCESS_KEY_ID, SECRET)
        req = oss2.http.Request("PUT", f"{self.endpoint}/{key}", headers={
            "date": headers["Date"], "content-type": headers["Content-Type"]})
        sign = getattr(auth, "_ProviderAuth__make_signature")
        return sign(req, BUCKET, key, auth.credentials_provider.get_credentials())

    def check(self, handler, body):
        """Every rule a request must meet; a broken rule is kept in `problems`."""
        h = handler.headers
        raw_path = handler.path
        key = urllib.parse.unquote(raw_path[1:], errors="surrogateescape")
        wanted = {
            "Host": f"{BUCKET}.oss.localhost:{self.port}",
            "Content-Length": str(len(body)),
            "Content-Type": "application/zip" if body.startswith(b"PK\x03\x04") else "application/octet-stream",
            "Authorization": f"OSS {ACCESS_KEY_ID}:{self.expected_signature(key, h)}",
        }
        for name, value in wanted.items():
            if h.get(name) != value:
                self.problems.append(f"{name}: {h.get(name)!r} != {value!r}")
        if h.get("Authorization") != f"OSS {ACCESS_KEY_ID}:{self.oss2_signature(key, h)}":
            self.problems.append("oss2 disagrees with the signature")
        if handler.request_version != "HTTP/1.1":
            self.problems.append(f"protocol {handler.request_version}")
        for absent in ("Transfer-Encoding", "Expect", "User-Agent"):
            if absent in h:
                self.problems.append(f"unexpected header {absent}")
        date = h.get("Date", "")
        if not date.endswith(" GMT") or len(date) != 29:
            self.problems.append(f"Date format: {date!r}")
        elif abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()) > 60:
            self.problems.append(f"Date skew: {date!r}")
        if any(c in raw_path for c in " ()?#;") or "/../" in raw_path or "/./" in raw_path:
            self.problems.append(f"path not encoded: {raw_path!r}")
        return key


def serve(store, certificate):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_PUT(self):
            store.count_active(+1)
            try:
                self.answer()
            finally:
                store.count_active(-1)

        def answer(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            key = store.check(self, body)
            request = Request(self.path, key, dict(self.headers), body, self.client_address)
            store.requests.append(request)
            store.arrived.release()
            if store.hold is not None:
                store.hold.wait(30)
            if store.stall_seconds:
                time.sleep(store.stall_seconds)
                return
            time.sleep(random.uniform(*store.answer_delay))
            status = store.status if store.answer is None else store.answer(request)
            if status == DROP:
                self.close_connection = True
                return
            if 200 <= status < 300:
                reply = b""
            elif store.error_body is not None:
                reply = store.error_body(self.headers["Authorization"].rpartition(":")[2])
            elif store.quote_authorization:
                reply = f"<Error><Authorization>{self.headers['Authorization']}</Authorization></Error>".encode()
            else:
                reply = b"<Error>denied</Error>"
            self.send_response(status)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    certificate.configure_cert(context)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    # shutdown() waits for the loop's next poll: a short interval keeps each teardown short.
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    return server


@contextlib.contextmanager
def running_store(authority, ca_dir: Path):
    """A loopback store serving a certificate of `authority` (a trustme.CA) whose root is written
    to `ca_dir`/ca.pem; stopped (releasing held requests) on exit."""
    ca_file = ca_dir / "ca.pem"
    authority.cert_pem.write_to_path(str(ca_file))
    store = ObjectStore(port=0, ca_file=ca_file)
    server = serve(store, authority.issue_cert(f"{BUCKET}.oss.localhost"))
    store.port = server.server_address[1]
    try:
        yield store
    finally:
        if store.hold is not None:
            store.hold.set()
        server.shutdown()
        server.server_close()


class Probe:
    """One store_probe process in its own working directory."""

    def __init__(self, cwd: Path, env: dict):
        self.cwd = cwd
        self.stderr_path = cwd.parent / f"{cwd.name}-stderr.log"
        self._stderr = open(self.stderr_path, "wb")
        self._process = subprocess.Popen([str(tool("store_probe"))], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=self._stderr, text=True)

    def __call__(self, *fields):
        self._process.stdin.write("\t".join(str(f) for f in fields) + "\n")
        self._process.stdin.flush()
        line = self._process.stdout.readline().rstrip("\n")
        status, _, value = line.partition("\t")
        assert status in ("ok", "error"), f"probe died: {line!r}"
        return status, value

    def ok(self, *fields):
        status, value = self(*fields)
        assert status == "ok", value
        return value

    def record_path(self, record_id):
        return self.cwd / "examples" / "records" / f"{record_id}.dat"

    def write_record(self, record_id, **fields):
        path = self.record_path(record_id)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(encode_sleep_record(record_id, **fields))
        return path

    def stderr(self):
        self._stderr.flush()
        return self.stderr_path.read_bytes()

    def close(self):
        self._process.stdin.close()
        code = self._process.wait(timeout=30)
        self._stderr.close()
        assert code == 0, f"store_probe exited with {code}: {self.stderr_path.read_text(errors='replace')[-2000:]}"



def probe_environment(store=None, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("RESTIVA_OSS_")}
    env.update(RESTIVA_LOG="trace", TZ="UTC")
    if store is not None:
        env.update(RESTIVA_OSS_ENDPOINT=store.endpoint, RESTIVA_OSS_BUCKET=BUCKET, RESTIVA_OSS_REGION="test-region",
                   RESTIVA_OSS_ACCESS_KEY_ID=ACCESS_KEY_ID, RESTIVA_OSS_ACCESS_KEY_SECRET=SECRET,
                   RESTIVA_OSS_CA_FILE=str(store.ca_file))
    env.update(extra)
    return env
