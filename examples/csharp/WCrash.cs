// P/Invoke declarations of WCrashHandler's C interface (wcrash.h) for C#.
// The DLL is 32-bit: build the C# program for x86. Strings are narrow (ANSI) text, as the
// library takes them; text out comes back through a StringBuilder of the given capacity.
//
//   WCrash.wcrash_set_param("version", "1.4.2");
//   var archive = new StringBuilder(64);
//   if (WCrash.wcrash_capture_script_error(text, (UIntPtr)text.Length, "CS_ERROR", archive,
//                                          (UIntPtr)archive.Capacity) > 0)
//       WCrash.wcrash_send(null, archive.ToString(), null, UIntPtr.Zero, out int status);
using System;
using System.Runtime.InteropServices;
using System.Text;

public static class WCrash
{
    const string Dll = "WCrashHandler.dll";

    public const int OK = 0;
    public const int E_ARGUMENT = -1;
    public const int E_IO = -2;
    public const int E_NETWORK = -3;
    public const int E_MEMORY = -4;
    public const int E_HTTP = -5;
    public const int E_STATE = -6;
    public const int GUARD_WATCHER_THREAD = 2;
    // WCRASH_PATH_MAX: a StringBuilder of this capacity always holds an archive's path.
    public const int PATH_MAX = 4096;

    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct Field
    {
        public string key;
        public string value;
    }

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, EntryPoint = "wcrash_version")]
    static extern IntPtr wcrash_version_ptr();
    public static string wcrash_version() => Marshal.PtrToStringAnsi(wcrash_version_ptr());

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_set_param(string key, string value);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_get_param(string key, StringBuilder buffer, UIntPtr size);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_set_upload_url(string url);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_get_upload_url(StringBuilder buffer, UIntPtr size);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_device_info(StringBuilder buffer, UIntPtr size);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_capture_script_error(string text, UIntPtr size, string errorType,
                                                         StringBuilder archive, UIntPtr archiveSize);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_pack_pending(StringBuilder archive, UIntPtr archiveSize);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_send(string url, string archivePath, Field[] fields, UIntPtr fieldCount,
                                         out int httpStatus);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_send_pending(string url, Field[] fields, UIntPtr fieldCount, out int httpStatus);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_md5_file(string path, StringBuilder hex);  // capacity 33

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_zip(string archivePath, string[] files, UIntPtr fileCount);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_send_all(string url, Field[] fields, UIntPtr fieldCount, uint budgetMs,
                                             out int sent, out int left);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_set_limit_bytes(ulong limitBytes);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_set_consent(int consent);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_get_consent();

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_set_hash_ids(int on);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_set_require_receipt(int on);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_guard_install();

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern void wcrash_guard_uninstall();

    // reason: UTF-8 bytes with a terminating zero, or null; exceptionPointers: an
    // EXCEPTION_POINTERS* the caller holds, or IntPtr.Zero. WriteReport makes the bytes.
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_write_report(byte[] reason, IntPtr exceptionPointers);
    public static int WriteReport(string reason) =>
        wcrash_write_report(reason == null ? null : Encoding.UTF8.GetBytes(reason + "\0"), IntPtr.Zero);

    // category (may be null) and message: UTF-8 bytes with a terminating zero. AddBreadcrumb makes them.
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_add_breadcrumb(byte[] category, byte[] message);
    public static int AddBreadcrumb(string category, string message) =>
        wcrash_add_breadcrumb(category == null ? null : Encoding.UTF8.GetBytes(category + "\0"),
                              message == null ? null : Encoding.UTF8.GetBytes(message + "\0"));

    // path: UTF-8 bytes with a terminating zero. AttachFile makes them.
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_attach_file(byte[] path, uint maxBytes);
    public static int AttachFile(string path, uint maxBytes) =>
        wcrash_attach_file(path == null ? null : Encoding.UTF8.GetBytes(path + "\0"), maxBytes);
    // Hangs: a timeout in ms (0: off), and a heartbeat once a frame.
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_set_hang_timeout(uint ms);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern void wcrash_heartbeat();
    // Release health without the guard: the session's start and its clean end.
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_session_start();
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_session_end();
    // Crash loops: reports of one signature a day that may leave (0: no limit).
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_set_signature_limit(uint perDay);
    // Install with flags: 1 lets a runtime's own signal handlers (Mono, .NET) see a fault first (Linux).
    public const uint GuardPreviousFirst = 1;
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_guard_install_flags(uint flags);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_set_trace(int on);

    // A proxy URL, "" for none, null for the default (the user's proxy settings).
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int wcrash_set_proxy(string url);
    // The report folder, passed as UTF-8 whatever the code page; null for the default. Call it first.
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcrash_set_report_dir([MarshalAs(UnmanagedType.LPUTF8Str)] string utf8Path);
}
