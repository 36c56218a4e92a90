#!/usr/bin/env python3
"""Figures for the collector while it analyses a crafted slow minidump.

    collector_slow_dump.py URL [--threads N] [--modules N] [--wait S]

The dump: N threads (default 65,536) sharing one 96 KiB stack of words that lie outside
every module, and 16,384 modules of 4 KiB, zipped (a small upload). Printed: how long the
upload took to be answered, how long its analysis took (until the report's crash page has
an analysis: polled through the API, at most --wait seconds), and the answer time of an API
call and of a normal upload sent while it is analysed (no answer within 10 s counts as 10 s).
A collector that analyses on the connection threads answers the dump's upload only once the
analysis is done: then the upload's answer time is the analysis time.
"""
import argparse
import http.client
import io
import json
import struct
import threading
import time
import zipfile

BOUNDARY = "----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$"
STACK_START = 0x00200000
STACK_BYTES = 96 * 1024
MODULE_BASE = 0x60000000
OUTSIDE_WORD = 0x01010101


def x86_context(eip, esp, ebp):
    context = bytearray(716)
    struct.pack_into("<I", context, 0, 0x1003F)
    struct.pack_into("<I", context, 184, eip)
    struct.pack_into("<I", context, 196, esp)
    struct.pack_into("<I", context, 180, ebp)
    return bytes(context)


def slow_dump(threads, modules):
    """The minidump's bytes: every thread's stack and context are the same bytes in the file."""
    out = bytearray(32)
    directory = []

    def blob(data):
        rva = len(out)
        out.extend(data)
        return rva

    def stream(kind, data):
        directory.append((kind, len(data), blob(data)))

    system = struct.pack("<HHHBBIIIIIHH", 0, 6, 0, 4, 1, 6, 1, 7601, 2, 0, 0, 0) + bytes(24)
    stream(7, system)
    context = x86_context(OUTSIDE_WORD, STACK_START, 0)
    context_rva = blob(context)
    exception = struct.pack("<IIIIQQII", 1, 0, 0xC0000005, 0, 0, OUTSIDE_WORD, 0, 0) + bytes(15 * 8)
    exception += struct.pack("<II", len(context), context_rva)
    stream(6, exception)
    stack_rva = blob(struct.pack("<I", OUTSIDE_WORD) * (STACK_BYTES // 4))
    name = "C:\\slow\\module.dll".encode("utf-16-le")
    name_rva = blob(struct.pack("<I", len(name)) + name + b"\0\0")
    module_list = bytearray(struct.pack("<I", modules))
    for i in range(modules):
        module_list += struct.pack("<QIIII", MODULE_BASE + i * 0x1000, 0x1000, 0, 0, name_rva)
        module_list += bytes(13 * 4) + bytes(32)
    stream(4, bytes(module_list))
    thread_list = bytearray(struct.pack("<I", threads))
    entry_tail = struct.pack("<QIIII", STACK_START, STACK_BYTES, stack_rva, len(context), context_rva)
    for i in range(threads):
        thread_list += struct.pack("<IIIIQ", i + 1, 0, 0, 0, 0) + entry_tail
    stream(3, bytes(thread_list))
    directory_rva = len(out)
    for kind, size, rva in directory:
        out += struct.pack("<III", kind, size, rva)
    struct.pack_into("<IIIIII", out, 0, 0x504D444D, 0xA793, len(directory), directory_rva, 0, 0x5F000000)
    return bytes(out)


def zipped(name, data):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(name, data)
    return buffer.getvalue()


def upload(host, port, archive, error_type, timeout):
    """Seconds until the answer, the status (0: none in time) and the body."""
    body = b""
    for key, value in (("error_type", error_type), ("version", "1.0")):
        body += f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{key}\"\r\n\r\n{value}\r\n".encode()
    body += f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"crash.zip\"\r\n\r\n".encode()
    body += archive + f"\r\n--{BOUNDARY}--\r\n".encode()
    return request(host, port, "POST", "/upload", body, timeout,
                   {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})


def request(host, port, method, path, body, timeout, headers=None):
    start = time.monotonic()
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        data = answer.read()
        return time.monotonic() - start, answer.status, data
    except (OSError, http.client.HTTPException):
        return time.monotonic() - start, 0, b""
    finally:
        connection.close()


def analysed(host, port, report_id):
    _, status, data = request(host, port, "GET", f"/api/reports/{report_id}", None, 10)
    if status != 200:
        return False
    crash = json.loads(data).get("crash")
    return isinstance(crash, dict) and "threads" in crash


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--threads", type=int, default=65536)
    parser.add_argument("--modules", type=int, default=16384)
    parser.add_argument("--wait", type=float, default=600, help="longest wait for the analysis")
    # collector_attack.sh names its collector's process to every bench it runs; unused here.
    parser.add_argument("--collector-pid", type=int, default=0)
    args = parser.parse_args()
    hostport = args.url.split("//", 1)[-1].split("/", 1)[0]
    host, port = hostport.rsplit(":", 1)
    port = int(port)

    dump = slow_dump(args.threads, args.modules)
    archive = zipped("crash.dmp", dump)
    print(f"dump: {args.threads} threads, {args.modules} modules, {len(dump)} bytes, zipped {len(archive)} bytes",
          flush=True)
    result = {}
    answered = threading.Event()

    def send_slow():
        result["slow"] = upload(host, port, archive, "CRASH", args.wait)
        answered.set()

    start = time.monotonic()
    sender = threading.Thread(target=send_slow)
    sender.start()
    # The other requests go while the dump is analysed: on the connection threads, that is
    # before its upload is answered; else just after.
    answered.wait(0.3)
    time.sleep(0.01)
    api_seconds, api_status, _ = request(host, port, "GET", "/api/groups", None, 10)
    normal = zipped("myscript0.txt", b"attempt to index a nil value\n" * 8)
    upload_seconds, upload_status, _ = upload(host, port, normal, "SCRIPT_ERROR", 10)
    sender.join()
    slow_seconds, slow_status, slow_body = result["slow"]
    text = slow_body.decode(errors="replace")
    report_id = text.split("stored report ", 1)[1].split()[0] if "stored report " in text else ""
    still_analysing = bool(report_id) and not analysed(host, port, report_id)
    while report_id and not analysed(host, port, report_id) and time.monotonic() - start < args.wait:
        time.sleep(0.01)
    analysis_seconds = time.monotonic() - start
    done = bool(report_id) and analysed(host, port, report_id)
    print(f"slow dump: upload answered in {slow_seconds * 1000:.0f} ms (status {slow_status}), "
          f"analysis {'done' if done else 'not done'} {analysis_seconds:.2f} s after the upload began", flush=True)
    print(f"other requests: /api/groups {api_seconds * 1000:.1f} ms (status {api_status}), "
          f"a normal upload {upload_seconds * 1000:.1f} ms (status {upload_status}); "
          f"{'while the dump was still analysed' if still_analysing or slow_seconds > api_seconds else 'after its analysis'}",
          flush=True)


if __name__ == "__main__":
    main()
