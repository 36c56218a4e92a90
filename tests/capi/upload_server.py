"""A collection server on 127.0.0.1 for the C interface's tests, run on a thread of the test.

Every POST is parsed with Python's own MIME parser and recorded (path, form fields, the file
part's name and bytes). The path picks the answer: /fail answers 500, /slow holds its answer
until release() (at most HOLD_SECONDS), anything else answers 200.
"""
import email.parser
import email.policy
import http.server
import os
import socket
import threading

HOLD_SECONDS = 3.0


class Request:
    def __init__(self, path, fields, filename, content):
        self.path = path
        self.fields = fields
        self.filename = filename
        self.content = content  # the file part's bytes

    def __repr__(self):
        return "Request(%r, %r, %r, %d bytes)" % (self.path, self.fields, self.filename, len(self.content or b""))


def parse_form(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    if not message.is_multipart():
        raise ValueError("not a multipart body: " + content_type)
    fields, filename, content = {}, None, None
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        payload = part.get_payload(decode=True)
        if part.get_filename() is not None:
            filename, content = part.get_filename(), payload
        else:
            fields[name] = payload.decode("latin-1")
    return fields, filename, content


class UploadServer:
    def __init__(self, marker_dir=None):
        """marker_dir: where a /slow request leaves slow-received and slow-answered, for hosts
        in another process that cannot see the events."""
        self.requests = []
        self.received = threading.Event()  # a /slow request has arrived
        self.answered = threading.Event()  # and its answer has gone out
        self._release = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # answers curl's "Expect: 100-continue"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                fields, filename, content = parse_form(self.headers.get("Content-Type", ""), body)
                owner.requests.append(Request(self.path, fields, filename, content))
                status = 500 if self.path.startswith("/fail") else 200
                if self.path.startswith("/slow"):
                    owner._mark("slow-received")
                    owner.received.set()
                    owner._release.wait(HOLD_SECONDS)
                    owner._mark("slow-answered")
                answer = b"stored\n" if status == 200 else b"broken\n"
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(answer)
                if self.path.startswith("/slow"):
                    owner.answered.set()

            def log_message(self, *args):
                pass

        self._marker_dir = marker_dir
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05})
        self._thread.start()

    def _mark(self, name):
        if self._marker_dir:
            open(os.path.join(self._marker_dir, name), "w").close()

    def release(self):
        self._release.set()

    def close(self):
        self.release()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def closed_port_url():
    """An address on which nothing listens: a port the system handed out, closed again."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return "http://127.0.0.1:%d/upload" % port
