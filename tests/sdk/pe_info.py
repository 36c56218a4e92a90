#!/usr/bin/env python3
"""Reads a PE file's version resource and CodeView identity with nothing but the file format,
independently of the toolchain that wrote them.

  pe_info.py FILE...     one line per file: name, FileVersion, ProductName, fixed file version,
                         CodeView GUID+age ("none" without one)"""
import struct
import sys


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        count, = struct.unpack_from("<H", data, pe + 6)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        optional = pe + 24
        magic, = struct.unpack_from("<H", data, optional)
        directories = optional + (112 if magic == 0x20B else 96)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(count):
            at = optional + optional_size + 40 * i
            vsize, vaddr, rsize, rptr = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((vaddr, max(vsize, rsize), rptr))

    def offset(self, rva):
        for vaddr, size, rptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rptr + rva - vaddr
        raise ValueError("address outside every section: %#x" % rva)

    def resource(self, kind):
        """The first resource of type `kind` (its bytes), or None."""
        rva, size = self.directories[2]
        if not size:
            return None
        base = self.offset(rva)

        def entries(table):
            named, ids = struct.unpack_from("<HH", self.data, table + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, table + 16 + 8 * i)
                yield name, target

        for name, target in entries(base):
            if name != kind or not target & 0x80000000:
                continue
            level = base + (target & 0x7FFFFFFF)
            while True:
                _, target = next(entries(level))
                if not target & 0x80000000:
                    break
                level = base + (target & 0x7FFFFFFF)
            data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
            start = self.offset(data_rva)
            return self.data[start:start + data_size]
        return None

    def codeview(self):
        rva, size = self.directories[6]
        if not size:
            return "none"
        at = self.offset(rva)
        for entry in range(at, at + size, 28):
            kind, length, _, pointer = struct.unpack_from("<IIII", self.data, entry + 12)
            if kind == 2 and self.data[pointer:pointer + 4] == b"RSDS":
                guid = self.data[pointer + 4:pointer + 20]
                age, = struct.unpack_from("<I", self.data, pointer + 20)
                a, b, c = struct.unpack_from("<IHH", guid)
                return "%08X%04X%04X%s%X" % (a, b, c, guid[8:].hex().upper(), age)
        return "none"


def version_info(block):
    """(fixed file version text, {string name: value}) of a VS_VERSIONINFO block."""
    strings = {}
    fixed = None

    def node(at, end, depth):
        nonlocal fixed
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        stop = min(at + length, end)
        key_end = at + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[at + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        if depth == 0:
            signature, _, ms, ls = struct.unpack_from("<IIII", block, value)
            if signature != 0xFEEF04BD:
                raise ValueError("no VS_FIXEDFILEINFO")
            fixed = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        elif kind == 1 and value_length and depth == 3:
            text = block[value:value + 2 * value_length].decode("utf-16-le").rstrip("\0")
            strings[key] = text
        child = (value + (value_length * (2 if kind == 1 else 1)) + 3) & ~3
        while child < stop:
            child_length, = struct.unpack_from("<H", block, child)
            if not child_length:
                break
            node(child, stop, depth + 1)
            child = (child + child_length + 3) & ~3

    node(0, len(block), 0)
    return fixed, strings


def main(paths):
    for path in paths:
        with open(path, "rb") as f:
            pe = Pe(f.read())
        block = pe.resource(16)
        if block is None:
            print("%s: no version resource, codeview %s" % (path, pe.codeview()))
            continue
        fixed, strings = version_info(block)
        print("%s: FileVersion=%s ProductName=%s OriginalFilename=%s fixed=%s codeview=%s" % (
            path, strings.get("FileVersion"), strings.get("ProductName"), strings.get("OriginalFilename"),
            fixed, pe.codeview()))


if __name__ == "__main__":
    main(sys.argv[1:])
