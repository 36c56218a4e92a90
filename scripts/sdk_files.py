#!/usr/bin/env python3
"""The SDK archives' two file-level steps, kept out of the shell script:

  sdk_files.py notices OUT KIND       THIRD-PARTY-NOTICES for KIND (win32 or linux), from the
                                      Debian copyright files of the libraries bundled there
  sdk_files.py pack STAGE ARCHIVE     STAGE's folder packed into ARCHIVE (.zip or .tar.gz)

Archives are the same bytes on every run from the same files: entries in name order, every time
stamp the commit's (SOURCE_DATE_EPOCH), no owner names, gzip without a name or time."""
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile

DOC = "/usr/share/doc"

# (component, where it is bundled, Debian package whose copyright file covers it, only the
# paragraphs naming this licence (None: the whole file)).
MINGW_RUNTIME = [
    ("GCC runtime libraries (libgcc, libstdc++), GPL-3 with the GCC Runtime Library Exception",
     "linked into WCrashHandler.dll, wcrash_watcher.exe and wcrash.exe", "gcc-mingw-w64-base", None),
    ("mingw-w64 runtime (CRT, winpthreads)",
     "linked into WCrashHandler.dll, wcrash_watcher.exe and wcrash.exe", "mingw-w64-common", None),
]
COMPONENTS = {
    "win32": [
        ("libcurl (built from Debian's curl source, Schannel TLS)", "linked into WCrashHandler.dll and wcrash.exe",
         "libcurl4", None),
        ("zlib", "linked into WCrashHandler.dll and wcrash.exe", "libz-mingw-w64", None),
        ("minizip (zlib's contrib/minizip)", "linked into WCrashHandler.dll and wcrash.exe", "libminizip1", None),
    ] + MINGW_RUNTIME + [
        ("CLI11", "compiled into wcrash.exe", "libcli11-dev", None),
    ],
    "linux": [
        ("CLI11", "compiled into bin/wcrash", "libcli11-dev", None),
        ("Boost (Asio, Beast; header-only parts)", "compiled into bin/wcrash (its collect command)",
         "libboost1.74-dev", "BSL-1.0"),
        ("nlohmann/json", "compiled into bin/wcrash", "nlohmann-json3-dev", None),
    ],
}
SYSTEM_LIBRARIES = {
    "win32": "",
    "linux": ("Not bundled: libWCrashHandler.so and bin/wcrash load libcurl, OpenSSL's libcrypto, zlib, minizip\n"
              "and libpci (bin/wcrash also libpq, SQLite and libssl) from the system at run time, under their\n"
              "own licences.\n"),
}


def licence_paragraphs(text, licence):
    """The stand-alone 'License: NAME' paragraphs that carry the licence's text."""
    return "\n\n".join(p for p in text.split("\n\n")
                       if p.startswith("License: " + licence) and "\n" in p.strip())


def notices(out, kind):
    parts = ["Third-party notices for the WCrashHandler SDK (%s)\n\n" % kind,
             "WCrashHandler itself is under the MIT licence (LICENSE). These libraries are part of the\n"
             "files shipped here; each notice below is the Debian copyright file of the package whose\n"
             "source they were built from.\n\n"]
    for name, where, package, licence in COMPONENTS[kind]:
        parts.append("  - %s: %s\n" % (name, where))
    parts.append("\n" + SYSTEM_LIBRARIES[kind])
    for name, where, package, licence in COMPONENTS[kind]:
        path = os.path.join(DOC, package, "copyright")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if licence:
            text = licence_paragraphs(text, licence)
            if not text:
                sys.exit("sdk_files: %s has no %s paragraph" % (path, licence))
        parts.append("\n" + "=" * 78 + "\n%s\n(%s)\n" % (name, path) + "=" * 78 + "\n\n" + text.rstrip() + "\n")
    with open(out, "w", encoding="utf-8") as f:
        f.write("".join(parts))


def entries(stage):
    """(path in the archive, path on disk) of STAGE's top folder, in name order."""
    top = os.path.basename(os.path.normpath(stage))
    found = [(top, stage)]
    for root, dirs, files in os.walk(stage):
        dirs.sort()
        for name in sorted(dirs + files):
            disk = os.path.join(root, name)
            found.append((top + "/" + os.path.relpath(disk, stage), disk))
    return sorted(found)


def pack(stage, archive, epoch):
    if archive.endswith(".zip"):
        # Zip time stamps are local DOS times of two-second resolution; the epoch's UTC fields.
        stamp = time.gmtime(max(epoch, 315532800))[:6]
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
            for name, disk in entries(stage):
                if os.path.islink(disk):
                    sys.exit("sdk_files: a symbolic link has no place in a zip: " + disk)
                is_dir = os.path.isdir(disk)
                info = zipfile.ZipInfo(name + ("/" if is_dir else ""), stamp)
                mode = 0o755 if is_dir or os.access(disk, os.X_OK) else 0o644
                info.external_attr = ((stat.S_IFDIR if is_dir else stat.S_IFREG) | mode) << 16
                info.create_system = 3
                if is_dir:
                    info.external_attr |= 0x10
                    z.writestr(info, b"")
                else:
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with open(disk, "rb") as f:
                        z.writestr(info, f.read(), compresslevel=9)
        return
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, disk in entries(stage):
            info = tar.gettarinfo(disk, arcname=name)
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mode = 0o755 if info.isdir() or (info.isfile() and info.mode & 0o111) else 0o644
            if info.issym():
                info.mode = 0o777
            if info.isfile():
                with open(disk, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)
    with open(archive, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
            gz.write(buffer.getvalue())


def main(argv):
    if len(argv) == 4 and argv[1] == "notices":
        notices(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "pack":
        pack(argv[2], argv[3], int(os.environ.get("SOURCE_DATE_EPOCH", "0")))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
