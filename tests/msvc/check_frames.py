#!/usr/bin/env python3
"""Crashes the Visual C++-ABI game under Wine with the crash guard, sends its report to the
Linux build's collector, and checks the game's module (file version, debug id) and the crashed
thread's frames as the collector gives them:
with only the game's PDB uploaded, then with the program too, the top five are level5 ..
level1, each below the first found by frame data; a PDB of the wrong age resolves nothing.
The collector's answers are read with Python's own JSON and HTTP readers.

  check_frames.py --host EXE --pdb PDB --dll DLL --watcher EXE --emulator WINE_RUN
                  --wcrash LINUX_WCRASH --work DIR
Exit 77 (skipped) when the Linux build's wcrash is not there.
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import urllib.request

FUNCTIONS = ["level5", "level4", "level3", "level2", "level1"]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run(command, cwd, timeout=120):
    try:
        return subprocess.run(command, cwd=cwd, capture_output=True, timeout=timeout, text=True, errors="replace")
    except subprocess.TimeoutExpired:
        fail("%s did not end within %d s" % (" ".join(command), timeout))


def msf_streams(data):
    """The block lists of an MSF 7.00 file's streams, from its stream directory."""
    block_size, _, _, directory_bytes, _, map_block = struct.unpack_from("<6I", data, 32)
    directory_blocks = (directory_bytes + block_size - 1) // block_size
    blocks = struct.unpack_from("<%dI" % directory_blocks, data, map_block * block_size)
    directory = b"".join(data[b * block_size:(b + 1) * block_size] for b in blocks)[:directory_bytes]
    count = struct.unpack_from("<I", directory, 0)[0]
    sizes = struct.unpack_from("<%dI" % count, directory, 4)
    at, streams = 4 + 4 * count, []
    for size in sizes:
        n = 0 if size == 0xFFFFFFFF else (size + block_size - 1) // block_size
        streams.append(list(struct.unpack_from("<%dI" % n, directory, at)))
        at += 4 * n
    return block_size, streams


def with_age(pdb, age):
    """The PDB's bytes with the age in its information (1) and debug information (3) streams
    changed: the same GUID, another age, as a rebuilt PDB of an older link would have."""
    data = bytearray(pdb)
    block_size, streams = msf_streams(bytes(data))
    for stream in (1, 3):
        struct.pack_into("<I", data, streams[stream][0] * block_size + 8, age)
    return bytes(data)


