"""Local HTTPS stand-in for the screenshare API, for tests and the demo.

It records every request (method, path, headers, body) and answers from
per-path scripts; a path with no script left gets the default answer.
Python drivers use `ApiServer` directly; test executables use the control
paths under /_test/ (never recorded):
  POST /_test/reset                    forget requests and scripts
  POST /_test/script {"path": p, "responses": [response, ...]}
  GET  /_test/requests                 the recorded requests as JSON
  POST /_test/throttle {"path": p, "rate": n}   read request bodies on that
                                       path at n bytes a second (0: at once)
  GET  /_test/incomplete               requests whose body ended before its
                                       Content-Length: method, path,
                                       expected and received byte counts
A request whose body is cut short is not recorded and gets no answer: like a
real server, this one acts only on whole requests.
`ApiServer(findings_read_rate=n)` throttles the findings paths of every
session that way, as a slow uplink would (reset keeps it).
A response is an object with any of:
  status (int, default 200), body (text), fill {"byte": "a", "length": n},
  rules (a signed rules document of that kind, see rules_doc.make_document,
  holding ruleList when given instead of the default rules),
  headers {name: value}, delay (seconds before answering),
  action "close" (hang up without answering), "garbage" (send bytes that
  are not HTTP, then hang up) or "hold" (never answer; hang up when the
  server closes), stall (seconds to wait after the headers and
  the first byte of the body, before the rest), trickle (bytes a second at
  which the body is sent after the headers, until the client hangs up),
  stopReading {"after": n, "hold": s} (read only the first n bytes of the
  request body, then nothing more for s seconds or until the server closes,
  and hang up: the request counts as cut short, is not recorded and gets no
  answer; its place in the script is taken before the body is read).
Each recorded request carries "at", the server's monotonic clock when its
body had been read, and "answer", the status it was answered with (or the
action taken instead).
"""
import collections
import http.server
import json
import re
import socket
import ssl
import threading
import time

import rules_doc


SESSION_PATH = re.compile(r"^/v1/sessions/[A-Za-z0-9-]+/(findings|complete)$")
FINDINGS_PATH = re.compile(r"^/v1/sessions/[A-Za-z0-9-]+/findings$")
# Bytes taken from the socket at a time when a body is read slowly: about a
# hundredth of a second's worth, at least this many.
THROTTLE_STEP = 1024


def error_body(code):
    return json.dumps({"error": {"code": code}})


