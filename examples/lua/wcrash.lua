-- LuaJIT binding of WCrashHandler's C interface (wcrash.h), for reporting a script's errors
-- straight from the script layer.
--
--   local wcrash = require("wcrash").load()          -- or .load("/path/to/libWCrashHandler.so")
--   wcrash.set_param("version", "1.4.2")
--   local ok, err = xpcall(main, debug.traceback)
--   if not ok then
--     local archive = wcrash.capture(err, "LUA_ERROR")   -- CrashDump/myscript<s>.zip
--     if archive then wcrash.send(nil, archive) end       -- nil: the library's upload address
--   end
local ffi = require("ffi")

ffi.cdef[[
typedef struct wcrash_field { const char* key; const char* value; } wcrash_field;
const char* wcrash_version(void);
int wcrash_set_param(const char* key, const char* value);
int wcrash_get_param(const char* key, char* buffer, size_t size);
int wcrash_set_upload_url(const char* url);
int wcrash_get_upload_url(char* buffer, size_t size);
int wcrash_device_info(char* buffer, size_t size);
int wcrash_capture_script_error(const char* text, size_t size, const char* error_type,
                                char* archive, size_t archive_size);
int wcrash_pack_pending(char* archive, size_t archive_size);
int wcrash_send(const char* url, const char* archive_path, const wcrash_field* fields,
                size_t field_count, int* http_status);
int wcrash_send_pending(const char* url, const wcrash_field* fields, size_t field_count,
                        int* http_status);
int wcrash_md5_file(const char* path, char hex[33]);
int wcrash_zip(const char* archive_path, const char* const* files, size_t file_count);
int wcrash_send_all(const char* url, const wcrash_field* fields, size_t field_count,
                    unsigned budget_ms, int* sent, int* left);
int wcrash_set_limit_bytes(unsigned long long limit_bytes);
int wcrash_set_consent(int consent);
int wcrash_get_consent(void);
int wcrash_set_hash_ids(int on);
int wcrash_set_require_receipt(int on);
int wcrash_guard_install(void);
void wcrash_guard_uninstall(void);
int wcrash_write_report(const char* reason, void* exception_pointers);
int wcrash_add_breadcrumb(const char* category, const char* message);
int wcrash_attach_file(const char* utf8_path, unsigned max_bytes);
int wcrash_set_hang_timeout(unsigned ms);
void wcrash_heartbeat(void);
int wcrash_set_signature_limit(unsigned per_day);
int wcrash_guard_install_flags(unsigned flags);
int wcrash_set_trace(int on);
int wcrash_set_proxy(const char* url);
int wcrash_set_report_dir(const char* utf8_path);
int wcrash_session_start(void);
int wcrash_session_end(void);
]]

local M = {
  OK = 0, E_ARGUMENT = -1, E_IO = -2, E_NETWORK = -3, E_MEMORY = -4, E_HTTP = -5, E_STATE = -6, GUARD_WATCHER_THREAD = 2,
  LATER = 1, NO_CONSENT = 2, CONSENT_NO = 0, CONSENT_YES = 1, CONSENT_UNASKED = 2,
  PATH_MAX = 4096,  -- WCRASH_PATH_MAX: a buffer that always holds an archive's path
}

-- Reads a text through the snprintf contract: the length first, then the text.
local function text_out(call, ...)
  local length = call(nil, 0, ...)
  if length < 0 then return nil, length end
  local buffer = ffi.new("char[?]", length + 1)
  length = call(buffer, length + 1, ...)
  if length < 0 then return nil, length end
  return ffi.string(buffer, length)
end

