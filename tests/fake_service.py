"""A scripted HTTP/1.1 service for the tests, run in its own process.

The library keeps the interpreter lock while it waits for most answers, so
the server must not live in the test process. Start it with
``python fake_service.py``: it prints one JSON line {"ports": [a, b]} and then
serves both ports (the second one for cross-port cases) until killed.

Control API (on either port, under /__control/):
  POST /__control/reset              forget routes and the request log
  POST /__control/route              add a route, JSON body:
      {"method": "GET", "path": "/x", "query": optional exact query,
       "prefix": false, "responses": [answer, ...]}
    an answer: {"status": 200, "headers": [[name, value], ...],
                "json": value | "body": text | "body_b64": base64 |
                "file": path, "delay": seconds, "chunk_delay": seconds,
                "chunk_size": bytes, "close": true (drop the connection
                without answering), "redirect": url (302 to it)}
    Answers are used in order; the last one repeats.
  GET  /__control/requests           the request log, as a JSON list of
      {"method", "path" (with query), "headers": [[n, v]...], "body_b64",
       "connection": id, "port": port, "chunked": bool, "target": the
       request target exactly as sent (http.server folds a leading "//"
       of "path" into "/"; "target" keeps it)}
Unmatched requests get 404 {"detail": "no route"}.

Further options, for large and concurrent transfers:
  route "discard_body": true      the request body is read block by block and
      not kept: its log entry has "body_b64": "" and instead "body_size",
      "body_sha256" (hex) and "body_head_b64" / "body_tail_b64" (its first and
      last 1024 bytes).
  answer "truncate": n            sends the full Content-Length but only the
      first n bytes of the body, then drops the connection.
  answer "announce": n            sends "Content-Length: n" whatever the body,
      writes the body and drops the connection (an answer that breaks off early).
  answer "chunked_bytes": n       a body of n bytes (a repeated pattern) sent
      with "Transfer-Encoding: chunked" in blocks of 1 MiB, never held whole,
      for clients that must survive answers too large to keep. A client that
      gives up on such an answer while it arrives is no failure here.
  answer "hold": name             waits (after the body was read) until
      POST /__control/release {"name": name}, at most "hold_timeout" seconds
      (default 30); a hold that times out answers 504 {"detail": "hold timed out"}.
      The release answers {"ok": true, "waiting": n}: how many requests it let go.
  GET  /__control/held?name=x     waits (at most 30 s) until a request is held
      under that name: {"held": true}, or {"held": false} after the wait.
  A reset releases every hold.
"""

import base64
import hashlib
import http.server
import json
import random
import socket
import socketserver
import sys
import threading
import time

