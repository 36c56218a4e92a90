#!/usr/bin/env python3
"""Describes a zip archive the way an unrelated reader sees it.

usage: describe_zip.py ARCHIVE [SOURCE ...]

One line per entry, in archive order; SOURCE i is the file entry i was made from ("-" for
none), used to compare content and the stored time (local time, to two seconds).
"""
import datetime
import os
import sys
import zipfile


def describe(info, data, source):
    fields = [
        info.filename,
        "method=%d" % info.compress_type,
        "flags=%d" % info.flag_bits,
        "needed=%d" % info.extract_version,
        "made=%d" % info.create_version,
        "system=%d" % info.create_system,
        "attr=%d" % info.external_attr,
        "extra=%d" % len(info.extra),
        "comment=%d" % len(info.comment),
        "size=%d" % len(data),
    ]
    if info.date_time == (1980, 1, 0, 0, 0, 0):
        fields.append("time=zero")
    elif info.date_time == (1980, 1, 1, 0, 0, 0):
        fields.append("time=earliest")
    elif source != "-":
        stored = datetime.datetime(*info.date_time)
        actual = datetime.datetime.fromtimestamp(os.stat(source).st_mtime)
        fields.append("time=%s" % ("ok" if abs((actual - stored).total_seconds()) <= 2 else
                                   "off(%s vs %s)" % (stored, actual)))
    if source != "-":
        with open(source, "rb") as f:
            fields.append("content=%s" % ("same" if f.read() == data else "differs"))
    return " ".join(fields)


def main():
    archive, sources = sys.argv[1], sys.argv[2:]
    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
        entries = z.infolist()
        print("entries=%d comment=%d crc=%s" % (len(entries), len(z.comment), "ok" if bad is None else bad))
        for i, info in enumerate(entries):
            print(describe(info, z.read(info), sources[i] if i < len(sources) else "-"))


if __name__ == "__main__":
    main()
