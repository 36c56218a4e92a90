-- The LuaJIT example binding (examples/lua/wcrash.lua) driven as a game's script layer uses it:
-- a script error caught with xpcall is captured and sent; run by run_host.py.
--
--   luajit capi_host.lua EXAMPLES_DIR LIBRARY SERVER_URL CLOSED_URL VERSION
local examples, library, server, closed, version = ...
package.path = examples .. "/?.lua;" .. package.path
local wcrash = require("wcrash").load(library)

local failures = 0
local function check(ok, what)
  if not ok then
    io.stderr:write("capi_host.lua: check failed: " .. what .. "\n")
    failures = failures + 1
  end
end

check(wcrash.version() == version, "version")
check(wcrash.set_param("build", "7") == wcrash.OK, "set_param")
check(wcrash.get_param("build") == "7", "get_param")
check(wcrash.get_param("nothing") == "unkown", "get_param of an unknown key")
check(select(2, wcrash.device_info():gsub("\n", "")) == 10, "ten device entries")

local function level_three() local t = nil; return t.field end
local ok, err = xpcall(level_three, debug.traceback)
check(not ok and err:find("attempt to index") ~= nil, "the script error")

local archive = wcrash.capture(err, "LUA_ERROR")
check(archive == "CrashDump/myscript0.zip", "capture: " .. tostring(archive))
check(wcrash.get_param("error_type") == "LUA_ERROR", "error_type")
check(wcrash.md5_file(archive) ~= nil, "md5 of the archive")

local sent, result, status = wcrash.send(server .. "/fail", archive, { session = "s1" })
check(not sent and result == wcrash.E_HTTP and status == 500, "a 500 answer")
check(io.open(archive, "rb") ~= nil, "the archive stays after a 500")
sent, result, status = wcrash.send(closed, archive, { session = "s1" })
check(not sent and result == wcrash.E_NETWORK and status == 0, "no answer")
sent, result, status = wcrash.send(server .. "/ok", archive, { session = "s1" })
check(sent and result == wcrash.OK and status == 200, "a 200 answer")
check(io.open(archive, "rb") == nil, "the archive goes after a 200")
check(select(2, wcrash.pack_pending()) == 1, "nothing pending")
check(wcrash.capture("", nil) == nil, "an empty text is refused")

print(("capi_host.lua: %d check(s) failed"):format(failures))
os.exit(failures == 0 and 0 or 1)
