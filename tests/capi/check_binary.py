"""Checks a built binary of the C interface's tests.

  check_binary.py exports LIBRARY TABLE DEF_FILE elf|pe TOOL
      the library's export table (nm -D --defined-only for ELF, objdump -p for a DLL) holds
      exactly the symbols TABLE lists for that format, and the .def file lists exactly its
      C functions
  check_binary.py imports PROGRAM elf|pe TOOL
      the program needs no C++ runtime nor libgcc (readelf -d for ELF, objdump -p for PE)
"""
import re
import subprocess
import sys

# Demangled standard types, spelled as the headers spell them.
SPELLINGS = [
    ("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string"),
    ("std::map<std::string, std::string, std::less<std::string >, "
     "std::allocator<std::pair<std::string const, std::string > > >", "StringMap"),
    ("std::vector<std::string, std::allocator<std::string > >", "StringList"),
    ("std::function<void ()>", "CrashCallback"),
    ("[abi:cxx11]", ""),
]


def run(command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout


def readable(names):
    text = subprocess.run(["c++filt"], input="\n".join(names), check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout
    out = set()
    for line in text.splitlines():
        for long_form, short_form in SPELLINGS:
            line = line.replace(long_form, short_form)
        out.add(line.strip())
    return out


def elf_exports(library, nm):
    names = []
    for line in run([nm, "-D", "--defined-only", library]).splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.append(parts[2])
    return names


def pe_exports(library, objdump):
    names, inside = [], False
    for line in run([objdump, "-p", library]).splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            inside = True
            continue
        if inside:
            match = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not match:
                break
            names.append(match.group(1))
    return names


def table(path, kind):
    wanted = set()
    for line in open(path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        where, symbol = line.split(None, 1)
        if where == "any" or where == kind:
            wanted.add(symbol)
    return wanted


def def_exports(path):
    names, inside = set(), False
    for line in open(path):
        line = line.split(";")[0].strip()
        if line.upper() == "EXPORTS":
            inside = True
        elif inside and line:
            names.add(line.split()[0])
    return names


def check_exports(library, table_path, def_path, kind, tool):
    found = readable(elf_exports(library, tool) if kind == "elf" else pe_exports(library, tool))
    wanted = table(table_path, kind)
    failed = False
    for name in sorted(found - wanted):
        print("exported but not in the table: " + name)
        failed = True
    for name in sorted(wanted - found):
        print("in the table but not exported: " + name)
        failed = True
    c_functions = {name for name in wanted if re.match(r"^wcrash_\w+$", name)}
    listed = def_exports(def_path)
    if listed != c_functions:
        print("the .def file lists %s, the table %s" % (sorted(listed), sorted(c_functions)))
        failed = True
    if failed:
        sys.exit(1)
    print("%d exports, as the table lists:" % len(found))
    for name in sorted(found):
        print("  " + name)


def check_imports(program, kind, tool):
    if kind == "elf":
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run([tool, "-d", program]))
    else:
        needed = re.findall(r"DLL Name: (\S+)", run([tool, "-p", program]))
    print("%s needs: %s" % (program, ", ".join(needed)))
    runtime = [name for name in needed if re.match(r"(?i)^lib(stdc\+\+|gcc)", name)]
    if runtime:
        sys.exit("the host links a C++ or GCC runtime of its own: " + ", ".join(runtime))


def main():
    if sys.argv[1] == "exports":
        check_exports(*sys.argv[2:7])
    else:
        check_imports(*sys.argv[2:5])


if __name__ == "__main__":
    main()
