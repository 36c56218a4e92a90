// The C# declarations of examples/csharp/WCrash.cs driven under Mono on Linux (Mono maps
// "WCrashHandler.dll" to libWCrashHandler.so); run by run_host.py.
//
//   mono capi_host.exe SERVER_URL CLOSED_URL VERSION
using System;
using System.IO;
using System.Text;

public static class CapiHost
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.Error.WriteLine("capi_host.cs: check failed: " + what);
        ++failures;
    }

    public static int Main(string[] args)
    {
        string server = args[0], closed = args[1], version = args[2];
        Check(WCrash.wcrash_version() == version, "version");
        Check(WCrash.wcrash_set_param("engine", "unity") == WCrash.OK, "set_param");
        var text = new StringBuilder(16);
        Check(WCrash.wcrash_get_param("engine", text, (UIntPtr)text.Capacity) == 5 && text.ToString() == "unity",
              "get_param");
        var device = new StringBuilder(4096);
        Check(WCrash.wcrash_device_info(device, (UIntPtr)device.Capacity) > 0 &&
              device.ToString().Split('\n').Length == 11, "device_info");

        string error = "NullReferenceException: Object reference not set\n  at Game.Update()";
        var archive = new StringBuilder(64);
        Check(WCrash.wcrash_capture_script_error(error, (UIntPtr)error.Length, "CS_ERROR", archive,
                                                 (UIntPtr)archive.Capacity) == 23 &&
              archive.ToString() == "CrashDump/myscript0.zip", "capture");
        var hex = new StringBuilder(33);
        Check(WCrash.wcrash_md5_file(archive.ToString(), hex) == WCrash.OK && hex.Length == 32, "md5");

        var fields = new[] { new WCrash.Field { key = "session", value = "s9" } };
        int status;
        Check(WCrash.wcrash_send(closed, archive.ToString(), fields, (UIntPtr)1, out status) == WCrash.E_NETWORK &&
              status == 0 && File.Exists(archive.ToString()), "no answer");
        Check(WCrash.wcrash_send(server + "/ok", archive.ToString(), fields, (UIntPtr)1, out status) == WCrash.OK &&
              status == 200 && !File.Exists(archive.ToString()), "a 200 answer");
        Check(WCrash.wcrash_send_pending(server + "/ok", null, UIntPtr.Zero, out status) == 1, "nothing pending");

        File.WriteAllText("a.txt", "abc");
        Check(WCrash.wcrash_zip("a.zip", new[] { "a.txt" }, (UIntPtr)1) == WCrash.OK && File.Exists("a.zip"), "zip");
        Console.WriteLine("capi_host.cs: " + failures + " check(s) failed");
        return failures;
    }
}