FORBIDDEN_DIGITS = ("208", "400", "401", "403", "404", "409", "413", "429")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []
        self.log = []
        self.next_connection = 0
        self.holds = {}

    def reset(self):
        with self.lock:
            self.routes = []
            self.log = []
            holds, self.holds = self.holds, {}
        for h in holds.values():
            h["released"].set()

    def hold(self, name):
        with self.lock:
            return self.holds.setdefault(name, {"arrived": threading.Event(), "released": threading.Event(),
                                                "waiting": 0})

    def wait_held(self, name, timeout):
        """Waits under the hold `name`; False when it timed out."""
        held = self.hold(name)
        with self.lock:
            held["waiting"] += 1
        held["arrived"].set()
        released = held["released"].wait(timeout)
        with self.lock:
            held["waiting"] -= 1
        return released

    def release(self, name):
        """Releases the hold `name`; how many requests were waiting under it."""
        held = self.hold(name)
        with self.lock:
            waiting = held["waiting"]
        held["released"].set()
        return waiting

    def add_route(self, route):
        route.setdefault("responses", [{"status": 200, "json": {}}])
        route["used"] = 0
        with self.lock:
            # Newer routes for the same method and path win.
            self.routes.insert(0, route)

    def find(self, method, path, query):
        # The route that answers, without using one of its answers (lock held).
        for route in self.routes:
            if route.get("method", "GET").upper() != method:
                continue
            if route.get("prefix"):
                if not path.startswith(route["path"]):
                    continue
            elif route["path"] != path:
                continue
            if "query" in route and route["query"] != query:
                continue
            return route
        return None

    def discards_body(self, method, path, query):
        with self.lock:
            route = self.find(method, path, query)
            return bool(route and route.get("discard_body"))

    def match(self, method, path, query):
        with self.lock:
            route = self.find(method, path, query)
            if route is not None:
                responses = route["responses"]
                answer = responses[min(route["used"], len(responses) - 1)]
                route["used"] += 1
                return answer
        return None

    def connection_id(self):
        with self.lock:
            self.next_connection += 1
            return self.next_connection


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake"
    sys_version = ""

    def setup(self):
        super().setup()
        self.connection_id = STATE.connection_id()

    def log_message(self, *args):
        pass

    def read_body(self, sink=None):
        """The request body (and whether it came chunked); with a sink, each
        block goes to sink(block) instead and the body returned is empty."""
        chunks = []
        put = sink or chunks.append
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size_line = self.rfile.readline().strip()
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                put(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks), True
        length = int(self.headers.get("Content-Length", "0") or 0)
        while length > 0:
            block = self.rfile.read(min(length, 1 << 20))
            if not block:
                break
            put(block)
            length -= len(block)
        return b"".join(chunks), False

    def drain_body(self):
        """Reads the body without keeping it: its size, SHA-256, head and tail."""
        digest = hashlib.sha256()
        summary = {"size": 0, "head": b"", "tail": b""}

        def sink(block):
            digest.update(block)
            summary["size"] += len(block)
            if len(summary["head"]) < 1024:
                summary["head"] += block[:1024 - len(summary["head"])]
            summary["tail"] = (summary["tail"] + block)[-1024:]

        _, chunked = self.read_body(sink)
        return {
            "body_size": summary["size"],
            "body_sha256": digest.hexdigest(),
            "body_head_b64": base64.b64encode(summary["head"]).decode(),
            "body_tail_b64": base64.b64encode(summary["tail"]).decode(),
        }, chunked

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_control(self, method, path, query, body):
        params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        if path == "/__control/reset" and method == "POST":
            STATE.reset()
            return self.send_json(200, {"ok": True})
        if path == "/__control/route" and method == "POST":
            STATE.add_route(json.loads(body))
            return self.send_json(200, {"ok": True})
        if path == "/__control/requests" and method == "GET":
            with STATE.lock:
                log = list(STATE.log)
            return self.send_json(200, log)
        if path == "/__control/release" and method == "POST":
            return self.send_json(200, {"ok": True, "waiting": STATE.release(json.loads(body)["name"])})
        if path == "/__control/held" and method == "GET":
            name = params.get("name", "")
            return self.send_json(200, {"held": STATE.hold(name)["arrived"].wait(30)})
        # GET /__control/arrived?path=p waits (at most 30 s) until a request
        # whose path (with query) starts with p has arrived: {"arrived": true},
        # or {"arrived": false} after the wait. Tests that interrupt a call
        # wait for this before sending the signal.
        if path == "/__control/arrived" and method == "GET":
            wanted = params.get("path", "")
            deadline = time.monotonic() + 30
            while True:
                with STATE.lock:
                    found = any(r["path"].startswith(wanted) for r in STATE.log)
                if found or time.monotonic() >= deadline:
                    return self.send_json(200, {"arrived": found})
                time.sleep(0.01)
        return self.send_json(404, {"detail": "unknown control call"})

    def handle_any(self):
        method = self.command
        raw_path = self.path
        path, _, query = raw_path.partition("?")
        summary = {}
        if not path.startswith("/__control/") and STATE.discards_body(method, path, query):
            summary, chunked = self.drain_body()
            body = b""
        else:
            body, chunked = self.read_body()
        if path.startswith("/__control/"):
            return self.handle_control(method, path, query, body)
        with STATE.lock:
            STATE.log.append({
                "method": method,
                "path": raw_path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode(),
                "connection": self.connection_id,
                "port": self.server.server_address[1],
                "chunked": chunked,
                "target": self.requestline.split(" ")[1] if self.requestline.count(" ") >= 2 else raw_path,
                **summary,
            })
        answer = STATE.match(method, path, query)
        if answer is None:
            return self.send_json(404, {"detail": "no route"})
        self.answer(answer)

    def answer(self, a):
        if a.get("delay"):
            time.sleep(a["delay"])
        if a.get("hold") and not STATE.wait_held(a["hold"], a.get("hold_timeout", 30)):
            return self.send_json(504, {"detail": "hold timed out"})
        if a.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        status = a.get("status", 200)
        headers = [tuple(h) for h in a.get("headers", [])]
        if "redirect" in a:
            status = a.get("status", 302)
            headers.append(("Location", a["redirect"]))
            data = b""
        elif "json" in a:
            data = json.dumps(a["json"]).encode()
            if not any(h[0].lower() == "content-type" for h in headers):
                headers.append(("Content-Type", "application/json"))
        elif "body_b64" in a:
            data = base64.b64decode(a["body_b64"])
        elif "file" in a:
            with open(a["file"], "rb") as f:
                data = f.read()
        else:
            data = a.get("body", "").encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if "chunked_bytes" in a:
            return self.send_chunked_pattern(a["chunked_bytes"])
        self.send_header("Content-Length", str(a.get("announce", len(data))))
        self.end_headers()
        if "truncate" in a or "announce" in a:
            self.close_connection = True
            try:
                self.wfile.write(data[:a.get("truncate", len(data))])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # the client has gone already (it may give up on the head alone)
            return
        chunk_delay = a.get("chunk_delay")
        if chunk_delay:
            step = a.get("chunk_size", 1024)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(chunk_delay)
        else:
            self.wfile.write(data)

    def send_chunked_pattern(self, size):
        """Ends the headers and sends `size` bytes of a repeated pattern
        chunked, 1 MiB at a time."""
        try:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = bytes(range(256)) * 4096
            left = size
            while left > 0:
                piece = block[:min(left, len(block))]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                left -= len(piece)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def bind_server():
    for _ in range(200):
        port = random.randint(20000, 60000)
        if any(d in str(port) for d in FORBIDDEN_DIGITS):
            continue
        try:
            return Server(("127.0.0.1", port), Handler)
        except OSError:
            continue
    raise RuntimeError("no free port")


def main():
    servers = [bind_server(), bind_server()]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"ports": [s.server_address[1] for s in servers]}), flush=True)
    try:
        sys.stdin.read()  # ends when the parent closes our stdin or dies
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
