#!/usr/bin/env python3
"""Runs the wide-path host with its working directory (and so CrashDump) and its own folder,
where the DLL and the watcher program lie, named in one language, and checks each step with
readers of its own: zipfile for the archives, hashlib for digests, a loopback server with
Python's multipart parser for the send. Under Wine the process's ANSI code page is chosen
through the locale (generated here with localedef, so no system locale need be installed).

  check_wide_paths.py --host HOST --work DIR --name {ja,zh,de} [--emulator EMU]
                      [--locale de_DE.UTF-8 --codepage 1252]

Prints one line per step; exits 1 when any step failed.
"""
import argparse
import hashlib
import http.server
import io
import os
import shutil
import subprocess
import sys
import threading
import zipfile

# The loopback collector of the crash guard's checker: one multipart parse per POST, answered 200.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "guard"))
from check_crash import Receiver  # noqa: E402

NAMES = {"ja": "ゲーム-セーブ", "zh": "游戏-存档", "de": "Spielstände-Ü"}
PROGRAM_FILES = ("WCrashHandler.dll", "wcrash_watcher.exe")


def answers(output):
    found = {}
    for line in output.decode("utf-8", "replace").splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            found.setdefault(key.strip(), value.strip())
    return found


def raw_name(info):
    # zipfile decodes a name without the UTF-8 flag as code page 437; this undoes it.
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def valid_date(info):
    year, month, day, hour, minute, second = info.date_time
    return year >= 2020 and 1 <= month <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60 and second < 60


