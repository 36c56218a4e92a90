#!/usr/bin/env python3
"""Figures for the collector under a slow-client attack, beside the same run without it.

    collector_attack.py URL [--attack slow|heads|fields] [--seconds S] [--samples N] [--collector-pid PID]

The attack comes from other loopback addresses than the honest senders (127.0.0.1).
slow (the default), from 127.0.0.10 and up: 1,000 idle connections, 200 stalled uploads (a
head announcing 1 MiB, a little of the body, then nothing) and 64 clients trickling, 32 a head
and 32 a body, one byte or one header line every 2 s. heads, from 127.0.1.1 to 127.0.1.70:
4,200 connections, 60 an address, each sending a 120-byte head that declares a body of
67,000,000 bytes and nothing more. Every attack connection of these two reconnects once the
collector closes it.
fields, from 127.0.2.1 to 127.0.2.4: 240 connections, each sending 255 form fields of 64 KiB
and never finishing; printed instead of the rates: the collector's resident memory before and
at its peak (--collector-pid), how the connections were answered, and an honest upload after.
Printed: the latency of a normal 20 KiB upload on a fresh connection (p50, p99; no answer
within 5 s counts as 5 s and is listed, at most 60 s of trying), and uploads per second with
32 honest senders, in rounds of a run without and a run with the attack (medians compared).
Every upload is different bytes, so none is a duplicate.
"""
import argparse
import asyncio
import itertools
import os
import random
import resource
import subprocess
import statistics
import sys
import time

BOUNDARY = "----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$"
ATTACK_FIRST_ADDRESS = 10
PER_ADDRESS = 40  # attack connections per source address, below the collector's default cap


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def upload_body(size):
    data = os.urandom(size)
    head = ""
    for key, value in (("error_type", "SCRIPT_ERROR"), ("version", "1.0")):
        head += f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{key}\"\r\n\r\n{value}\r\n"
    head += f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"myscript0.zip\"\r\n\r\n"
    return head.encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()


def request_bytes(host, port, body):
    head = (f"POST /upload HTTP/1.1\r\nHost: {host}:{port}\r\nUser-Agent: mymain\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
    return head.encode() + body


async def one_upload(host, port, size, timeout):
    """Seconds until the answer's status line and body arrived, and the status (0: none)."""
    payload = request_bytes(host, port, upload_body(size))
    start = time.monotonic()
    writer = None
    try:
        async def exchange():
            nonlocal writer
            reader, writer = await asyncio.open_connection(host, port, local_addr=("127.0.0.1", 0))
            writer.write(payload)
            await writer.drain()
            status_line = await reader.readline()
            length = 0
            while True:
                line = await reader.readline()
                if line in (b"\r\n", b""):
                    break
                name, _, value = line.decode("latin-1").partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            await reader.readexactly(length)
            parts = status_line.split()
            return int(parts[1]) if len(parts) > 1 else 0
        status = await asyncio.wait_for(exchange(), timeout)
    except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError, ValueError):
        status = 0
    finally:
        if writer is not None:
            writer.close()
    return time.monotonic() - start, status


async def latency(host, port, samples, timeout, budget=60):
    times, failed = [], 0
    give_up = time.monotonic() + budget
    for _ in range(samples):
        if time.monotonic() > give_up:
            break
        took, status = await one_upload(host, port, 20 * 1024, timeout)
        if status != 200:
            failed += 1
            took = max(took, timeout)
        times.append(took)
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    return pick(0.5), pick(0.99), failed


async def throughput(host, port, senders, seconds, timeout):
    done = 0
    failed = 0
    stop_at = time.monotonic() + seconds

    async def sender():
        nonlocal done, failed
        while time.monotonic() < stop_at:
            _, status = await one_upload(host, port, 20 * 1024, timeout)
            if status == 200:
                done += 1
            else:
                failed += 1

    start = time.monotonic()
    await asyncio.gather(*(sender() for _ in range(senders)))
    return done / (time.monotonic() - start), failed


# --- the attacks, in a process of their own -----------------------------------------------------

HEAD_ATTACK_ADDRESSES = 70
HEAD_ATTACK_PER_ADDRESS = 60


def declared_head(host, port, length=67000000, size=120):
    """A head of exactly `size` bytes declaring a body of `length`; the boundary fills it up."""
    def make(boundary):
        return (f"POST /upload HTTP/1.1\r\nHost: {host}:{port}\r\n"
                f"Content-Type: multipart/form-data;boundary={boundary}\r\n"
                f"Content-Length: {length}\r\n\r\n").encode()
    short = make("b")
    return make("b" * (1 + max(0, size - len(short))))


