#!/usr/bin/env python3
"""The report folder a host names, end to end, with the guard's test host (under Wine for the
Windows build): a fresh nested folder outside the working directory takes a capture and a
guard crash; at the next start everything is sent to a loopback collector here, whose
multipart parser and zipfile must find each archive whole; every file lands in the folder and
nothing below the working directory. Then crash-and-send cycles against the same collector:
the folder must hold nothing of the sent reports.

  check_report_dir.py --host HOST --work DIR [--emulator EMU] [--cycles N]
"""
import argparse
import email.parser
import email.policy
import http.server
import io
import os
import shutil
import subprocess
import sys
import threading
import zipfile


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


class Collector(http.server.BaseHTTPRequestHandler):
    archives = []  # (file name, the archive's entry names)
    session_posts = 0

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.startswith("/api/sessions"):
            # A collector of before the session records: asked once, then not again that day.
            Collector.session_posts += 1
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
        for part in message.iter_parts():
            if part.get_filename():
                data = part.get_payload(decode=True)
                with zipfile.ZipFile(io.BytesIO(data)) as archive:
                    if archive.testzip() is not None:
                        fail("a damaged archive arrived: %s" % part.get_filename())
                    Collector.archives.append((part.get_filename(), sorted(archive.namelist())))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def folder_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        total += sum(os.path.getsize(os.path.join(root, name)) for name in files)
    return total


def report_files(folder):
    """The report files left: everything but the queue's and the counter's own state, and the
    session records, which this collector does not take."""
    kept = {"myscript.idx", "mysendqueue.state", "sessions"}
    return sorted(name for name in os.listdir(folder) if name not in kept)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--cycles", type=int, default=20)
    args = parser.parse_args()
    windows = bool(args.emulator)
    prefix = [args.emulator] if args.emulator else []

    shutil.rmtree(args.work, ignore_errors=True)
    cwd = os.path.join(args.work, "cwd")
    os.makedirs(cwd)
    folder = os.path.join(args.work, "home", "AppData", "Local", "MyGame", "CrashReports")
    # The host names it as the system spells it: a drive path under Wine.
    named = "Z:" + folder.replace("/", "\\") if windows else folder
    # The library keeps it with "/" as its one separator.
    spelled = named.replace("\\", "/")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/upload" % server.server_address[1]

    def host(*words, crash=False):
        try:
            # Twenty crashes of one kind a day would reach the crash-loop limit: not what this checks.
            done = subprocess.run(prefix + [args.host, "--loop-limit", "0", "--dir", named] + list(words), cwd=cwd,
                                  capture_output=True, timeout=120)
        except subprocess.TimeoutExpired:
            fail("%s did not end within 120 s" % " ".join(words))
        out = done.stdout.decode("utf-8", "replace")
        if crash:
            if "installed=0" not in out or done.returncode in (0, 70, 71, 72):
                fail("the crash run went wrong (exit %d): %s" % (done.returncode, out))
        elif done.returncode != 0:
            fail("%s: exit %d: %s %s" % (" ".join(words), done.returncode, out, done.stderr.decode("latin-1")[-2000:]))
        return out

    # A capture, a crash, and the next start's send.
    archive = host("capture", "boom at line 3").strip().splitlines()[-1]
    expected_archive = spelled + "/myscript0.zip"
    if archive != expected_archive:
        fail("the capture answered %r, expected %r" % (archive, expected_archive))
    host("crash", "null_write", crash=True)
    crash_files = sorted(name for name in os.listdir(folder) if name.startswith("mymaindump"))
    if crash_files != ["mymaindump0.other", "mymaindump1.di", "mymaindump1.dmp", "mymaindump1.log"]:
        fail("the crash left %s in the folder" % crash_files)
    index = open(os.path.join(folder, "mymainupload.idx"), "rb").read().decode("utf-8")
    if (spelled + "/mymaindump1.dmp") not in index:
        fail("the index does not name the dump in the folder: %r" % index)
    before_send = folder_bytes(folder)
    out = host("sendall", url)
    if "sent=2 left=0" not in out:
        fail("the send answered %s" % out)
    names = sorted(name for name, _ in Collector.archives)
    if names != ["mymaindump1.zip", "myscript0.zip"]:
        fail("the collector got %s" % names)
    entries = dict(Collector.archives)
    # The start set the report aside first: its stack file under its own number.
    if entries["mymaindump1.zip"] != ["mymaindump1.di", "mymaindump1.dmp", "mymaindump1.log", "mymaindump1.other"]:
        fail("the crash archive holds %s" % entries["mymaindump1.zip"])
    if entries["myscript0.zip"] != ["myscript0.di", "myscript0.script"]:
        fail("the script archive holds %s" % entries["myscript0.zip"])
    if report_files(folder):
        fail("files of the sent reports are left: %s" % report_files(folder))
    if os.listdir(cwd):
        fail("the working directory got %s" % os.listdir(cwd))
    print("nested folder: capture and crash sent (%d bytes before the send, %d after); the working directory "
          "is empty" % (before_send, folder_bytes(folder)))

    # Crash and send, again and again.
    Collector.archives = []
    largest = 0
    for cycle in range(args.cycles):
        host("crash", "null_write", crash=True)
        largest = max(largest, folder_bytes(folder))
        out = host("sendall", url)
        if "sent=1 left=0" not in out:
            fail("cycle %d: the send answered %s" % (cycle + 1, out))
    if len(Collector.archives) != args.cycles:
        fail("%d archives arrived for %d crashes" % (len(Collector.archives), args.cycles))
    if len(set(name for name, _ in Collector.archives)) != 1:
        # Every report is sent once and its number freed: the next crash takes the same one.
        print("archive names: %s" % sorted(set(name for name, _ in Collector.archives)))
    if report_files(folder):
        fail("after %d cycles the folder holds %s" % (args.cycles, report_files(folder)))
    if Collector.session_posts != 1:
        fail("a collector without sessions was asked %d times in one day" % Collector.session_posts)
    if os.listdir(cwd):
        fail("the working directory got %s" % os.listdir(cwd))
    print("after %d crash-and-send cycles the folder holds %d bytes (%s); with one crash in it %d bytes" %
          (args.cycles, folder_bytes(folder), ", ".join(sorted(os.listdir(folder))), largest))
    server.shutdown()


if __name__ == "__main__":
    main()
