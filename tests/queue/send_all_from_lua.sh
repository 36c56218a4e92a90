#!/usr/bin/env bash
# The send queue's Lua lines of docs/c-interface.md, run by LuaJIT against the Linux library: a slot
# archive in a scratch CrashDump goes to a one-shot collector on 127.0.0.1 (Python's
# http.server) with the field the script gives, and is gone afterwards.
#   send_all_from_lua.sh LUAJIT PYTHON LIBRARY_DIR WORK_DIR
set -euo pipefail
luajit=$1 python=$2 libdir=$3 work=$4
rm -rf "$work" && mkdir -p "$work/CrashDump" && cd "$work"
printf 'archive bytes' > CrashDump/myscript4.zip
printf 'error_type=SCRIPT_ERROR\n' > CrashDump/myscript4.log

# Answers one POST with 200, writes what it received to received.txt, and stops; bounded.
"$python" - > port.txt <<'PY' &
import http.server, sys, threading
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        open("received.txt", "wb").write(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.timeout = 20
print(server.server_address[1], flush=True)
server.handle_request()
PY
server=$!
for _ in $(seq 100); do [ -s port.txt ] && break; sleep 0.1; done
port=$(cat port.txt)

cat > send.lua <<LUA
local ffi = require("ffi")
ffi.cdef[[
typedef struct wcrash_field { const char* key; const char* value; } wcrash_field;
int wcrash_send_all(const char* url, const wcrash_field* fields, size_t field_count,
                    unsigned budget_ms, int* sent, int* left);
int wcrash_set_consent(int consent);
int wcrash_get_consent(void);
]]
local wcrash = ffi.load("WCrashHandler")
local fields = ffi.new("wcrash_field[1]", {{"version", "1.4.2"}})
local sent, left = ffi.new("int[1]"), ffi.new("int[1]")
local rc = wcrash.wcrash_send_all("http://127.0.0.1:$port/upload", fields, 1, 3000, sent, left)
print(("crash reports: %d sent, %d waiting, result %d"):format(sent[0], left[0], rc))
LUA
out=$(LD_LIBRARY_PATH="$libdir" "$luajit" send.lua)
wait "$server" || true
echo "$out"
[ "$out" = "crash reports: 1 sent, 0 waiting, result 0" ] || { echo "unexpected: $out" >&2; exit 1; }
[ ! -e CrashDump/myscript4.zip ] || { echo "the archive is still there" >&2; exit 1; }
grep -q 'filename="myscript4.zip"' received.txt || { echo "no file part" >&2; exit 1; }
grep -q 'archive bytes' received.txt || { echo "not the archive's bytes" >&2; exit 1; }
for field in version error_type; do
  grep -q "name=\"$field\"" received.txt || { echo "field $field missing" >&2; exit 1; }
done
echo "the Lua lines sent the archive with its fields"