def resident_kib(pid):
    """The process's resident set and its peak, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(value.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


def available_kib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


async def attack_fields(host, port, pid, connections=240, fields=255, field_bytes=64 * 1024, ceiling_kib=5 << 20):
    """Each connection sends its fields and then waits, never finishing; the sending stops early
    should the collector pass `ceiling_kib` or the machine run short, so that the run harms
    nothing else."""
    value = b"v" * field_bytes
    answers = {}
    stopped = {"why": ""}

    def too_much():
        if not stopped["why"]:
            if resident_kib(pid)[0] > ceiling_kib:
                stopped["why"] = f"the collector passed {ceiling_kib >> 10} MiB"
            elif available_kib() < 1536 * 1024:
                stopped["why"] = "the machine had less than 1.5 GiB available"
        return bool(stopped["why"])

    async def connection(index):
        src = f"127.0.2.{1 + index * 4 // connections}"
        writer = None
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(src, 0))
            head = (f"POST /upload HTTP/1.1\r\nHost: {host}:{port}\r\n"
                    f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                    f"Content-Length: {(fields + 1) * (field_bytes + 200)}\r\n\r\n").encode()
            writer.write(head)
            answer = asyncio.ensure_future(reader.read(65536))
            for number in range(fields):
                if answer.done() or too_much():
                    break
                writer.write(f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"f{number}\"\r\n\r\n".encode())
                writer.write(value + b"\r\n")
                await writer.drain()
            try:
                got = await asyncio.wait_for(answer, 3)
            except asyncio.TimeoutError:
                got = None
            status = got.split(b" ", 2)[1].decode() if got else ("closed" if got == b"" else "none yet")
            if got and b"Retry-After" in got:
                status += " with Retry-After"
        except (OSError, asyncio.IncompleteReadError, IndexError):
            status = "closed"
        answers[status] = answers.get(status, 0) + 1
        return writer

    before = resident_kib(pid)[0]
    started = time.monotonic()
    writers = await asyncio.gather(*(connection(i) for i in range(connections)))
    took = time.monotonic() - started
    rss, peak = resident_kib(pid)
    told = ", ".join(f"{count} {status}" for status, count in sorted(answers.items()))
    note = f"; sending stopped early: {stopped['why']}" if stopped["why"] else ""
    print(f"fields: {connections} connections from 4 addresses, {fields} fields of {field_bytes // 1024} KiB each, "
          f"sent in {took:.1f} s: collector resident {before / 1024:.0f} MiB before, {rss / 1024:.0f} MiB after, "
          f"peak {peak / 1024:.0f} MiB; answers: {told}{note}", flush=True)
    took, status = await one_upload(host, port, 20 * 1024, 5)
    print(f"fields: an honest 20 KiB upload while the {connections} connections stay open: status {status} "
          f"in {took * 1000:.1f} ms", flush=True)
    for writer in writers:
        if writer is not None:
            writer.close()


async def attack(host, port, seconds, kind):
    stats = {"connects": 0, "closed": 0}
    stop_at = time.monotonic() + seconds

    def source(index):
        if kind == "heads":
            return f"127.0.1.{1 + index // HEAD_ATTACK_PER_ADDRESS}"
        return f"127.0.0.{ATTACK_FIRST_ADDRESS + index // PER_ADDRESS}"

    async def connection(index, behaviour):
        src = source(index)
        while time.monotonic() < stop_at:
            writer = None
            try:
                reader, writer = await asyncio.open_connection(host, port, local_addr=(src, 0))
                stats["connects"] += 1
                await behaviour(reader, writer)
            except (OSError, asyncio.IncompleteReadError):
                await asyncio.sleep(0.2)
            finally:
                if writer is not None:
                    writer.close()
                    stats["closed"] += 1
            await asyncio.sleep(0.05)

    async def until_closed(reader, limit):
        # Waits for the collector to close, sending nothing more.
        while await reader.read(65536):
            pass

    async def idle(reader, writer):
        await until_closed(reader, None)

    stalled_head = (f"POST /upload HTTP/1.1\r\nHost: {host}:{port}\r\n"
                    f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                    f"Content-Length: {1 << 20}\r\n\r\n").encode()

    async def stalled(reader, writer):
        writer.write(stalled_head + upload_body(1000)[:1000])
        await writer.drain()
        await until_closed(reader, None)

    async def trickle(reader, writer, pieces):
        closed = asyncio.ensure_future(until_closed(reader, None))
        try:
            for piece in pieces:
                if closed.done() or time.monotonic() >= stop_at:
                    break
                writer.write(piece)
                await writer.drain()
                await asyncio.wait([closed], timeout=2.0)
        finally:
            closed.cancel()

    async def trickle_head(reader, writer):
        lines = itertools.chain([b"POST /upload HTTP/1.1\r\n"], (b"X-Slow-%d: x\r\n" % i for i in itertools.count()))
        await trickle(reader, writer, lines)

    async def trickle_body(reader, writer):
        body = upload_body(1000)
        await trickle(reader, writer, itertools.chain([stalled_head], (body[i:i + 1] for i in range(len(body)))))

    head_only = declared_head(host, port)

    async def declared(reader, writer):
        writer.write(head_only)
        await writer.drain()
        await until_closed(reader, None)

    if kind == "heads":
        plan = [declared] * (HEAD_ATTACK_ADDRESSES * HEAD_ATTACK_PER_ADDRESS)
    else:
        plan = [idle] * 1000 + [stalled] * 200 + [trickle_head] * 32 + [trickle_body] * 32
    addresses = len({source(i) for i in range(len(plan))})

    async def report():
        while time.monotonic() < stop_at:
            await asyncio.sleep(5)
            print(f"attack: {stats['connects'] - stats['closed']} of {len(plan)} connections open from "
                  f"{addresses} addresses, {stats['connects']} opened so far", file=sys.stderr,
                  flush=True)

    await asyncio.gather(report(), *(connection(i, behaviour) for i, behaviour in enumerate(plan)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--seconds", type=float, default=5, help="length of each throughput run")
    parser.add_argument("--samples", type=int, default=200, help="latency samples per phase")
    parser.add_argument("--timeout", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=3, help="throughput runs without and with the attack")
    parser.add_argument("--attack", choices=("slow", "heads", "fields"), default="slow")
    parser.add_argument("--collector-pid", type=int, help="the collector's process, for the fields attack")
    parser.add_argument("--attack-for", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    raise_file_limit()
    hostport = args.url.split("//", 1)[-1].split("/", 1)[0]
    host, port = hostport.rsplit(":", 1)
    port = int(port)

    if args.attack_for:
        asyncio.run(attack(host, port, args.attack_for, args.attack))
        return
    if args.attack == "fields":
        if not args.collector_pid:
            parser.error("the fields attack needs --collector-pid")
        asyncio.run(attack_fields(host, port, args.collector_pid))
        return

    def rate():
        return asyncio.run(throughput(host, port, 32, args.seconds, args.timeout))

    def show_latency(label):
        p50, p99, failed = asyncio.run(latency(host, port, args.samples, args.timeout))
        told = f"{failed} of at most {args.samples}" if failed else "0"
        print(f"{label}: 20 KiB upload p50 {p50 * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms ({told} unanswered or refused)",
              flush=True)
        return p99, failed

    show_latency("no attack")
    # Rounds of a run without and a run with the attack, so that a machine whose other load
    # changes meanwhile weighs on both alike; the medians are compared.
    quiet, attacked = [], []
    attack_p99, attack_failed = 0, 0
    for round_number in range(args.rounds):
        quiet.append(rate())
        attacker = subprocess.Popen([sys.executable, __file__, args.url, "--attack", args.attack,
                                     "--attack-for", str(120 + args.seconds)])
        try:
            time.sleep(5 if args.attack == "slow" else 10)  # the attack's connections open
            if round_number == 0:
                attack_p99, attack_failed = show_latency("under attack")
            attacked.append(rate())
        finally:
            attacker.terminate()
            attacker.wait(30)
        print(f"round {round_number + 1}: 32 senders {quiet[-1][0]:.0f} uploads/s without the attack "
              f"({quiet[-1][1]} failed), {attacked[-1][0]:.0f} with it ({attacked[-1][1]} failed)", flush=True)
        time.sleep(2)
    quiet_rate = statistics.median(r for r, _ in quiet)
    attack_rate = statistics.median(r for r, _ in attacked)
    ratio = attack_rate / quiet_rate if quiet_rate else 0
    met_latency = attack_p99 < 0.1 and attack_failed == 0
    met_rate = ratio >= 0.9
    if args.collector_pid:
        print(f"collector resident at its peak: {resident_kib(args.collector_pid)[1] / 1024:.0f} MiB", flush=True)
    print(f"under the {args.attack} attack: p99 {attack_p99 * 1000:.1f} ms (goal < 100 ms: {'met' if met_latency else 'not met'}); "
          f"uploads/s median {attack_rate:.0f} against {quiet_rate:.0f}, {ratio:.2f}x "
          f"(goal >= 0.90x: {'met' if met_rate else 'not met'})")


if __name__ == "__main__":
    main()