class ApiState:
    def __init__(self, findings_read_rate=0):
        self.lock = threading.Lock()
        self.requests = []
        self.incomplete = []
        self.scripts = collections.defaultdict(collections.deque)
        self.throttles = {}
        self.findings_read_rate = findings_read_rate
        self.claims = 0
        # Codes that the default claim answer accepts.
        self.valid_codes = {"DRVK-TEST-0001", "DRVK-DEMO-2026"}

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.incomplete.clear()
            self.scripts.clear()
            self.throttles.clear()

    def throttle(self, path, rate):
        with self.lock:
            self.throttles[path] = rate

    def read_rate(self, method, path):
        """Bytes a second at which the body of this request is read; 0: at once."""
        with self.lock:
            if path in self.throttles:
                return self.throttles[path]
        if method == "POST" and self.findings_read_rate and FINDINGS_PATH.match(path):
            return self.findings_read_rate
        return 0

    def record_incomplete(self, entry):
        with self.lock:
            self.incomplete.append(entry)

    def script(self, path, responses):
        with self.lock:
            self.scripts[path].extend(responses)

    def next_scripted(self, path):
        with self.lock:
            queue = self.scripts.get(path)
            return queue.popleft() if queue else None

    def next_read_stop(self, path):
        """The next scripted answer for `path` when it stops reading the body."""
        with self.lock:
            queue = self.scripts.get(path)
            if queue and "stopReading" in queue[0]:
                return queue.popleft()["stopReading"]
            return None

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def default_response(self, method, path, body):
        if method == "POST" and path == "/v1/claim":
            try:
                code = json.loads(body.decode("utf-8")).get("code", "")
            except (ValueError, AttributeError):
                return {"status": 400, "body": error_body("invalid_request")}
            if code in self.valid_codes:
                with self.lock:
                    self.claims += 1
                    n = self.claims
                return {"status": 200, "body": json.dumps({"sessionId": "sess-%04d" % n, "token": "token-%04d" % n})}
            return {"status": 404, "body": error_body("code_not_found")}
        if method == "GET" and path == "/v1/rules":
            return {"status": 200, "rules": "valid"}
        if method == "POST" and SESSION_PATH.match(path):
            return {"status": 200, "body": "{}"}
        return {"status": 404, "body": error_body("not_found")}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dravik-test-api"
    sys_version = ""
    body_received = 0  # bytes of the current request body read so far

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def read_body(self, rate):
        """The body, or None when the client stopped sending before its end."""
        length = int(self.headers.get("Content-Length") or 0)
        self.body_received = 0
        if length <= 0:
            return b""
        if not rate:
            body = self.rfile.read(length)
            return body if len(body) == length else self.body_cut(length, len(body))
        # Slowly, in small steps, as a slow link would deliver it: the client
        # sees its socket buffers fill and its writes wait.
        started = time.monotonic()
        step = max(THROTTLE_STEP, rate // 100)
        parts, received = [], 0
        while received < length:
            part = self.rfile.read1(min(step, length - received))
            if not part:
                return self.body_cut(length, received)
            parts.append(part)
            received += len(part)
            self.body_received = received
            ahead = started + received / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        return b"".join(parts)

    def body_cut(self, expected, received):
        self.server.state.record_incomplete(
            {"method": self.command, "path": self.path, "expected": expected, "received": received})
        self.close_connection = True
        return None

    def stop_reading(self, after, hold):
        """Reads `after` bytes of the body, then nothing more until `hold`
        seconds have passed or the server closes. The request counts as cut
        short from the moment the reading stops."""
        length = int(self.headers.get("Content-Length") or 0)
        received = 0
        try:
            while received < min(after, length):
                part = self.rfile.read1(min(THROTTLE_STEP, after - received))
                if not part:
                    break
                received += len(part)
        except (OSError, ssl.SSLError):
            pass
        self.body_cut(length, received)
        self.server.closing.wait(hold)
        self.close_now()

    def handle_any(self):
        state = self.server.state
        read_stop = state.next_read_stop(self.path)
        if read_stop:
            self.stop_reading(read_stop["after"], read_stop["hold"])
            return
        try:
            body = self.read_body(state.read_rate(self.command, self.path))
        except (OSError, ssl.SSLError):
            body = self.body_cut(int(self.headers.get("Content-Length") or 0), self.body_received)
        if body is None:
            return
        if self.path.startswith("/_test/"):
            self.handle_control(state, body)
            return
        entry = {
            "at": time.monotonic(),
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "rawBody": body,
        }
        response = state.next_scripted(self.path) or state.default_response(self.command, self.path, body)
        # What the request is answered with: a status, or the action taken.
        entry["answer"] = response.get("action") or response.get("status", 200)
        state.record(entry)
        self.answer(response)

    def handle_control(self, state, body):
        if self.path == "/_test/reset":
            state.reset()
            self.answer({"status": 200, "body": "{}"})
        elif self.path == "/_test/script":
            request = json.loads(body.decode("utf-8"))
            state.script(request["path"], request["responses"])
            self.answer({"status": 200, "body": "{}"})
        elif self.path == "/_test/requests":
            entries = [{k: v for k, v in r.items() if k != "rawBody"} for r in state.recorded()]
            self.answer({"status": 200, "body": json.dumps(entries)})
        elif self.path == "/_test/throttle":
            request = json.loads(body.decode("utf-8"))
            state.throttle(request["path"], request["rate"])
            self.answer({"status": 200, "body": "{}"})
        elif self.path == "/_test/incomplete":
            with state.lock:
                entries = list(state.incomplete)
            self.answer({"status": 200, "body": json.dumps(entries)})
        else:
            self.answer({"status": 404, "body": error_body("not_found")})

    def answer(self, response):
        if response.get("delay"):
            time.sleep(response["delay"])
        action = response.get("action")
        if action == "hold":
            self.server.closing.wait()
            self.close_now()
            return
        if action == "close":
            self.close_now()
            return
        if action == "garbage":
            self.wfile.write(b"\x00\x01 this is not HTTP \xff\r\n\r\n")
            self.wfile.flush()
            self.close_now()
            return
        if "rules" in response:
            data = rules_doc.make_document(response["rules"], response.get("ruleList")).encode("utf-8")
        elif "fill" in response:
            data = response["fill"]["byte"].encode("latin-1") * response["fill"]["length"]
        else:
            data = response.get("body", "").encode("utf-8")
        status = response.get("status", 200)
        self.send_response(status)
        for name, value in response.get("headers", {}).items():
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if response.get("trickle") and data:
            self.trickle(data, response["trickle"])
            return
        if status not in (204, 304) and self.command != "HEAD":
            if response.get("stall") and data:
                self.wfile.write(data[:1])
                self.wfile.flush()
                time.sleep(response["stall"])
                data = data[1:]
            self.wfile.write(data)
        self.wfile.flush()

    def trickle(self, data, rate):
        """Sends the body a byte at a time at `rate` bytes a second, until it
        is sent, the client hangs up or the server closes."""
        try:
            self.wfile.flush()
            for i in range(len(data)):
                if self.server.closing.wait(1.0 / rate):
                    break
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
        except (OSError, ssl.SSLError):
            pass
        self.close_now()

    def close_now(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, state, host="127.0.0.1"):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, 0), Handler)
        self.context = context
        self.state = state
        self.closing = threading.Event()  # releases the held requests

    def get_request(self):
        sock, address = super().get_request()
        # The handshake happens in the handler thread, so a stalled client
        # cannot block the server.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


class ApiServer:
    """The server on a free loopback port, running in background threads.
    `host` "::1" serves on the IPv6 loopback, reached as https://[::1]:port."""

    def __init__(self, cert_dir, cert_name="server", host="127.0.0.1", findings_read_rate=0):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert_dir + "/" + cert_name + ".pem", cert_dir + "/" + cert_name + ".key")
        self.state = ApiState(findings_read_rate)
        self.httpd = TlsServer(context, self.state, host)
        self.port = self.httpd.server_address[1]
        if ":" in host:
            self.url = "https://[%s]:%d" % (host, self.port)
        else:
            self.url = "https://localhost:%d" % self.port
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.closing.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class SilentListener:
    """A loopback port that accepts TCP connections and never says a byte:
    no TLS handshake, no HTTP. Connections are held open until the end."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = "https://127.0.0.1:%d" % self.port
        self.accepted = []
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def serve(self):
        while True:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for connection in self.accepted:
            connection.close()