class Checker:
    def __init__(self, args):
        self.args = args
        self.name = NAMES[args.name]
        self.rows = []
        self.cwd = os.path.join(args.work, self.name)
        programs = os.path.join(args.work, "programs", self.name)
        for folder in (self.cwd, programs):
            os.makedirs(folder)
        source = os.path.dirname(os.path.abspath(args.host))
        host_name = os.path.basename(args.host)
        shutil.copy(args.host, programs)
        if args.emulator:
            for name in PROGRAM_FILES:
                shutil.copy(os.path.join(source, name), programs)
        self.command = ([args.emulator] if args.emulator else []) + [os.path.join(programs, host_name)]
        self.env = dict(os.environ)
        if args.locale:
            locales = os.path.join(args.work, "locales")
            os.makedirs(locales)
            language = args.locale.split(".")[0]
            subprocess.run(["localedef", "-i", language, "-f", "UTF-8", os.path.join(locales, args.locale)],
                           check=True, capture_output=True)
            self.env["LOCPATH"] = locales
            self.env["WCRASH_WINE_LOCALE"] = args.locale

    def run(self, *arguments, timeout=120):
        try:
            done = subprocess.run(self.command + list(arguments), cwd=self.cwd, env=self.env, capture_output=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return -1, {}, "timed out"
        return done.returncode, answers(done.stdout), done.stderr.decode("utf-8", "replace")[-300:]

    def row(self, step, ok, detail=""):
        self.rows.append((step, ok, detail))

    def code_page(self):
        _, said, _ = self.run("acp")
        return said.get("acp", "?")

    def capture(self):
        status, said, _ = self.run("capture")
        archive = os.path.join(self.cwd, said.get("archive", "-"))
        ok = status == 0 and said.get("capture") == "0" and os.path.isfile(archive)
        detail = "capture=%s" % said.get("capture")
        if ok:
            with zipfile.ZipFile(archive) as z:
                names = z.namelist()
                ok = z.testzip() is None and [n.rsplit(".", 1)[1] for n in names] == ["di", "script"]
                detail += " entries %s" % names
        self.row("capture (wcrash_capture_script_error)", ok, detail)

    def crash(self):
        status, said, _ = self.run("crash")
        watcher_wanted = "1" if self.args.emulator else "-1"
        self.row("guard install answers 0", said.get("installed") == "0", "installed=%s" % said.get("installed"))
        self.row("watcher program running", said.get("watcher") == watcher_wanted, "watcher=%s" % said.get("watcher"))
        index = os.path.join(self.cwd, "CrashDump", "mymainupload.idx")
        dump = os.path.join(self.cwd, "CrashDump", "mymaindump1.dmp")
        # The exit status after the report is Wine's business; 70 and 71 are the host's own.
        ok = status not in (70, 71) and os.path.isfile(index) and os.path.isfile(dump)
        if ok:
            with open(dump, "rb") as f:
                ok = f.read(4) == b"MDMP"
        self.row("crash leaves a report", ok, "exit %d" % status)

    def send(self):
        Receiver.received = []
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            _, said, _ = self.run("send", "http://127.0.0.1:%d/upload" % server.server_address[1])
        finally:
            server.shutdown()
            server.server_close()
        ok = said.get("send") == "0" and said.get("status") == "200" and len(Receiver.received) == 1
        detail = "send=%s status=%s" % (said.get("send"), said.get("status"))
        if ok:
            files = [p for p in Receiver.received[0].values() if p[0]]
            ok = len(files) == 1 and files[0][0] == "mymaindump1.zip"
            if ok:
                with zipfile.ZipFile(io.BytesIO(files[0][1])) as z:
                    names = z.namelist()
                    ok = z.testzip() is None and names == ["mymaindump1.di", "mymaindump1.dmp", "mymaindump1.log",
                                                           "mymaindump0.other"]
                    detail += " entries %s" % names
        self.row("restart packs and sends the pending report", ok, detail)

    def through_c(self, content):
        _, said, _ = self.run("c", self.name)
        md5 = said.get("md5", "")
        self.row("wcrash_md5_file of a UTF-8 name", md5 == "0 " + hashlib.md5(content).hexdigest(), "md5=%s" % md5)
        self.row("wcrash_md5_file of a name that is not UTF-8", said.get("not_utf8") == "-2",
                 "answer %s" % said.get("not_utf8"))
        archive = os.path.join(self.cwd, self.name + "-c.zip")
        ok = said.get("zip") == "0" and os.path.isfile(archive)
        detail = "zip=%s" % said.get("zip")
        if os.path.isfile(archive):
            with zipfile.ZipFile(archive) as z:
                info = z.infolist()
                ok = ok and (len(info) == 1 and raw_name(info[0]) == (self.name + ".txt").encode("utf-8") and
                      z.read(info[0]) == content and valid_date(info[0]))
                detail += " entry %r of %s bytes dated %s" % ([raw_name(i) for i in info], [i.file_size for i in info],
                                                              [i.date_time for i in info])
        self.row("wcrash_zip of a UTF-8 name (entry name, date)", ok, detail)

    def through_classes(self, content, code_page):
        _, said, _ = self.run("cxx", self.name)
        if said.get("representable") == "0":
            self.row("C++ classes, code-page text", True, "no spelling in code page %s: not applicable" % code_page)
            return
        wanted = {"exists": "1", "md5": hashlib.md5(content).hexdigest(), "data": "1 %d" % len(content),
                  "text": str(len(content)), "zipTo": "1", "made": "1", "parameters": "1", "device": "1",
                  "deleted": "1"}
        wrong = {key: said.get(key) for key in wanted if said.get(key) != wanted[key]}
        if os.path.exists(os.path.join(self.cwd, self.name + "-tree")):
            wrong["tree left"] = True
        archive = os.path.join(self.cwd, self.name + "-cxx.zip")
        encoding = {"1252": "cp1252", "936": "gbk"}.get(code_page, "utf-8")
        detail = ""
        if os.path.isfile(archive):
            with zipfile.ZipFile(archive) as z:
                info = z.infolist()
                if len(info) != 1 or raw_name(info[0]) != (self.name + ".txt").encode(encoding):
                    wrong["entry"] = [raw_name(i) for i in info]
                elif not valid_date(info[0]):
                    wrong["date"] = info[0].date_time
        else:
            wrong["archive"] = "missing"
        detail = "wrong: %s" % wrong if wrong else "isFileExist, getFileMD5, getDataFromFile, zipTo, ... ok"
        self.row("C++ classes, code-page text", not wrong, detail)

    def check(self):
        code_page = self.code_page()
        if self.args.codepage and code_page != str(self.args.codepage):
            self.row("code page", False, "the process runs with %s, not %s" % (code_page, self.args.codepage))
            return
        content = ("contents of %s\n" % self.name).encode("utf-8") * 50
        with open(os.path.join(self.cwd, self.name + ".txt"), "wb") as f:
            f.write(content)
        self.capture()
        self.crash()
        self.send()
        self.through_c(content)
        self.through_classes(content, code_page)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--work", required=True)
    parser.add_argument("--name", required=True, choices=sorted(NAMES))
    parser.add_argument("--locale", default="")
    parser.add_argument("--codepage", type=int, default=0)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    checker = Checker(args)
    checker.check()
    print("folders named %s, code page %s:" % (checker.name, args.codepage or "-"))
    for step, ok, detail in checker.rows:
        print("  %-50s %-4s %s" % (step, "ok" if ok else "FAIL", detail))
    sys.exit(0 if checker.rows and all(ok for _, ok, _ in checker.rows) else 1)


if __name__ == "__main__":
    main()
