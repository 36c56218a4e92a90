"""The C interface through Python's ctypes, against the loopback server of upload_server.py.

  capi_ctypes_test.py LIBRARY VERSION     (each case works in ./ctypes/<its name>)
"""
import ctypes
import io
import os
import shutil
import sys
import threading
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upload_server  # noqa: E402

OK, E_ARGUMENT, E_IO, E_NETWORK, E_MEMORY, E_HTTP = 0, -1, -2, -3, -4, -5
LIBRARY, VERSION = sys.argv[1], sys.argv[2]


class Field(ctypes.Structure):
    _fields_ = [("key", ctypes.c_char_p), ("value", ctypes.c_char_p)]


def load(path):
    lib = ctypes.CDLL(path)
    size_t, char_p, int_p = ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)
    signatures = {
        "wcrash_version": ([], char_p),
        "wcrash_set_param": ([char_p, char_p], ctypes.c_int),
        "wcrash_get_param": ([char_p, char_p, size_t], ctypes.c_int),
        "wcrash_set_upload_url": ([char_p], ctypes.c_int),
        "wcrash_get_upload_url": ([char_p, size_t], ctypes.c_int),
        "wcrash_device_info": ([char_p, size_t], ctypes.c_int),
        "wcrash_capture_script_error": ([char_p, size_t, char_p, char_p, size_t], ctypes.c_int),
        "wcrash_pack_pending": ([char_p, size_t], ctypes.c_int),
        "wcrash_send": ([char_p, char_p, ctypes.POINTER(Field), size_t, int_p], ctypes.c_int),
        "wcrash_send_pending": ([char_p, ctypes.POINTER(Field), size_t, int_p], ctypes.c_int),
        "wcrash_md5_file": ([char_p, char_p], ctypes.c_int),
        "wcrash_zip": ([char_p, ctypes.POINTER(char_p), size_t], ctypes.c_int),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes, function.restype = arguments, result
    return lib


lib = load(LIBRARY)


def fields(**entries):
    array = (Field * max(len(entries), 1))()
    for i, (key, value) in enumerate(sorted(entries.items())):
        array[i] = Field(key.encode(), None if value is None else value.encode())
    return array, len(entries)


def text_out(function, *arguments):
    """The whole text through the call's snprintf contract: ask for the length, then read."""
    length = function(*arguments, None, 0)
    assert length >= 0, length
    buffer = ctypes.create_string_buffer(length + 1)
    assert function(*arguments, buffer, length + 1) == length
    return buffer.value.decode("latin-1")


def capture(text=b"error text", error_type=None):
    archive = ctypes.create_string_buffer(64)
    result = lib.wcrash_capture_script_error(text, len(text), error_type, archive, 64)
    assert result > 0, result
    return archive.value


class Scratch(unittest.TestCase):
    def setUp(self):
        self._previous = os.getcwd()
        folder = os.path.join(self._previous, "ctypes", self._testMethodName)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        os.chdir(folder)

    def tearDown(self):
        os.chdir(self._previous)


class TextOut(Scratch):
    def test_version_comes_from_the_build(self):
        self.assertEqual(lib.wcrash_version().decode(), VERSION)

    def test_every_text_call_follows_snprintf(self):
        lib.wcrash_set_param(b"app", b"demo")
        lib.wcrash_set_upload_url(b"http://127.0.0.1:9/upload")
        calls = [(lib.wcrash_get_param, (b"app",), "demo"),
                 (lib.wcrash_get_param, (b"never set",), "unkown"),
                 (lib.wcrash_get_upload_url, (), "http://127.0.0.1:9/upload"),
                 (lib.wcrash_device_info, (), None)]
        for function, arguments, expected in calls:
            with self.subTest(function=function.__name__, arguments=arguments):
                whole = text_out(function, *arguments)
                if expected is not None:
                    self.assertEqual(whole, expected)
                short = ctypes.create_string_buffer(b"#" * (len(whole) - 1), len(whole))  # one byte short
                self.assertEqual(function(*arguments, short, len(whole)), len(whole))
                self.assertEqual(short.value.decode("latin-1"), whole[:-1])
                one = ctypes.create_string_buffer(b"#", 1)
                self.assertEqual(function(*arguments, one, 1), len(whole))
                self.assertEqual(one.raw, b"\0")
                self.assertEqual(function(*arguments, None, 5), E_ARGUMENT)

    def test_device_info_is_the_ten_entries_in_key_order(self):
        lines = text_out(lib.wcrash_device_info).split("\n")
        self.assertEqual(lines[-1], "")
        keys = [line.split("=", 1)[0] for line in lines[:-1]]
        self.assertEqual(keys, ["cpu_freq", "cpu_model", "cpu_vendor", "gpu_model", "gpu_vendor", "hd_serail",
                                "mac_address", "os_version", "process_number", "total_mem"])

    def test_null_arguments_are_refused(self):
        buffer = ctypes.create_string_buffer(8)
        hex_digits = ctypes.create_string_buffer(33)
        for call in [lambda: lib.wcrash_set_param(None, b"v"), lambda: lib.wcrash_set_param(b"k", None),
                     lambda: lib.wcrash_get_param(None, buffer, 8), lambda: lib.wcrash_set_upload_url(None),
                     lambda: lib.wcrash_capture_script_error(None, 3, None, buffer, 8),
                     lambda: lib.wcrash_capture_script_error(b"abc", 0, None, buffer, 8),
                     lambda: lib.wcrash_capture_script_error(b"abc", 3, None, None, 8),
                     lambda: lib.wcrash_pack_pending(None, 8),
                     lambda: lib.wcrash_send(b"http://127.0.0.1:9/", None, None, 0, None),
                     lambda: lib.wcrash_send(b"http://127.0.0.1:9/", b"a.zip", None, 2, None),
                     lambda: lib.wcrash_send_pending(None, None, 1, None),
                     lambda: lib.wcrash_md5_file(None, hex_digits), lambda: lib.wcrash_md5_file(b"x", None),
                     lambda: lib.wcrash_zip(None, None, 0), lambda: lib.wcrash_zip(b"a.zip", None, 1)]:
            self.assertEqual(call(), E_ARGUMENT)
        self.assertFalse(os.path.exists("CrashDump"))


class Files(Scratch):
    def test_md5_and_zip_read_back_independently(self):
        with open("a.txt", "wb") as f:
            f.write(b"abc")
        with open("b.bin", "wb") as f:
            f.write(bytes(range(256)) * 40)
        digest = ctypes.create_string_buffer(33)
        self.assertEqual(lib.wcrash_md5_file(b"a.txt", digest), OK)
        self.assertEqual(digest.value, b"900150983cd24fb0d6963f7d28e17f72")
        self.assertEqual(lib.wcrash_md5_file(b"nothing.txt", digest), E_IO)
        names = (ctypes.c_char_p * 2)(b"a.txt", b"b.bin")
        self.assertEqual(lib.wcrash_zip(b"out.zip", names, 2), OK)
        with zipfile.ZipFile("out.zip") as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.namelist(), ["a.txt", "b.bin"])
            self.assertEqual(archive.read("b.bin"), bytes(range(256)) * 40)
        self.assertEqual(lib.wcrash_zip(b"out.zip", names, 0), E_ARGUMENT)
        self.assertTrue(zipfile.is_zipfile("out.zip"))  # an empty list leaves the archive alone


