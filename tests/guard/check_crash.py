#!/usr/bin/env python3
"""Crashes the guard's test host in a fresh folder (under Wine for the Windows build), then
checks what the crash left with readers of its own: the minidump by struct parsing, the
key=value files, the index; then a second run packs the report (zipfile and unzip -t) and
posts it to a loopback server here, whose multipart parser must find the archive whole.

  check_crash.py --host HOST --kind KIND --work DIR --code HEX [--emulator EMU]
                 [--signal N] [--unzip UNZIP] [--twice]
                 [--report --error-type TYPE [--reason TEXT]] [--breadcrumbs] [--abnormal]
                 [--report --hang] [--loop] [--resumed]

With --report the host asks for a report of kind KIND without crashing, and must go on and
exit 0; the report must be the same as a crash's but for the parameter file's error_type and
reason. With --abnormal no handler sees the host's death: the watcher program writes the
report after the host has ended, from its exit code, with no minidump and the module list of
install as mymaindump<N>.modules. With --report --hang the host's heartbeat stops for 3 s
under a timeout of 1 s: one report of the live host, set aside under its number
(mymaindump<N>.idx), sent by the next install's send. With --loop the host crashes eight times in a row in one way,
then once in another: the next send delivers five of the eight and the other, which carries
suppressed=3. With --resumed a handler the host set before the guard resumes from the fault:
no report, and the host goes on.
"""
import argparse
import email.parser
import email.policy
import http.server
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
import zipfile

