"""Runs a host of the C interface against the loopback server in a fresh folder, then checks
what the server received, the archives read with Python's zipfile.

  run_host.py SCENARIO WORK_DIR VERSION [EMULATOR] -- PROGRAM [ARGS...]

The program gets SERVER_URL CLOSED_URL VERSION after its own arguments. SCENARIO names the
table of requests the host makes (c: capi_host.c, concurrent: capi_concurrent_host.c,
lua: capi_host.lua, cs: capi_host.cs).
"""
import io
import os
import shutil
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upload_server  # noqa: E402

SCRIPT_ERROR = b"main.lua:3: attempt to index a nil value\n\0 with a zero byte\0"
SLOT0 = {"app": "demo", "empty": "no longer", "error_type": "LUA_ERROR", "version": "9.9.9", "channel": "beta"}
PENDING = {"build": "43", "error_type": "CRASH"}

# (path, file name, form fields), in the order the host sends; a send to the closed port or
# with bad arguments reaches nothing.
EXPECTED = {
    "c": [
        ("/fail", "myscript0.zip", SLOT0),
        ("/ok", "myscript0.zip", SLOT0),
        ("/controller", "myscript1.zip", {"app": "demo", "empty": "no longer", "error_type": "SCRIPT_ERROR",
                                           "version": "1.2.3"}),
        ("/plain", "packed.zip", {"channel": "beta"}),
        ("/fail", "mymaindump7.zip", PENDING),
        ("/ok", "mymaindump7.zip", PENDING),
    ],
    "cs": [
        ("/ok", "myscript0.zip", {"engine": "unity", "error_type": "CS_ERROR", "session": "s9"}),
    ],
    "concurrent": [
        ("/slow", "myscript0.zip", {"error_type": "SCRIPT_ERROR"}),
    ],
    "lua": [
        ("/fail", "myscript0.zip", {"error_type": "LUA_ERROR", "build": "7", "session": "s1"}),
        ("/ok", "myscript0.zip", {"error_type": "LUA_ERROR", "build": "7", "session": "s1"}),
    ],
}


def entries(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.testzip() is None, "CRC mismatch"
        return {name: archive.read(name) for name in archive.namelist()}, archive.namelist()


def check_requests(scenario, requests):
    expected = EXPECTED[scenario]
    got = [(r.path, r.filename, r.fields) for r in requests]
    assert got == expected, "requests differ:\n got      %r\n expected %r" % (got, expected)
    for request in requests:
        if request.filename.startswith("myscript0"):
            content, names = entries(request.content)
            assert names == ["myscript0.di", "myscript0.script"], names
            if scenario == "c":
                assert content["myscript0.script"] == SCRIPT_ERROR, content["myscript0.script"]
        if request.filename == "packed.zip":
            content, names = entries(request.content)
            assert names == ["abc.txt", "two.txt"] and content["abc.txt"] == b"abc", names
        if request.filename.startswith("mymaindump7"):
            content, names = entries(request.content)
            assert names == ["mymaindump0.other"] and content["mymaindump0.other"] == b"stack bytes", names


def main():
    scenario, work, version = sys.argv[1:4]
    split = sys.argv.index("--")
    emulator = [a for a in sys.argv[4:split] if a]
    command = emulator + sys.argv[split + 1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with upload_server.UploadServer(marker_dir=work) as server:
        closed = upload_server.closed_port_url()
        result = subprocess.run(command + [server.url, closed, version], cwd=work, timeout=300,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = result.stdout.decode("utf-8", "replace")
        if result.returncode != 0:
            print(output)
            sys.exit("host exited with %d" % result.returncode)
        for line in output.splitlines():
            if line.startswith(("capi_host", "capture during")):
                print(line)
        check_requests(scenario, server.requests)
    print("%s host: every check passed; the server received %d requests as expected" %
          (scenario, len(EXPECTED[scenario])))


if __name__ == "__main__":
    main()