class Uploads(Scratch):
    def test_outcomes_decide_whether_the_archive_stays(self):
        lib.wcrash_set_param(b"version", b"2.0")
        given, count = fields(version="2.1", player="p7")
        with upload_server.UploadServer() as server:
            cases = [(server.url + "/fail", E_HTTP, 500, True),
                     (upload_server.closed_port_url(), E_NETWORK, 0, True),
                     (server.url + "/ok", OK, 200, False)]
            archive = capture(b"stack traceback", b"LUA_ERROR")
            for url, result, status, kept in cases:
                with self.subTest(url=url):
                    answer = ctypes.c_int(-7)
                    self.assertEqual(lib.wcrash_send(url.encode(), archive, given, count, ctypes.byref(answer)),
                                     result)
                    self.assertEqual(answer.value, status)
                    self.assertEqual(os.path.exists(archive), kept)
            sent = [r for r in server.requests if r.path == "/ok"][0]
        self.assertEqual(sent.filename, os.path.basename(archive.decode()))
        self.assertEqual(sent.fields["error_type"], "LUA_ERROR")   # from the slot's parameter file
        self.assertEqual(sent.fields["version"], "2.1")            # the given field wins
        self.assertEqual(sent.fields["player"], "p7")
        with zipfile.ZipFile(io.BytesIO(sent.content)) as received:
            self.assertEqual(received.read(received.namelist()[1]), b"stack traceback")

    def test_pending_report_goes_once(self):
        os.makedirs("CrashDump")
        for name, text in [("mymaindump3.log", "build=1\nerror_type=CRASH\n"), ("mymaindump0.other", "stack"),
                           ("mymainupload.idx", "fileidx=3\nstack=CrashDump/mymaindump0.other\n")]:
            with open(os.path.join("CrashDump", name), "w") as f:
                f.write(text)
        given, count = fields(build="2")
        status = ctypes.c_int()
        with upload_server.UploadServer() as server:
            url = (server.url + "/fail").encode()
            self.assertEqual(lib.wcrash_send_pending(url, given, count, ctypes.byref(status)), E_HTTP)
            self.assertTrue(os.path.exists("CrashDump/mymainupload.idx"))
            self.assertTrue(os.path.exists("CrashDump/mymaindump3.zip"))
            url = (server.url + "/ok").encode()
            self.assertEqual(lib.wcrash_send_pending(url, given, count, ctypes.byref(status)), OK)
            self.assertEqual(status.value, 200)
            self.assertFalse(os.path.exists("CrashDump/mymainupload.idx"))
            self.assertFalse(os.path.exists("CrashDump/mymaindump3.zip"))
            self.assertEqual(lib.wcrash_send_pending(url, None, 0, None), 1)
            self.assertEqual([(r.path, r.fields) for r in server.requests],
                             [("/fail", {"build": "2", "error_type": "CRASH"}),
                              ("/ok", {"build": "2", "error_type": "CRASH"})])

    def test_capture_does_not_wait_for_a_send_in_progress(self):
        archive = capture(b"first")
        done = threading.Event()
        outcome = {}

        def send():
            outcome["result"] = lib.wcrash_send((server.url + "/slow").encode(), archive, None, 0, None)
            done.set()

        with upload_server.UploadServer() as server:
            sender = threading.Thread(target=send)
            sender.start()
            self.assertTrue(server.received.wait(10), "the send never reached the server")
            second = capture(b"second")
            set_result = lib.wcrash_set_param(b"during", b"send")
            # The capture came back while the server still held its answer.
            returned_first = not server.answered.is_set() and not done.is_set()
            server.release()
            sender.join(10)
        self.assertTrue(returned_first, "the capture waited for the send's answer")
        self.assertNotEqual(second, archive)
        self.assertEqual(set_result, OK)
        self.assertEqual(outcome.get("result"), OK)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