class Collector:
    def __init__(self, wcrash, directory):
        self.process = subprocess.Popen([wcrash, "collect", "--host", "127.0.0.1", "--port", "0", "--dir", directory,
                                         "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for _ in range(20):
            line = self.process.stdout.readline()
            match = re.search(r"collecting reports on (http://127\.0\.0\.1:\d+)/upload", line)
            if match:
                self.url = match.group(1)
                return
            if not line:
                break
        self.stop()
        fail("the collector did not start")

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=30) as answer:
            return json.load(answer)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def frames(collector):
    report = collector.get("/api/reports/1")
    crash = report.get("crash")
    if not isinstance(crash, dict) or not crash.get("threads"):
        fail("report 1 has no analysed crash: %r" % report)
    return crash["threads"][0]["frames"]


def show(title, frame_list):
    print(title)
    for frame in frame_list[:8]:
        source = frame["source"][0] if frame["source"] else {}
        print("  %-22s %-10s %-16s %s" % (frame["module"] + "+" + frame["offset"], frame["address"], frame["trust"],
                                        "%s (%s:%s)" % (source.get("function"), os.path.basename(source.get("file", "")),
                                                        source.get("line")) if source else ""))


def check_resolved(frame_list, case):
    names = [f["source"][0]["function"] if f["source"] else None for f in frame_list[:5]]
    if names != FUNCTIONS:
        fail("%s: the top frames are %r, not %r" % (case, names, FUNCTIONS))
    trusts = [f["trust"] for f in frame_list[:5]]
    if trusts != ["context"] + ["frame data"] * 4:
        fail("%s: the frames were found by %r" % (case, trusts))
    for f in frame_list[:5]:
        if not f["source"][0]["file"].endswith("frames_host.c") or f["source"][0]["line"] == 0:
            fail("%s: %s has no file and line: %r" % (case, f["source"][0]["function"], f["source"]))


def main():
    parser = argparse.ArgumentParser()
    for option in ("--host", "--pdb", "--dll", "--watcher", "--emulator", "--wcrash", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if not os.access(args.wcrash, os.X_OK):
        print("skipped: the Linux build's wcrash (%s) is not there; build it first" % args.wcrash)
        return 77
    work = os.path.abspath(args.work)
    emulator = os.path.abspath(args.emulator)
    wcrash = os.path.abspath(args.wcrash)
    shutil.rmtree(work, ignore_errors=True)
    game = os.path.join(work, "game")
    os.makedirs(game)
    for path in (args.host, args.dll, args.watcher):
        shutil.copy(path, game)
    host = os.path.join(game, os.path.basename(args.host))

    crashed = run([emulator, host, "crash"], game)
    dumps = [n for n in os.listdir(os.path.join(game, "CrashDump")) if n.endswith(".dmp")] \
        if os.path.isdir(os.path.join(game, "CrashDump")) else []
    if crashed.returncode == 0 or not dumps:
        fail("the game did not crash into a report (exit %d): %s" % (crashed.returncode, crashed.stdout + crashed.stderr))
    kept = os.path.join(work, "report")
    shutil.copytree(os.path.join(game, "CrashDump"), kept)

    with open(args.pdb, "rb") as f:
        pdb = f.read()
    symbols = os.path.join(work, "symbols")
    os.makedirs(os.path.join(symbols, "right"))
    os.makedirs(os.path.join(symbols, "wrong-age"))
    right_pdb = os.path.join(symbols, "right", os.path.basename(args.pdb))
    wrong_pdb = os.path.join(symbols, "wrong-age", os.path.basename(args.pdb))
    shutil.copy(args.pdb, right_pdb)
    with open(wrong_pdb, "wb") as f:
        f.write(with_age(pdb, 2))

    def send(collector):
        shutil.rmtree(os.path.join(game, "CrashDump"))
        shutil.copytree(kept, os.path.join(game, "CrashDump"))
        sent = run([emulator, host, "send", collector.url + "/upload"], game)
        if sent.returncode != 0:
            fail("the report was not sent (exit %d): %s" % (sent.returncode, sent.stdout + sent.stderr))

    def upload(collector, path):
        stored = run([wcrash, "symbols", "upload", "--url", collector.url + "/api/symbols", path], work)
        print(stored.stdout.strip())
        if stored.returncode != 0:
            fail("%s was not stored: %s" % (path, stored.stderr))
        return json.loads(stored.stdout.split(": ", 1)[1])["stored"][0]

    def owed(collector):
        listed = run([wcrash, "symbols", "missing", "--url", collector.url], work)
        if listed.returncode != 0:
            fail("wcrash symbols missing failed: %s" % listed.stderr)
        print("symbols still owed:\n" + listed.stdout.rstrip())
        return listed.stdout

    collector = Collector(wcrash, os.path.join(work, "collector"))
    try:
        send(collector)
        show("without symbols:", frames(collector))
        if not owed(collector).startswith(os.path.basename(host) + "\t"):
            fail("the game is not listed as owing its symbols")
        identity = upload(collector, right_pdb)["debug_id"]
        if os.path.basename(host) in owed(collector):
            fail("the game is still listed as owing its symbols once its PDB is there")
        # The module record's file version and the CodeView identity, as the crash page lists them.
        modules = [m for m in collector.get("/api/reports/1")["crash"]["modules"]
                   if m["name"].lower().endswith(os.path.basename(host).lower())]
        if len(modules) != 1 or modules[0]["version"] != "1.2.3.4" or modules[0]["debug_id"] != identity:
            fail("the game's module is listed as %r, not version 1.2.3.4 and debug id %s" % (modules, identity))
        alone = frames(collector)
        show("its PDB alone:", alone)
        check_resolved(alone, "PDB alone")
        upload(collector, host)
        both = frames(collector)
        show("the program and its PDB:", both)
        check_resolved(both, "program and PDB")
        if [f["source"] for f in both[:5]] != [f["source"] for f in alone[:5]]:
            fail("the program changed what the PDB gave")
    finally:
        collector.stop()

    collector = Collector(wcrash, os.path.join(work, "collector-wrong-age"))
    try:
        send(collector)
        upload(collector, wrong_pdb)
        wrong = frames(collector)
        show("a PDB of another age:", wrong)
        if any(f["source"] for f in wrong if f["module"] == os.path.basename(host)) or \
                any(f["trust"] == "frame data" for f in wrong):
            fail("the PDB of another age was used for the game")
    finally:
        collector.stop()
    shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