-- A Lua table of string keys and values as wcrash_field entries; the strings stay referenced
-- by the table itself for as long as the array is used.
local function field_array(fields)
  local keys = {}
  for key in pairs(fields or {}) do keys[#keys + 1] = key end
  table.sort(keys)
  if #keys == 0 then return nil, 0 end
  local array = ffi.new("wcrash_field[?]", #keys)
  for i, key in ipairs(keys) do
    array[i - 1].key = key
    array[i - 1].value = tostring(fields[key])
  end
  return array, #keys
end

function M.load(path)
  local lib = ffi.load(path or "WCrashHandler")
  local api = setmetatable({ lib = lib }, { __index = M })

  function api.version() return ffi.string(lib.wcrash_version()) end
  function api.set_param(key, value) return lib.wcrash_set_param(key, value) end
  function api.get_param(key)
    return text_out(function(buffer, size) return lib.wcrash_get_param(key, buffer, size) end)
  end
  function api.set_upload_url(url) return lib.wcrash_set_upload_url(url) end
  function api.get_upload_url() return text_out(lib.wcrash_get_upload_url) end
  function api.device_info() return text_out(lib.wcrash_device_info) end

  -- The archive's path, or nil and the error code.
  function api.capture(text, error_type)
    local archive = ffi.new("char[?]", M.PATH_MAX)
    local result = lib.wcrash_capture_script_error(text, #text, error_type, archive, M.PATH_MAX)
    if result < 0 then return nil, result end
    return ffi.string(archive)
  end

  -- The archive's path; nil and 1 when nothing was pending, nil and a code on failure.
  function api.pack_pending()
    local archive = ffi.new("char[?]", M.PATH_MAX)
    local result = lib.wcrash_pack_pending(archive, M.PATH_MAX)
    if result ~= 0 then return nil, result end
    return ffi.string(archive)
  end

  -- true and the HTTP status, or false, the error code and the status (0: no answer).
  function api.send(url, archive, fields)
    local array, count = field_array(fields)
    local status = ffi.new("int[1]")
    local result = lib.wcrash_send(url, archive, array, count, status)
    return result == 0, result, status[0]
  end

  function api.send_pending(url, fields)
    local array, count = field_array(fields)
    local status = ffi.new("int[1]")
    local result = lib.wcrash_send_pending(url, array, count, status)
    return result == 0, result, status[0]
  end

  function api.md5_file(path)
    local hex = ffi.new("char[33]")
    local result = lib.wcrash_md5_file(path, hex)
    if result ~= 0 then return nil, result end
    return ffi.string(hex)
  end

  function api.zip(archive, files)
    local names = ffi.new("const char*[?]", #files)
    for i, name in ipairs(files) do names[i - 1] = name end
    return lib.wcrash_zip(archive, names, #files)
  end

  -- Every unsent report, within budget_ms (0: each request's own limit only).
  function api.send_all(url, fields, budget_ms)
    local array, count = field_array(fields)
    local sent, left = ffi.new("int[1]"), ffi.new("int[1]")
    local result = lib.wcrash_send_all(url, array, count, budget_ms or 0, sent, left)
    return result, sent[0], left[0]
  end

  function api.set_limit_bytes(bytes) return lib.wcrash_set_limit_bytes(bytes) end
  function api.set_consent(yes) return lib.wcrash_set_consent(yes and 1 or 0) end
  function api.get_consent() return lib.wcrash_get_consent() end
  function api.set_hash_ids(on) return lib.wcrash_set_hash_ids(on and 1 or 0) end
  function api.set_require_receipt(on) return lib.wcrash_set_require_receipt(on and 1 or 0) end
  function api.guard_install() return lib.wcrash_guard_install() end
  -- flags: 1 lets a runtime's own signal handlers (Mono, .NET) see a fault first (Linux).
  function api.guard_install_flags(flags) return lib.wcrash_guard_install_flags(flags) end
  function api.guard_uninstall() lib.wcrash_guard_uninstall() end
  -- A report without a crash (an assert, a fatal error the script sees); the game goes on.
  function api.write_report(reason) return lib.wcrash_write_report(reason, nil) end
  -- What led to a report: kept for the next crash or report (the last 100).
  function api.add_breadcrumb(category, message) return lib.wcrash_add_breadcrumb(category, message) end
  -- A file (a log) whose last max_bytes every later report carries.
  function api.attach_file(path, max_bytes) return lib.wcrash_attach_file(path, max_bytes) end
  -- Hangs: a timeout in ms (0: off) and a heartbeat once a frame.
  function api.set_hang_timeout(ms) return lib.wcrash_set_hang_timeout(ms) end
  function api.heartbeat() lib.wcrash_heartbeat() end
  -- Release health without the guard: the session's start and its clean end.
  function api.session_start() return lib.wcrash_session_start() end
  function api.session_end() return lib.wcrash_session_end() end
  -- Crash loops: reports of one signature a day that may leave (0: no limit).
  function api.set_signature_limit(per_day) return lib.wcrash_set_signature_limit(per_day) end
  function api.set_trace(on) return lib.wcrash_set_trace(on and 1 or 0) end
  -- A proxy URL, "" for none, nil for the default (the system's settings).
  function api.set_proxy(url) return lib.wcrash_set_proxy(url) end
  -- The report folder, UTF-8; nil or "" for the default. Call it first.
  function api.set_report_dir(path) return lib.wcrash_set_report_dir(path) end

  return api
end

return M
