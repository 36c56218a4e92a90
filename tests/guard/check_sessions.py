#!/usr/bin/env python3
"""Release health end to end: hosts end their sessions each way (clean three ways, a crash, an
abnormal exit on Windows, a hang then a kill, a kill with nothing noting it), the next start
finishes what was left, and wcrash_send_all sends the records: first to a loopback server that
reads the request with Python's own MIME, gzip and JSON readers, then to `wcrash collect`, whose
/api/health?version=9.0 must count each outcome once, and again unchanged after a resend.

  check_sessions.py --host HOST --wcrash WCRASH --work DIR [--emulator EMU]
Exit 77 when the collector program is not there (a Windows build without the Linux one).
"""
import argparse
import email.parser
import email.policy
import glob
import gzip
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

TOKEN = "s3ss10n-t0ken"
failures = []


def check(what, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", what, (": " + detail) if detail and not ok else ""))
    if not ok:
        failures.append(what)


class Host:
    def __init__(self, args):
        self.prefix = [args.emulator] if args.emulator else []
        self.host = args.host
        self.work = args.work
        self.folder = os.path.join(args.work, "CrashDump")
        self.windows = "wine" in args.emulator

    def command(self, *words):
        return self.prefix + [self.host, self.folder] + list(words)

    def run(self, *words, timeout=120):
        done = subprocess.run(self.command(*words), cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace", timeout=timeout)
        return done.returncode, done.stdout

    def start(self, *words):
        return subprocess.Popen(self.command(*words), cwd=self.work, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace")

    def kill(self, process, pid):
        """Ends the host from outside: TerminateProcess under Wine (an exit code that is no
        error), SIGKILL on Linux."""
        if self.windows:
            code, out = self.run("kill", str(pid))
            check("the host was ended from outside", code == 0, out)
        else:
            os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=60)

    def final_marks(self):
        """The guard's marks that say how a session ended for good."""
        marks = []
        for path in glob.glob(os.path.join(self.folder, "sessions", "live", "*.end")):
            with open(path, encoding="utf-8") as text:
                if "final=1" in text.read():
                    marks.append(path)
        return marks

    def records(self):
        found = {}
        for path in glob.glob(os.path.join(self.folder, "sessions", "*.session")) + \
                glob.glob(os.path.join(self.folder, "sessions", "live", "*.live")):
            with open(path, encoding="utf-8") as text:
                entries = dict(line.split("=", 1) for line in text.read().splitlines() if "=" in line)
            found[entries.get("id")] = entries
        return found


def read_line(process, pattern, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        match = re.search(pattern, line)
        if match:
            return match
    return None


def wait_for(condition, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


class LoopbackReader:
    """Answers 200 and keeps what each POST carried, read by Python's own parsers."""

    def __init__(self):
        self.posts = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                post = {"path": self.path}
                try:
                    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                        b"Content-Type: " + self.headers.get("Content-Type", "").encode("latin-1") + b"\r\n\r\n" +
                        body)
                    post["parts"] = [(part.get_param("name", header="content-disposition"), part.get_filename(),
                                      part.get_content_type(), part.get_payload(decode=True))
                                     for part in message.iter_parts()]
                except Exception as error:  # noqa: BLE001 - any failure is the finding
                    post["error"] = repr(error)
                owner.posts.append(post)
                answer = json.dumps({"accepted": 0, "duplicates": 0}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/upload" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Collector:
    def __init__(self, wcrash, work):
        token_file = os.path.join(work, "token")
        with open(token_file, "w") as out:
            out.write(TOKEN + "\n")
        self.process = subprocess.Popen([wcrash, "collect", "--host", "127.0.0.1", "--port", "0", "--dir",
                                         os.path.join(work, "collector"), "--token-file", token_file, "--quiet"],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        match = read_line(self.process, r"collecting reports on (http://127\.0\.0\.1:\d+)/upload", 60)
        if not match:
            self.stop()
            raise SystemExit("the collector did not start")
        self.base = match.group(1)
        self.url = self.base + "/upload"

    def health(self):
        with urllib.request.urlopen(self.base + "/api/health?version=9.0", timeout=30) as answer:
            return json.load(answer)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def restore(saved, folder):
    for path in glob.glob(os.path.join(saved, "*.session")):
        shutil.copy2(path, os.path.join(folder, "sessions"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--wcrash", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    if not os.path.exists(args.wcrash):
        print("no collector program at %s" % args.wcrash)
        return 77
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    host = Host(args)
    expected = {"clean": 0, "crashed": 0, "abnormal": 0, "hung": 0}
    players = set()

    # Ended by the hosts themselves, or by the guard.
    endings = [("clean", "clean", 0), ("uninstall", "clean", 0), ("end", "clean", 0), ("crash", "crashed", None)]
    if host.windows:
        endings.append(("abnormal", "abnormal", None))
    for number, (mode, outcome, exit_code) in enumerate(endings, 1):
        player = "player-%d" % number
        code, out = host.run(mode, player)
        check("%s: the host ended as told" % mode, code == exit_code if exit_code is not None else code != 0,
              "exit %d: %s" % (code, out))
        if mode == "abnormal":
            # The watcher marks the end once it sees the host gone, after the host's own end.
            check("abnormal: the watcher marked the session", wait_for(lambda: host.final_marks(), 60))
        expected[outcome] += 1
        players.add(player)

    # A hang, then the end from outside: the guard's mark says hung.
    hang = host.start("hang", "player-hang")
    started = read_line(hang, r"pid=(\d+)")
    check("hang: the host started", started is not None)
    check("hang: it stopped beating", read_line(hang, r"hanging") is not None)
    check("hang: the guard marked the session",
          wait_for(lambda: glob.glob(os.path.join(host.folder, "sessions", "live", "*.end")), 60))
    host.kill(hang, started.group(1) if started else "0")
    if host.windows:
        check("hang: the watcher marked the end final", wait_for(lambda: host.final_marks(), 60))
    expected["hung"] += 1
    players.add("player-hang")

    # Killed with nothing noting it: the record stays unfinished until the next start.
    waiting = host.start("wait", "player-killed")
    started = read_line(waiting, r"pid=(\d+)")
    check("killed: the host started", started is not None and read_line(waiting, r"waiting") is not None)
    live = [entries for entries in host.records().values() if entries.get("outcome") == "unknown"]
    host.kill(waiting, started.group(1) if started else "0")
    expected["crashed"] += 1
    players.add("player-killed")
    left = [entries for entries in host.records().values() if entries.get("outcome") == "unknown"]
    check("killed: its record was written at the start and is left unfinished", len(live) >= 1 and len(left) >= 1,
          repr(left))

    # The next start finishes what was left.
    code, out = host.run("end", "player-next")
    check("the next start and end", code == 0, out)
    expected["clean"] += 1
    players.add("player-next")
    records = host.records()
    outcomes = sorted(entries.get("outcome") for entries in records.values())
    want = sorted(sum(([name] * count for name, count in expected.items()), []))
    check("every record is finished as its host ended", outcomes == want, "%r != %r" % (outcomes, want))
    check("no end mark is left", not glob.glob(os.path.join(host.folder, "sessions", "live", "*.end")))
    for entries in records.values():
        check("record %s: id, start and duration" % entries.get("id"),
              re.fullmatch(r"[0-9a-f]{32}", entries.get("id", "")) is not None and
              abs(int(entries.get("started", "0")) - time.time() * 1000) < 3600 * 1000 and
              int(entries.get("duration_ms", "-1")) >= 0, repr(entries))
        check("record %s: version, and the guid as a digest" % entries.get("id"),
              entries.get("field.version") == "9.0" and re.fullmatch(r"[0-9a-f]{64}", entries.get("field.guid", "")),
              repr(entries))
    hung = [entries for entries in records.values() if entries.get("outcome") == "hung"]
    check("the hung session lasted past the hang timeout", hung and int(hung[0]["duration_ms"]) >= 300, repr(hung))
    saved = os.path.join(args.work, "saved")
    shutil.copytree(os.path.join(host.folder, "sessions"), saved)

    # What goes over the wire, read by Python's own parsers.
    reader = LoopbackReader()
    try:
        code, out = host.run("send", reader.url, TOKEN)
    finally:
        reader.stop()
    check("send to the loopback reader", code == 0, out)
    posts = [post for post in reader.posts if post["path"] == "/api/sessions"]
    check("one request to /api/sessions", len(posts) == 1, repr([post["path"] for post in reader.posts]))
    if posts:
        parts = posts[0].get("parts", [])
        names = [part[0] for part in parts]
        check("the token field, then one file part named sessions", names == ["token", "sessions"], repr(parts))
        if names == ["token", "sessions"]:
            check("the token's value", parts[0][3] == TOKEN.encode())
            _, filename, content_type, payload = parts[1]
            check("sessions.json.gz as application/gzip", filename == "sessions.json.gz" and
                  content_type == "application/gzip", "%r %r" % (filename, content_type))
            sent = json.loads(gzip.decompress(payload).decode("utf-8"))["sessions"]
            by_id = {record["id"]: record for record in sent}
            check("every finished record once", sorted(by_id) == sorted(records) and len(sent) == len(records))
            for record_id, entries in records.items():
                record = by_id.get(record_id, {})
                check("record %s as on disk" % record_id,
                      record.get("outcome") == entries["outcome"] and record.get("started") == int(entries["started"])
                      and record.get("duration_ms") == int(entries["duration_ms"]) and
                      record.get("fields") == {"version": "9.0", "guid": entries["field.guid"]}, repr(record))
    check("a 2xx removes the records", not host.records())

    # The collector counts each outcome once, and a resend changes nothing.
    collector = Collector(args.wcrash, args.work)
    try:
        restore(saved, host.folder)
        code, out = host.run("send", collector.url, TOKEN)
        check("send to the collector", code == 0, out)
        check("the collector took every record", not host.records(), repr(host.records()))
        health = collector.health()
        sessions = sum(expected.values())
        wanted = dict(expected, version="9.0", sessions=sessions, users=len(players))
        check("/api/health counts each outcome once",
              all(health.get(key) == value for key, value in wanted.items()), "%r, wanted %r" % (health, wanted))
        check("the crash-free rate is what the outcomes give",
              abs(health.get("crash_free_sessions", -1) - expected["clean"] / sessions) < 1e-9, repr(health))
        restore(saved, host.folder)
        code, out = host.run("send", collector.url, TOKEN)
        check("the resend is answered as accepted", code == 0 and not host.records(), out)
        check("sending again changes nothing", collector.health() == health, repr(collector.health()))
    finally:
        collector.stop()
    if failures:
        print("%d failed" % len(failures))
        return 1
    shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