STREAM_NAMES = {3: "thread list", 4: "module list", 5: "memory list", 6: "exception", 7: "system info"}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run(command, cwd, timeout=90):
    try:
        return subprocess.run(command, cwd=cwd, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        fail("%s did not end within %d s" % (" ".join(command), timeout))


def private_stream_layout():
    """The module identity stream's numbers, read from the header the writer and the collector include."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "WCrashHandler",
                          "formats", "minidump_private_stream.h")
    with open(header, encoding="utf-8") as f:
        text = f.read()
    layout = {name: int(value, 0) for name, value in
              re.findall(r"constexpr uint32_t (k\w+) = (0x[0-9A-Fa-f]+|\d+);", text)}
    needed = ("kStreamType", "kCountSize", "kBaseOffset", "kImageSizeOffset", "kGuidOffset", "kGuidSize",
              "kAgeOffset", "kNameLengthOffset", "kRecordHeadSize", "kNameAlignment")
    missing = [name for name in needed if name not in layout]
    if missing:
        fail("%s lacks %s" % (header, ", ".join(missing)))
    return layout


PRIVATE_STREAM = private_stream_layout()


def read_key_values(path):
    entries = {}
    with open(path, "rb") as f:
        for line in f.read().decode("latin-1").split("\n"):
            parts = [p for p in line.split("=") if p]
            if len(parts) >= 2:
                entries[parts[0].strip(" \r\n")] = parts[1].strip(" \r\n")
    return entries


def lines_of(path):
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    return text.replace("\r\n", "\n").split("\n")[:-1]


class Minidump:
    def __init__(self, data):
        self.data = data
        signature, version, count, directory = struct.unpack_from("<4sIII", data, 0)
        if signature != b"MDMP":
            fail("minidump signature %r" % signature)
        if version & 0xFFFF != 0xA793:
            fail("minidump version %#x" % version)
        self.streams = {}
        for i in range(count):
            kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
            if kind == 0:
                continue
            if rva + size > len(data):
                fail("stream %d (%d bytes at %d) runs past the file's %d bytes" % (kind, size, rva, len(data)))
            self.streams.setdefault(kind, (rva, size))

    def stream(self, kind):
        if kind not in self.streams:
            fail("no %s stream (streams: %s)" % (STREAM_NAMES.get(kind, kind), sorted(self.streams)))
        return self.streams[kind]

    def location(self, offset):
        size, rva = struct.unpack_from("<II", self.data, offset)
        if rva + size > len(self.data):
            fail("location %d+%d past the end" % (rva, size))
        return rva, size

    def string(self, rva):
        (length,) = struct.unpack_from("<I", self.data, rva)
        return self.data[rva + 4:rva + 4 + length].decode("utf-16-le")

    def exception(self):
        rva, _ = self.stream(6)
        thread_id, = struct.unpack_from("<I", self.data, rva)
        code, flags, _record, address = struct.unpack_from("<IIQQ", self.data, rva + 8)
        context = self.location(rva + 160)
        return thread_id, code, flags, address, context

    def threads(self):
        rva, _ = self.stream(3)
        (count,) = struct.unpack_from("<I", self.data, rva)
        threads = {}
        for i in range(count):
            at = rva + 4 + 48 * i
            (thread_id,) = struct.unpack_from("<I", self.data, at)
            (stack_start,) = struct.unpack_from("<Q", self.data, at + 24)
            stack = self.location(at + 32)
            context = self.location(at + 40)
            threads[thread_id] = (stack_start, stack, context)
        return threads

    def modules(self):
        rva, _ = self.stream(4)
        (count,) = struct.unpack_from("<I", self.data, rva)
        modules = []
        for i in range(count):
            at = rva + 4 + 108 * i
            base, size, _checksum, _stamp, name_rva = struct.unpack_from("<QIIII", self.data, at)
            cv = self.location(at + 76)
            modules.append((base, size, self.string(name_rva), cv))
        return modules

    def module_identities(self):
        """The library's stream of RSDS identities: base, size, GUID, age, PDB name."""
        layout = PRIVATE_STREAM
        rva, size = self.stream(layout["kStreamType"])
        (count,) = struct.unpack_from("<I", self.data, rva)
        at = rva + layout["kCountSize"]
        align = layout["kNameAlignment"]
        identities = {}
        for _ in range(count):
            (base,) = struct.unpack_from("<Q", self.data, at + layout["kBaseOffset"])
            (image_size,) = struct.unpack_from("<I", self.data, at + layout["kImageSizeOffset"])
            guid = self.data[at + layout["kGuidOffset"]:at + layout["kGuidOffset"] + layout["kGuidSize"]]
            (age,) = struct.unpack_from("<I", self.data, at + layout["kAgeOffset"])
            (name_length,) = struct.unpack_from("<I", self.data, at + layout["kNameLengthOffset"])
            head = at + layout["kRecordHeadSize"]
            name = self.data[head:head + name_length].decode("latin-1")
            identities[base] = (image_size, guid.hex(), age, name)
            at = head + ((name_length + align - 1) & ~(align - 1))
        if at > rva + size:
            fail("the module identity stream runs past its size")
        return identities

    def system_info(self):
        rva, _ = self.stream(7)
        architecture, = struct.unpack_from("<H", self.data, rva)
        return architecture


CRUMB_THREADS, CRUMBS_PER_THREAD = 4, 200


def check_breadcrumbs(path, stamp_limit):
    """The host's breadcrumbs (crash_host.cpp, addBreadcrumbs): the last 100, oldest first."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    lines = text.replace("\r\n", "\n").split("\n")
    if lines[-1] != "":
        fail("the breadcrumb file does not end with a line end")
    crumbs = [line.split("\t") for line in lines[:-1]]
    if len(crumbs) != 100 or any(len(c) != 3 for c in crumbs):
        fail("%d breadcrumbs, expected 100 of three fields: %r" % (len(crumbs), lines[:3]))
    expected_tail = [["main", "step %d" % i] for i in range(8)]
    expected_tail += [["c" * 30, "\u00e9" * 128], ["", "line break tab"]]
    if [c[1:] for c in crumbs[-10:]] != expected_tail:
        fail("the last ten breadcrumbs are %r" % [c[1:] for c in crumbs[-10:]])
    stamps = [int(c[0]) for c in crumbs[-10:]]
    if stamps != sorted(stamps) or stamps[-1] - stamp_limit > 0:
        fail("time stamps %s, the report's %d" % (stamps, stamp_limit))
    last = {}
    for stamp, category, message in crumbs[:-10]:
        if not category.startswith("thread") or not message.startswith("frame "):
            fail("breadcrumb %r %r" % (category, message))
        number = int(message[6:])
        if category in last and number != last[category] + 1:
            fail("%s's breadcrumbs out of order: %d after %d" % (category, number, last[category]))
        last[category] = number
    if any(n != CRUMBS_PER_THREAD - 1 for n in last.values()):
        fail("a thread's breadcrumbs do not end with its last: %s" % last)
    print("breadcrumbs ok: the last 100 in order, %s" % ", ".join("%s to %d" % kv for kv in sorted(last.items())))


def check_dump(path, code, host_name):
    with open(path, "rb") as f:
        dump = Minidump(f.read())
    thread_id, dumped_code, flags, address, context = dump.exception()
    if dumped_code != code:
        fail("exception code %#010x, expected %#010x" % (dumped_code, code))
    threads = dump.threads()
    if thread_id not in threads:
        fail("the crashed thread %d is not in the thread list %s" % (thread_id, sorted(threads)))
    stack_start, (stack_rva, stack_size), thread_context = threads[thread_id]
    if stack_size == 0:
        fail("the crashed thread has no stack memory")
    architecture = dump.system_info()
    if architecture == 9:   # AMD64: the CONTEXT record of 0x4d0 bytes, Rsp at 0x98
        context_size = 0x4D0
        (sp,) = struct.unpack_from("<Q", dump.data, context[0] + 0x98)
        (ip,) = struct.unpack_from("<Q", dump.data, context[0] + 0xF8)
    elif architecture == 0:  # x86: 0x2cc bytes, Esp at 0xc4, Eip at 0xb8
        context_size = 0x2CC
        (sp,) = struct.unpack_from("<I", dump.data, context[0] + 0xC4)
        (ip,) = struct.unpack_from("<I", dump.data, context[0] + 0xB8)
    else:
        fail("processor architecture %d" % architecture)
    if context[1] != context_size:
        fail("exception context of %d bytes, expected %d" % (context[1], context_size))
    if ip == 0 and address != 0:
        fail("the context has no instruction pointer")  # 0 only for a jump to address 0
    if not (stack_start <= sp + 4096 and sp < stack_start + stack_size + 4096):
        fail("stack pointer %#x outside the dumped stack %#x+%#x" % (sp, stack_start, stack_size))
    modules = dump.modules()
    names = [os.path.basename(m[2].replace("\\", "/")) for m in modules]
    if not any(n.startswith(host_name) for n in names):
        fail("the host %s is not in the module list %s" % (host_name, names))
    identities = ""
    if architecture == 0:
        known = dump.module_identities()
        bases = {m[0]: os.path.basename(m[2].replace("\\", "/")).lower() for m in modules}
        named = sorted(bases.get(base, "?") for base in known)
        for wanted in (host_name.lower() + ".exe", "wcrashhandler.dll"):
            if wanted not in named:
                fail("no RSDS identity for %s (identities for %s)" % (wanted, named))
        if any(record[2] == 0 or record[1] == "00" * 16 for record in known.values()):
            fail("an identity without GUID or age: %s" % known)
        identities = ", RSDS identities of %s" % ", ".join(named)
    print("minidump ok: %d bytes, code %#010x, flags %#x, address %#x, thread %d with %d bytes of stack, "
          "%d modules, %d streams%s" % (len(dump.data), dumped_code, flags, address, thread_id, stack_size,
                                        len(modules), len(dump.streams), identities))
    return dump, stack_rva, stack_size, modules


def serve(host, command, work):
    """Runs the host with command and a loopback server's URL; the host's run."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        return run(host + [command, "http://127.0.0.1:%d/upload" % server.server_address[1]], work)
    finally:
        server.shutdown()
        server.server_close()


def check_hang_delivery(host, args, number, expected_index, crash_dump):
    """The set-aside report goes with the next start's send, whole."""
    files = {os.path.basename(path): open(os.path.join(args.work, path), "rb").read()
             for key, path in expected_index.items() if key != "fileidx"}
    sent = serve(host, "sendall", args.work)
    out = sent.stdout.decode("latin-1")
    if sent.returncode != 0 or "sent=1 left=0" not in out or len(Receiver.received) != 1:
        fail("sendall: exit %d, %s" % (sent.returncode, out))
    parts = Receiver.received[0]
    archives = [p for p in parts.values() if p[0]]
    if len(archives) != 1 or archives[0][0] != "mymaindump%s.zip" % number:
        fail("the server's file part: %s" % [(p[0], len(p[1] or b"")) for p in archives])
    with zipfile.ZipFile(io.BytesIO(archives[0][1])) as z:
        if z.testzip() is not None:
            fail("CRC mismatch in the archive")
        # The stack file is packed under the controller's name, as a pending report's is.
        packed = {name: z.read(name) for name in z.namelist()}
    packed_other = packed.pop("mymaindump0.other", packed.pop("mymaindump%s.other" % number, None))
    expected_other = files.pop("mymaindump%s.other" % number)
    if packed != files or packed_other != expected_other:
        fail("the archive holds %s, the report %s" % (sorted(packed), sorted(files)))
    fields = {k: v[1].decode() for k, v in parts.items() if not v[0]}
    if fields.get("error_type") != "HANG" or fields.get("exception_code") != args.code:
        fail("the server's fields: %s" % fields)
    print("delivered: %s with %s" % (archives[0][0], ", ".join(sorted(packed) + ["the stack file"])))


LOOP_CRASHES, LOOP_LIMIT, LOOP_OTHER = 8, 5, "divide_by_zero"


def check_crash_loop(host, args):
    """Eight crashes of one signature and one of another, then one send: the limit of five a day
    holds back three, whose count the other report carries."""
    for kind in [args.kind] * LOOP_CRASHES + [LOOP_OTHER]:
        crash = run(host + ["crash", kind], args.work)
        if crash.returncode in (0, 70, 71):
            fail("the %s run did not crash (exit %d)" % (kind, crash.returncode))
    crash_dump = os.path.join(args.work, "CrashDump")
    sent = serve(host, "sendall", args.work)
    out = sent.stdout.decode("latin-1")
    if sent.returncode != 0 or "sent=%d left=0" % (LOOP_LIMIT + 1) not in out:
        fail("sendall: exit %d, %s" % (sent.returncode, out))
    kinds = []
    for parts in Receiver.received:
        fields = {k: v[1].decode() for k, v in parts.items() if not v[0]}
        archive = [v for v in parts.values() if v[0]][0]
        with zipfile.ZipFile(io.BytesIO(archive[1])) as z:
            if z.testzip() is not None:
                fail("CRC mismatch in %s" % archive[0])
            log = [n for n in z.namelist() if n.endswith(".log")][0]
            packed = {}
            for line in z.read(log).decode("latin-1").replace("\r\n", "\n").split("\n"):
                if "=" in line:
                    packed[line.split("=", 1)[0]] = line.split("=", 1)[1]
        if packed.get("suppressed") != fields.get("suppressed"):
            fail("%s: suppressed=%r in its .log, %r as a field" % (archive[0], packed.get("suppressed"),
                                                                    fields.get("suppressed")))
        kinds.append((fields.get("kind"), fields.get("suppressed")))
    expected = [(args.kind, None)] * LOOP_LIMIT + [(LOOP_OTHER, str(LOOP_CRASHES - LOOP_LIMIT))]
    if kinds != expected:
        fail("delivered (kind, suppressed) %s, expected %s" % (kinds, expected))
    left = sorted(n for n in os.listdir(crash_dump) if n.startswith("mymaindump") and n != "mymaindump0.other")
    if left:
        fail("the held-back reports left %s" % left)
    state = read_key_values(os.path.join(crash_dump, "mycrashloop.state"))
    if state.get("suppressed") != "0" or sorted(v for k, v in state.items() if k.startswith("sent ")) != ["1", "5"]:
        fail("crash-loop state %s" % state)
    print("crash loop ok: %s; state %s" % (kinds, state))


def check_modules(path, host_name):
    """The module list of install: base, size and path, one module a line."""
    names = []
    for line in lines_of(path):
        fields = line.split("\t")
        if len(fields) != 3 or not all(re.fullmatch("[0-9A-F]{8}", f) for f in fields[:2]) or not fields[2]:
            fail("module line %r" % line)
        names.append(os.path.basename(fields[2].replace("\\", "/")).lower())
    for wanted in (host_name.lower() + ".exe", "wcrashhandler.dll", "ntdll.dll"):
        if wanted not in names:
            fail("%s is not in the module list %s" % (wanted, names))
    print("module list ok: %d modules" % len(names))


class Receiver(http.server.BaseHTTPRequestHandler):
    received = []

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path.startswith("/api/sessions"):
            # A collector of before the session records: the reports are what is checked here.
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
        parts = {}
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            parts[name] = (part.get_filename(), part.get_payload(decode=True))
        Receiver.received.append(parts)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--kind", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--code", required=True)
    parser.add_argument("--signal", type=int, default=0, help="Linux: the signal that must end the host")
    parser.add_argument("--exit", type=int, default=-1, help="Windows: the exit status the host must end with")
    parser.add_argument("--unzip", default="")
    parser.add_argument("--twice", action="store_true")
    parser.add_argument("--alone", action="store_true",
                        help="run a copy of the host and its DLL without the watcher program beside them")
    parser.add_argument("--report", action="store_true", help="a requested report, not a crash")
    parser.add_argument("--error-type", default="NATIVE_CRASH")
    parser.add_argument("--reason", default=None, help="the reason the parameter file must hold")
    parser.add_argument("--breadcrumbs", action="store_true", help="the host added breadcrumbs before the crash")
    parser.add_argument("--abnormal", action="store_true", help="a death no handler sees: the watcher's report")
    parser.add_argument("--hang", action="store_true", help="with --report: a hang of the host's heartbeat")
    parser.add_argument("--loop", action="store_true", help="eight crashes in a row of one signature")
    parser.add_argument("--resumed", action="store_true", help="a fault the host's own earlier handler resumes from")
    args = parser.parse_args()
    if args.abnormal:
        args.error_type = "ABNORMAL_EXIT"
    code = int(args.code, 16)
    prefix = [args.emulator] if args.emulator else []
    host = prefix + [args.host]
    host_name = os.path.splitext(os.path.basename(args.host))[0]

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if args.loop:
        check_crash_loop(host, args)
        return
    if args.resumed:
        resumed = run(host + ["crash", args.kind], args.work)
        out = resumed.stdout.decode("latin-1")
        # The run's session record is no report.
        left = sorted(n for n in os.listdir(os.path.join(args.work, "CrashDump")) if n != "sessions")
        if resumed.returncode != 0 or "resumed=1" not in out or left:
            fail("the runtime's handler did not resume alone: exit %d, %s, report files %s" % (
                resumed.returncode, out, left))
        print("resumed by the runtime's own handler: exit 0, no report")
        return
    installed = "installed=0"
    if args.alone:
        alone = os.path.join(args.work, "alone")
        os.makedirs(alone)
        for name in (os.path.basename(args.host), "WCrashHandler.dll"):
            shutil.copy(os.path.join(os.path.dirname(args.host), name), alone)
        host = prefix + [os.path.join(alone, os.path.basename(args.host))]
        installed = "installed=2"
    # The C++ side tells the watcher thread as the C answer does.
    watcher_thread = "watcher_thread=%d" % (1 if args.alone else 0)
    crashes = 2 if args.twice else 1
    for attempt in range(crashes):
        crash = run(host + ["report" if args.report else "crash", args.kind], args.work)
        out = crash.stdout.decode("latin-1")
        print("crash run %d: exit %d; %s" % (attempt + 1, crash.returncode, out.strip().splitlines()[:1]))
        if installed not in out or watcher_thread not in out:
            fail("the host did not install the guard as expected (%s, %s): %s %s" % (
                installed, watcher_thread, out, crash.stderr.decode("latin-1")))
        if args.report:
            if crash.returncode != 0 or "report=0 continued=1" not in out:
                fail("the host did not go on after its report: exit %d, %s %s" % (
                    crash.returncode, out, crash.stderr.decode("latin-1")[-500:]))
            continue
        if args.signal and crash.returncode != -args.signal:
            fail("the host ended with %d, not by signal %d" % (crash.returncode, args.signal))
        if args.exit >= 0 and crash.returncode != args.exit:
            fail("the host ended with %d, not %d" % (crash.returncode, args.exit))
        if not args.signal and crash.returncode in (0, 70, 71):
            fail("the host did not crash (exit %d)" % crash.returncode)

    crash_dump = os.path.join(args.work, "CrashDump")
    if args.abnormal:
        # The watcher writes it once it sees the host gone; the index comes last.
        waited = 0.0
        while not os.path.exists(os.path.join(crash_dump, "mymainupload.idx")) and waited < 60:
            time.sleep(0.2)
            waited += 0.2
        print("the watcher's report came %.1f s after the host ended" % waited)
    if args.hang:
        # Set aside as it is written: the game goes on, and its next crash takes the pending index.
        if os.path.exists(os.path.join(crash_dump, "mymainupload.idx")):
            fail("a hang's report in the pending index")
        noted = sorted(n for n in os.listdir(crash_dump) if n.endswith(".idx"))
        if noted != ["mymaindump1.idx"]:
            fail("one hang, reports %s" % noted)
        index = read_key_values(os.path.join(crash_dump, noted[0]))
    else:
        index = read_key_values(os.path.join(crash_dump, "mymainupload.idx"))
    number = index.get("fileidx")
    if number != str(crashes):
        fail("fileidx %r, expected %d: %s" % (number, crashes, index))
    stem = "CrashDump/mymaindump" + number
    expected_index = {"fileidx": number, "di": stem + ".di", "dmp": stem + ".dmp", "log": stem + ".log",
                      "other": "CrashDump/mymaindump0.other"}
    if args.breadcrumbs:
        expected_index["breadcrumbs"] = stem + ".breadcrumbs"
        expected_index["attach1"] = stem + ".attach1"
    if args.hang:
        expected_index["other"] = stem + ".other"
    if args.abnormal:
        del expected_index["dmp"]
        expected_index["modules"] = stem + ".modules"
    if index != expected_index:
        fail("index %s, expected %s" % (index, expected_index))
    if os.path.exists(os.path.join(crash_dump, "mymainupload.idx.new")):
        fail("the index's temporary file is left over")
    if args.twice:
        # The second install set the first report aside under its own number, unpacked (the
        # next send packs it), so that the second crash replaced none of it.
        if os.path.exists(os.path.join(crash_dump, "mymaindump1.zip")):
            fail("the second install packed the first crash's report")
        noted = read_key_values(os.path.join(crash_dump, "mymaindump1.idx"))
        expected_noted = {"fileidx": "1", "di": "CrashDump/mymaindump1.di", "dmp": "CrashDump/mymaindump1.dmp",
                          "log": "CrashDump/mymaindump1.log", "other": "CrashDump/mymaindump1.other"}
        if noted != expected_noted:
            fail("the first report's index set aside %s, expected %s" % (noted, expected_noted))
        for name in ("mymaindump1.dmp", "mymaindump1.di", "mymaindump1.log", "mymaindump1.other"):
            if not os.path.getsize(os.path.join(crash_dump, name)):
                fail("the first report's %s is empty" % name)

    if args.abnormal:
        dump = None
        if os.path.exists(os.path.join(args.work, stem + ".dmp")):
            fail("a minidump of a process that is gone")
        check_modules(os.path.join(args.work, stem + ".modules"), host_name)
    else:
        dump, stack_rva, stack_size, _ = check_dump(os.path.join(args.work, stem + ".dmp"), code, host_name)

    info = lines_of(os.path.join(args.work, stem + ".di"))
    keys = [line.split("=", 1)[0] for line in info]
    expected_keys = ["cpu_freq", "cpu_model", "cpu_vendor", "gpu_model", "gpu_vendor", "hd_serail", "mac_address",
                     "os_version", "process_number", "total_mem", "timestamp", "used_mem", "avl_mem", "app_mem",
                     "ExceptionCode", "ExceptionAddress"]
    if not args.abnormal:
        # The address space of the crashed process (one that is gone has none).
        expected_keys += ["address_committed", "address_reserved", "address_free", "address_largest_free",
                          "address_free_blocks_1mib"]
    if keys != expected_keys:
        fail("device file keys %s" % keys)
    if not args.abnormal:
        space = {line.split("=", 1)[0]: int(line.split("=", 1)[1]) for line in info[16:21]}
        total = space["address_committed"] + space["address_reserved"] + space["address_free"]
        if (space["address_committed"] <= 0 or not 0 < space["address_largest_free"] <= space["address_free"]
                or total > (1 << 48)):
            fail("address space %s" % space)
        if args.kind == "address_space":
            # Reserved in 64 MiB blocks until none was left.
            if space["address_largest_free"] >= 64 << 20:
                fail("a free block of %d bytes after the address space ran out" % space["address_largest_free"])
            if "wine" in args.emulator and total > 1 << 32:
                fail("a 32-bit address space of %d bytes" % total)
        print("address space: %s" % ", ".join("%s %d" % (k[8:], v) for k, v in space.items()))
    if info[14] != "ExceptionCode=%08X" % code:
        fail("device file says %s, expected code %08X" % (info[14], code))
    address = dump.exception()[3] if dump else 0
    if info[15] != "ExceptionAddress=%08X" % address:
        fail("device file says %s, the dump's address is %08X" % (info[15], address))

    fault_at = [line.split("=", 1)[1] for line in out.splitlines() if line.startswith("fault_at_ms=")]
    if fault_at:
        stamp = (int(info[10].split("=", 1)[1]) - int(fault_at[0])) & 0xFFFFFFFF
        print("crash path: %d ms from the fault to the device file's time stamp" % stamp)

    if args.breadcrumbs:
        check_breadcrumbs(os.path.join(args.work, stem + ".breadcrumbs"), int(info[10].split("=", 1)[1]))
        # The host's game.log, its last MiB byte for byte; missing.log named as missing.
        with open(os.path.join(args.work, "game.log"), "rb") as f:
            log_tail = f.read()[-(1 << 20):]
        with open(os.path.join(args.work, stem + ".attach1"), "rb") as f:
            attached = f.read()
        if attached != log_tail:
            fail("the attached log (%d bytes) is not the game log's last %d bytes" % (len(attached), len(log_tail)))
        print("attachment ok: the log's last %d bytes" % len(attached))

    params = read_key_values(os.path.join(args.work, stem + ".log"))
    expected_params = {"app": "crash_host", "version": "1.2", "kind": args.kind, "error_type": args.error_type,
                       "exception_code": "%08X" % code}
    if args.reason is not None:
        # The file is UTF-8; read_key_values reads bytes as latin-1.
        expected_params["reason"] = args.reason.encode("utf-8").decode("latin-1")
    if args.hang:
        missing_ms = int(params.pop("heartbeat_missing_ms", "0"))
        if not 1000 <= missing_ms < 3000:
            fail("heartbeat_missing_ms=%d after a hang of 3 s under a timeout of 1 s" % missing_ms)
        print("hang: the heartbeat missing for %d ms at the report" % missing_ms)
        threads = dump.threads()
        if "wine" in args.emulator and len(threads) < 2:
            fail("the hang's dump has %d threads, not all of them" % len(threads))
        print("hang: %d threads in the dump" % len(threads))
    if args.breadcrumbs:
        missing = params.pop("missing_attachment2", "")
        if not missing.replace("\\", "/").endswith("/missing.log"):
            fail("the parameter file names the missing attachment as %r" % missing)
    if params != expected_params:
        fail("parameter file %s, expected %s" % (params, expected_params))

    with open(os.path.join(args.work, expected_index["other"]), "rb") as f:
        stack = f.read()
    if args.abnormal:
        if stack:
            fail("a stack file of %d bytes for a process that is gone" % len(stack))
    elif dump.system_info() == 9:
        dumped_stack = dump.data[stack_rva:stack_rva + stack_size]
        if stack != dumped_stack:
            fail("the stack file (%d bytes) is not the dump's stack memory (%d bytes)" % (len(stack), stack_size))
    elif not stack or dump.data[stack_rva:stack_rva + stack_size].find(stack[:512]) < 0:
        # dbghelp dumps the thread's stack from its own idea of its start; the stack file
        # starts at the crash's stack pointer.
        fail("the stack file (%d bytes) is not within the dump's stack memory (%d bytes)" % (len(stack), stack_size))
    print("device file, parameter file, stack file (%d bytes) and index ok" % len(stack))

    if args.hang:
        check_hang_delivery(host, args, number, expected_index, crash_dump)
        return
    packed = run(host + ["pack"], args.work)
    archive = packed.stdout.decode("latin-1").strip().splitlines()[-1:] or [""]
    if packed.returncode != 0 or archive[0] != stem + ".zip":
        fail("pack: exit %d, %r" % (packed.returncode, archive))
    archive_path = os.path.join(args.work, archive[0])
    with zipfile.ZipFile(archive_path) as z:
        if z.testzip() is not None:
            fail("CRC mismatch in the archive")
        names = z.namelist()
        # In the order of the index's keys.
        expected_names = [os.path.basename(expected_index[key]) for key in sorted(expected_index) if key != "fileidx"]
        if names != expected_names:
            fail("archive entries %s" % names)
        for name in names:
            with open(os.path.join(crash_dump, name), "rb") as f:
                if z.read(name) != f.read():
                    fail(name + " in the archive differs from the file")
    if args.unzip:
        tested = run([args.unzip, "-tq", archive_path], args.work)
        if tested.returncode != 0:
            fail("unzip -t: " + tested.stdout.decode("latin-1"))
    with open(archive_path, "rb") as f:
        archive_bytes = f.read()
    print("archive ok: %s" % ", ".join(names))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = "http://127.0.0.1:%d/upload" % server.server_address[1]
        sent = run(host + ["send", url], args.work)
    finally:
        server.shutdown()
        server.server_close()
    if sent.returncode != 0 or not Receiver.received:
        fail("send: exit %d, %s %s" % (sent.returncode, sent.stdout.decode("latin-1")[-300:],
                                        sent.stderr.decode("latin-1")[-300:]))
    parts = Receiver.received[-1]
    files = [p for p in parts.values() if p[0]]
    if len(files) != 1 or files[0][0] != "mymaindump%s.zip" % number or files[0][1] != archive_bytes:
        fail("the server's file part: %s" % [(p[0], len(p[1] or b"")) for p in files])
    fields = {k: v[1].decode() for k, v in parts.items() if not v[0]}
    if (fields.get("error_type") != args.error_type or fields.get("exception_code") != "%08X" % code
            or fields.get("reason") != args.reason):
        fail("the server's fields: %s" % fields)
    print("delivered: %s (%d bytes) with fields %s" % (files[0][0], len(files[0][1]), sorted(fields)))


if __name__ == "__main__":
    main()
