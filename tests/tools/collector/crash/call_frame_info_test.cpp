// DWARF call-frame information read from files the compilers make here (gcc for x86-64,
// mingw-w64 for 32-bit Windows), every row checked against binutils' own reading
// (--dwarf=frames-interp), and stacks walked with it: a real x86-64 stack that a program
// saved of itself, and a 32-bit Windows stack laid out as binutils' table says the code
// keeps it, both full of addresses that fool a stack scan.
#include "crash/call_frame_info.h"
#include "crash/crash_analysis.h"
#include "crash/debug_file.h"
#include "minidump_builder.h"

#include "support/run_program.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace wcrash::collector {
namespace {

namespace stdfs = std::filesystem;
using CallFrameInfoTest = wcrash_test::ScratchDirTest;

// Opens in binary mode because the results are ELF and PE images and raw stack bytes, which must
// come back unchanged. A file that can't be opened gives an empty string rather than an error, so
// a missing input shows up later, in the loader's or parser's own check.
std::string readWhole(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Looks only in /usr/bin, the same directory run() takes its programs from, so a positive answer
// means run() will find the tool there. A tool installed elsewhere on PATH counts as absent.
bool haveTool(const std::string& tool) {
    return stdfs::exists("/usr/bin/" + tool);
}

// Takes the command by value because it strips the first word, which becomes the program under
// /usr/bin, and passes on the rest as arguments. The command must hold at least one word. The
// tests name their files by relative paths, so the child has to share their current directory.
wcrash_test::ProgramRun run(std::vector<std::string> command) {
    const std::string tool = "/usr/bin/" + command.front();
    command.erase(command.begin());
    return wcrash_test::runProgram(tool, command);
}

// main -> level_a -> level_b -> level_c -> capture; on x86-64, capture saves its registers,
// the stack above them and the modules' places, each level notes its return address, and
// level_b realigns its stack.
const char* const kChainSource = R"SRC(// A known call chain: main -> level_a -> level_b -> level_c -> capture, each frame with
// locals that hold addresses inside the program (a stack scan takes them for returns).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#define NOINLINE __attribute__((noinline, noclone))
volatile uintptr_t sink;
void* returns[5];
NOINLINE void capture(void);
NOINLINE int level_c(int x) {
    volatile uintptr_t decoy[5];
    for (int i = 0; i < 5; ++i) decoy[i] = (uintptr_t)&level_c + 11 + (uintptr_t)i;
    returns[1] = __builtin_return_address(0);
    capture();
    return (int)decoy[x % 5];
}
#ifdef __x86_64__
// Realigns its stack: its CFA then counts from the frame pointer, which the walk must have
// carried up through level_c.
#define REALIGN __attribute__((force_align_arg_pointer))
#else
#define REALIGN
#endif
NOINLINE REALIGN int level_b(int x) {
    volatile uintptr_t decoy[9];
    for (int i = 0; i < 9; ++i) decoy[i] = (uintptr_t)&level_b + 7 + (uintptr_t)i;
    returns[2] = __builtin_return_address(0);
    return level_c(x + 1) + (int)decoy[x % 9];
}
NOINLINE int level_a(int x) {
    volatile uintptr_t decoy[3];
    for (int i = 0; i < 3; ++i) decoy[i] = (uintptr_t)&level_a + 3 + (uintptr_t)i;
    returns[3] = __builtin_return_address(0);
    return level_b(x * 2) + (int)decoy[x % 3];
}
#ifdef __x86_64__
static uint64_t rip_, rsp_, rbp_;
NOINLINE void capture(void) {
    __asm__ volatile("lea 0(%%rip), %%rax\n\tmov %%rax, %0\n\tmov %%rsp, %1\n\tmov %%rbp, %2"
                     : "=m"(rip_), "=m"(rsp_), "=m"(rbp_) : : "rax");
    returns[0] = __builtin_return_address(0);
    char line[512], exe[256] = "";
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    FILE* out = fopen("capture.txt", "w");
    if (!maps || !out) exit(2);
    uint64_t stackEnd = 0;
    char names[2][256] = {"", ""};
    unsigned long long lo[2] = {~0ull, ~0ull}, hi[2] = {0, 0};
    while (fgets(line, sizeof line, maps)) {
        unsigned long long start, end;
        char path[256] = "";
        if (sscanf(line, "%llx-%llx %*s %*s %*s %*s %255s", &start, &end, path) < 2) continue;
        if (strcmp(path, "[stack]") == 0) stackEnd = end;
        int which = strcmp(path, exe) == 0 ? 0 : strstr(path, "/libc.so") ? 1 : -1;
        if (which < 0) continue;
        strcpy(names[which], path);
        if (start < lo[which]) lo[which] = start;
        if (end > hi[which]) hi[which] = end;
    }
    if (!stackEnd || rsp_ >= stackEnd) exit(3);
    size_t size = (size_t)(stackEnd - rsp_);
    char* copy = malloc(size);
    memcpy(copy, (void*)rsp_, size);
    fprintf(out, "rip %llx\nrsp %llx\nrbp %llx\n", (unsigned long long)rip_, (unsigned long long)rsp_,
            (unsigned long long)rbp_);
    for (int i = 0; i < 5; ++i) fprintf(out, "return%d %llx\n", i, (unsigned long long)(uintptr_t)returns[i]);
    for (int i = 0; i < 2; ++i) fprintf(out, "module %llx %llx %s\n", lo[i], hi[i] - lo[i], names[i]);
    fclose(out);
    FILE* stack = fopen("stack.bin", "wb");
    if (!stack || fwrite(copy, 1, size, stack) != size) exit(4);
    fclose(stack);
    free(copy);
    fclose(maps);
}
#else
NOINLINE void capture(void) { sink = sink + 1; }
#endif
int main(int argc, char** argv) {
    (void)argv;
    returns[4] = __builtin_return_address(0);
    return level_a(argc) == 12345;
}
)SRC";

// The same without a C library, for targets linked with -nostdlib (32-bit Linux by clang
// and lld, a stripped mingw-w64 image).
const char* const kFreestandingSource = R"SRC(
static volatile int sink;
__attribute__((noinline)) static int leaf(int x) { volatile char b[24]; b[0] = (char)x; sink = b[0]; return sink; }
__attribute__((noinline)) static int mid(int x) { volatile char b[40]; b[1] = (char)x; return leaf(b[1]) + 1; }
__attribute__((noinline)) static int top(int x) { int r = 0; for (int i = 0; i < x; ++i) r += mid(i) * leaf(r); return r; }
void _start(void) { sink = top(3); for (;;) {} }
)SRC";

// ---- binutils' table ----------------------------------------------------------------

struct InterpRow {
    // The row holds for addresses in [location, next). The parsers read only `location`; `next`
    // stays 0 until the finish step of each parser copies it from the following row or from the
    // end of the FDE.
    uint64_t location = 0, next = 0;
    std::map<std::string, std::string> columns;  // "CFA", "ra", "rbp", ...
};

struct InterpFde {
    // The code covered is [begin, end). A begin of 0 marks code the linker dropped, which both
    // compareRows and liveFdes leave out.
    uint64_t begin = 0, end = 0;
    std::vector<InterpRow> rows;
};

// Splits at white space and drops words that open with a parenthesis, so that a table row keeps
// one word per column: "00001045 rbp+16 r3 (rbx) c-8" gives four words, not five, and can be
// matched by position with its header line.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    // "r1 (rdx)": a register rule names its register twice.
    for (std::string word; in >> word;)
        if (word.front() != '(') out.push_back(word);
    return out;
}

// Accepts only lower-case digits without a 0x prefix, which is how binutils prints offsets and
// addresses. An ordinary word such as "add" passes too, so callers also check the number of words
// or their neighbours.
bool isHex(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reads the output of `readelf/objdump --dwarf=frames-interp`. An FDE that prints no row
// keeps its CIE's first one.
std::vector<InterpFde> parseFramesInterp(const std::string& text) {
    std::vector<InterpFde> fdes;
    // The first row of each CIE, keyed by the CIE's offset as printed. An FDE line names its CIE
    // by that same text after "cie=", so the two match as strings without being converted.
    std::map<std::string, InterpRow> cieRows;
    std::istringstream in(text);
    std::string line, currentCie;
    std::vector<std::string> header;
    InterpFde* fde = nullptr;
    std::string fdeCie;
    // Closes the FDE being read, if there is one. A row ends where the next one starts and the
    // last ends with the FDE: rows at 0x1000 and 0x1005 in an FDE up to 0x1100 get the ends 0x1005
    // and 0x1100. This can only be done once the FDE's rows are all in, hence the calls before
    // each new entry and at the end of the text.
    auto finish = [&] {
        if (fde && fde->rows.empty() && cieRows.count(fdeCie)) {
            InterpRow row = cieRows[fdeCie];
            // The borrowed row describes the CIE's state at function entry and has no useful
            // address of its own, so it is moved to where this FDE's code begins. The loop below
            // then stretches it to the FDE's end.
            row.location = fde->begin;
            fde->rows.push_back(row);
        }
        if (fde)
            for (size_t i = 0; i < fde->rows.size(); ++i)
                fde->rows[i].next = i + 1 < fde->rows.size() ? fde->rows[i + 1].location : fde->end;
        fde = nullptr;
    };
    while (std::getline(in, line)) {
        // Offsets start again in each section of the dump, so rows remembered from one section
        // would be taken for those of a different CIE in the next. Both the map and the current
        // CIE are dropped here.
        if (line.find("Contents of the") == 0) {
            finish();
            currentCie.clear();
            cieRows.clear();
            continue;
        }
        const std::vector<std::string> tokens = words(line);
        if (tokens.empty()) continue;
        if (tokens.size() >= 4 && isHex(tokens[0]) && tokens[3] == "CIE") {
            finish();
            currentCie = tokens[0];
            continue;
        }
        if (tokens.size() >= 6 && isHex(tokens[0]) && tokens[3] == "FDE" && tokens[4].rfind("cie=", 0) == 0 &&
            tokens[5].rfind("pc=", 0) == 0) {
            // Must come before the push_back below: `fde` points into the vector, and growing the
            // vector may move its elements. finish() uses the old pointer for the last time and
            // clears it.
            finish();
            currentCie.clear();
            const std::string range = tokens[5].substr(3);
            const size_t dots = range.find("..");
            fdes.push_back({std::stoull(range.substr(0, dots), nullptr, 16), std::stoull(range.substr(dots + 2), nullptr, 16), {}});
            fde = &fdes.back();
            fdeCie = tokens[4].substr(4);
            continue;
        }
        if (tokens[0] == "LOC") {
            // The columns differ from entry to entry, since only registers with a rule are
            // printed. The latest LOC line therefore decides how the following rows are read,
            // value i going under header word i.
            header = tokens;
            continue;
        }
        // A row is a line with as many words as the header and an address in front. The terminator
        // needs its own test: "00000058 ZERO terminator" has three words and a hex number first,
        // just like a row under "LOC CFA ra".
        if (tokens.size() != header.size() || !isHex(tokens[0]) || line.find("terminator") != std::string::npos) continue;
        InterpRow row;
        row.location = std::stoull(tokens[0], nullptr, 16);
        for (size_t i = 1; i < tokens.size(); ++i) row.columns[header[i]] = tokens[i];
        // Rows that appear before any FDE is open belong to a CIE. Only its first row is kept,
        // which is all that finish() needs for an FDE without rows.
        if (fde) fde->rows.push_back(row);
        else if (!currentCie.empty() && !cieRows.count(currentCie)) cieRows[currentCie] = row;
    }
    finish();
    return fdes;
}

// Reads the rows of `llvm-dwarfdump --eh-frame` ("  0x401003: CFA=ESP+36: EBP=[CFA-8], EIP=[CFA-4]")
// into binutils' words.
std::vector<InterpFde> parseDwarfdumpRows(const std::string& text) {
    std::vector<InterpFde> fdes;
    std::istringstream in(text);
    auto lower = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return t;
    };
    // Fills in the row ends of the last FDE only, so it has to run before another FDE is appended
    // and once more after the last line. Running it twice on the same FDE changes nothing.
    auto finish = [&] {
        if (fdes.empty()) return;
        auto& rows = fdes.back().rows;
        for (size_t i = 0; i < rows.size(); ++i) rows[i].next = i + 1 < rows.size() ? rows[i + 1].location : fdes.back().end;
    };
    // Tells whether the lines being read belong to an FDE. It is cleared at a CIE so that rows
    // printed there aren't added to the FDE before it, and it keeps fdes.back() from being used
    // while the list is empty.
    bool inFde = false;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> tokens = words(line);
        if (tokens.size() >= 6 && tokens[3] == "FDE" && tokens[5].rfind("pc=", 0) == 0) {
            finish();
            const std::string range = tokens[5].substr(3);
            // LLVM writes the range with three dots where binutils writes two, so the end address
            // starts three characters after the match.
            const size_t dots = range.find("...");
            fdes.push_back({std::stoull(range.substr(0, dots), nullptr, 16), std::stoull(range.substr(dots + 3), nullptr, 16), {}});
            inFde = true;
            continue;
        }
        if (tokens.size() >= 4 && tokens[3] == "CIE") inFde = false;
        if (!inFde || tokens.size() < 2 || tokens[0].rfind("0x", 0) != 0 || tokens[1].rfind("CFA=", 0) != 0) continue;
        InterpRow row;
        row.location = std::stoull(tokens[0].substr(2), nullptr, 16);
        std::string cfa = tokens[1].substr(4);
        if (!cfa.empty() && cfa.back() == ':') cfa.pop_back();
        row.columns["CFA"] = lower(cfa);
        for (size_t i = 2; i < tokens.size(); ++i) {
            std::string rule = tokens[i];
            if (!rule.empty() && rule.back() == ',') rule.pop_back();
            // Only registers saved at an offset from the CFA are taken over. In "EBP=[CFA-8]" the
            // match is at 3, so the name is "ebp" and the text from position 8 up to the bracket
            // is "-8", giving "c-8". A register with another kind of rule gets no column.
            const size_t equals = rule.find("=[CFA");
            if (equals == std::string::npos || rule.back() != ']') continue;
            std::string name = lower(rule.substr(0, equals));
            // binutils heads the return address column "ra", whatever the register is called, and
            // compareRows looks for it under that name.
            if (name == "eip" || name == "rip") name = "ra";
            row.columns[name] = "c" + rule.substr(equals + 5, rule.size() - equals - 6);
        }
        fdes.back().rows.push_back(row);
    }
    finish();
    return fdes;
}

// The position in the list is the DWARF register number, so the order of the names matters and
// differs between the two: 1 and 2 are ecx and edx in 32-bit code but rdx and rcx in 64-bit code,
// and the stack pointer is 4 in one and 7 in the other. An unknown name gives 999, which matches
// no register in either list and so shows up as a mismatch.
unsigned dwarfRegister(const std::string& name, bool amd64) {
    static const std::vector<std::string> x86 = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"};
    static const std::vector<std::string> x64 = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",
                                                 "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
    const auto& names = amd64 ? x64 : x86;
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? 999 : unsigned(it - names.begin());
}

// What our row says of one column, in binutils' words ("c-8", "u", "s", "exp", "rsp+16").
std::string describeRule(const RegisterRule& rule) {
    // Several kinds share one word because binutils' table doesn't tell them apart: "u" for no
    // rule and for undefined, "exp" for the expression kinds. A test that cares about the
    // difference has to look at `kind` itself. Offsets carry their sign, so -8 becomes "c-8" and
    // 16 becomes "c+16".
    switch (rule.kind) {
        case RegisterRule::Kind::unspecified:
        case RegisterRule::Kind::undefined: return "u";
        case RegisterRule::Kind::sameValue: return "s";
        case RegisterRule::Kind::offset: return "c" + std::string(rule.offset >= 0 ? "+" : "") + std::to_string(rule.offset);
        case RegisterRule::Kind::valOffset: return "v" + std::string(rule.offset >= 0 ? "+" : "") + std::to_string(rule.offset);
        case RegisterRule::Kind::atRegister:
        case RegisterRule::Kind::unsupported: return "exp";
        case RegisterRule::Kind::inRegister: return "r" + std::to_string(rule.reg);
    }
    return "?";
}

struct Comparison {
    // `rows` counts the table's rows, including empty ones and those whose CFA is an expression.
    // `checked` counts addresses at which our lookup found a row, up to two for each table row, so
    // it is normally larger than `rows`.
    size_t rows = 0, checked = 0, expressions = 0;
    std::vector<std::string> mismatches;
};

// Every row at its first and last address: the CFA, the return address and the frame
// pointer as binutils computes them.
Comparison compareRows(const CallFrameInfo& info, const std::vector<InterpFde>& fdes) {
    Comparison out;
    const bool amd64 = info.is64Bit();
    const std::string ra = "ra", fp = amd64 ? "rbp" : "ebp";
    const unsigned fpRegister = info.registers().framePointer;
    char where[64];
    for (const InterpFde& fde : fdes) {
        if (fde.begin == 0) continue;  // code the linker dropped
        for (const InterpRow& row : fde.rows) {
            ++out.rows;
            // Two rows may start at the same address, which leaves the first with no code. Its
            // last address, next - 1, would lie before the row, so there is nothing to look up.
            if (row.next <= row.location) continue;
            const std::string& cfa = row.columns.at("CFA");
            // binutils prints just "exp" when the CFA is computed by a DWARF expression, so there
            // is no register or offset to compare. The row is counted and its other columns are
            // passed over too.
            if (cfa == "exp") {
                ++out.expressions;
                continue;
            }
            // Testing both ends catches a boundary that is off by one: a row for [0x1001, 0x1011)
            // is looked up at 0x1001 and at 0x1010, and a row that starts late or stops early
            // fails at one of them.
            for (uint64_t address : {row.location, row.next - 1}) {
                std::snprintf(where, sizeof where, "0x%llx: ", static_cast<unsigned long long>(address));
                const auto ours = info.find(address);
                if (!ours) {
                    out.mismatches.push_back(where + std::string("no row, binutils: CFA ") + cfa);
                    continue;
                }
                ++out.checked;
                // Splits "rsp+16" into the name and "+16", sign included, which stoll reads as 16.
                // Text without a sign can't be split and is reported instead of being passed to
                // stoll, which would throw.
                const size_t sign = cfa.find_last_of("+-");
                if (sign == std::string::npos) {
                    out.mismatches.push_back(where + ("unreadable CFA " + cfa));
                    continue;
                }
                const std::string expectedCfa = cfa.substr(0, sign) + ":" + std::to_string(std::stoll(cfa.substr(sign)));
                const std::string oursCfa = std::to_string(ours->cfa.reg) + ":" + std::to_string(ours->cfa.offset);
                // The comparison runs on DWARF numbers, so "rsp+16" in 64-bit code becomes "7:16",
                // the form our own row is written in. The text built from the register's name
                // serves only the failure message.
                const std::string wantedCfa =
                    std::to_string(dwarfRegister(cfa.substr(0, sign), amd64)) + ":" + std::to_string(std::stoll(cfa.substr(sign)));
                // The kind is compared as well as the numbers, because a CFA read from memory at
                // rbp-8 has a register and an offset too, yet means something else than rbp-8
                // itself.
                if (ours->cfa.kind != CfaRule::Kind::registerOffset || oursCfa != wantedCfa)
                    out.mismatches.push_back(where + ("CFA " + oursCfa + ", binutils " + expectedCfa));
                const std::string oursRa = describeRule(ours->registers[ours->returnAddressRegister]);
                if (row.columns.count(ra) && oursRa != row.columns.at(ra))
                    out.mismatches.push_back(where + ("ra " + oursRa + ", binutils " + row.columns.at(ra)));
                const std::string oursFp = describeRule(ours->registers[fpRegister]);
                // binutils leaves the column out when nothing in the entry mentions the frame
                // pointer, so a missing column has to equal our "u". The return address above is
                // treated differently: without its column it isn't compared.
                const std::string theirsFp = row.columns.count(fp) ? row.columns.at(fp) : "u";
                if (oursFp != theirsFp) out.mismatches.push_back(where + (fp + " " + oursFp + ", binutils " + theirsFp));
            }
        }
    }
    return out;
}

// The number of entries the loader is expected to keep: those that cover some code and don't start
// at address 0. The file test compares it with entryCount(), so both sides have to leave out the
// same entries.
size_t liveFdes(const std::vector<InterpFde>& fdes) {
    return size_t(std::count_if(fdes.begin(), fdes.end(), [](const InterpFde& f) { return f.begin != 0 && f.end > f.begin; }));
}

// Loads every prefix and some damaged copies of the file and looks addresses up in what
// loads (AddressSanitizer watches the reads).
void survivesDamage(const std::string& bytes, const std::vector<InterpFde>& fdes) {
    // Limits the number of shortened copies to roughly 1500 whatever the file's size: 30000 bytes
    // give a step of 20, while a file under 3000 bytes is tried at each length. Whether a load
    // succeeds doesn't matter here, only that it returns.
    const size_t step = std::max<size_t>(1, bytes.size() / 1500);
    std::string error;
    for (size_t length = 0; length < bytes.size(); length += step)
        (void)CallFrameInfo::load(std::string_view(bytes).substr(0, length), error);
    // A fixed seed and an unsigned generator that wraps around give the same damage in each run,
    // so a failure can be repeated. `bytes` must not be empty, since the position is taken modulo
    // its size.
    uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        std::string damaged = bytes;
        for (int i = 0; i < 16; ++i) {
            seed = seed * 1103515245 + 12345;
            // Position and new value come from different bits of the same number, the value from
            // the top eight. A round changes at most 16 bytes, few enough for many damaged files
            // to load and be searched.
            damaged[(seed >> 4) % damaged.size()] = char(seed >> 24);
        }
        const auto info = CallFrameInfo::load(damaged, error);
        if (!info) continue;
        // The addresses come from the undamaged table, so they lead into the entries that the
        // damage may have altered. One address in each seventh FDE keeps the 200 rounds short.
        for (size_t i = 0; i < fdes.size(); i += 7) (void)info->find(fdes[i].begin + 1);
    }
}

// One file and the program that prints its table. `file` is appended to `dumper` as the last
// argument. `minimumRows` guards against agreement by default: a parser that understood nothing
// would return no rows and therefore no mismatches.
struct FileCase {
    const char* name;
    std::vector<std::string> compile;  // empty: `file` is a system library
    std::string file;
    std::vector<std::string> dumper;   // the binutils program that prints the table
    size_t minimumRows;
};

TEST_F(CallFrameInfoTest, RowsAgreeWithBinutils) {
    std::ofstream("chain.c") << kChainSource;
    std::ofstream("alone.c") << kFreestandingSource;
    const bool mingw = haveTool("i686-w64-mingw32-gcc") && haveTool("i686-w64-mingw32-objdump");
    const bool clang = haveTool("clang") && haveTool("ld.lld");
    // These cases need gcc and readelf and fail without them, while the ones added below depend on
    // the tools found. -wN stops readelf from following links to separate debug files, so that it
    // prints the tables of the very file the loader is given.
    std::vector<FileCase> cases = {
        {"x86-64 .eh_frame", {"gcc", "-O2", "-fomit-frame-pointer", "-g", "-o", "chain", "chain.c"}, "chain", {"readelf", "-wN", "--debug-dump=frames-interp"}, 20},
        {"x86-64 .debug_frame",
         {"gcc", "-O2", "-g", "-fno-asynchronous-unwind-tables", "-fno-unwind-tables", "-o", "chain-debug", "chain.c"},
         "chain-debug", {"readelf", "-wN", "--debug-dump=frames-interp"}, 20},
        {"x86-64 libc", {}, "/lib/x86_64-linux-gnu/libc.so.6", {"readelf", "-wN", "--debug-dump=frames-interp"}, 10000},
    };
    if (clang) {
        const std::vector<std::string> i386 = {"clang", "--target=i686-linux-gnu", "-O2", "-fomit-frame-pointer",
                                               "-nostdlib", "-static", "-fuse-ld=lld"};
        // Takes the shared arguments by value, so each case gets its own copy with its output name
        // and source added and the common list stays as it is.
        auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
            base.insert(base.end(), more.begin(), more.end());
            return base;
        };
        cases.push_back({"x86 ELF32 .eh_frame", with(i386, {"-o", "alone32", "alone.c"}), "alone32",
                         {"readelf", "-wN", "--debug-dump=frames-interp"}, 4});
        cases.push_back({"x86 ELF32 .debug_frame",
                         with(i386, {"-g", "-fno-asynchronous-unwind-tables", "-o", "alone32-debug", "alone.c"}),
                         "alone32-debug", {"readelf", "-wN", "--debug-dump=frames-interp"}, 4});
        cases.push_back({"x86-64 by clang", {"clang", "-O2", "-fomit-frame-pointer", "-o", "chain-clang", "chain.c"},
                         "chain-clang", {"readelf", "-wN", "--debug-dump=frames-interp"}, 20});
    }
    if (mingw && haveTool("llvm-dwarfdump-14")) {
        // Without a string table the linker cuts the name to ".eh_fram"; binutils then does not
        // see it, LLVM's reader does.
        cases.push_back({"x86 PE stripped",
                         {"i686-w64-mingw32-gcc", "-O2", "-fomit-frame-pointer", "-nostdlib", "-s", "-e", "__start", "-o",
                          "alone.exe", "alone.c"},
                         "alone.exe", {"llvm-dwarfdump-14", "--eh-frame"}, 4});
    }
    if (mingw) {
        cases.push_back({"x86 PE .eh_frame", {"i686-w64-mingw32-gcc", "-O2", "-fomit-frame-pointer", "-o", "chain.exe", "chain.c"},
                         "chain.exe", {"i686-w64-mingw32-objdump", "--dwarf=frames-interp"}, 50});
        // .debug_frame's name is longer than eight bytes: the COFF string table holds it.
        cases.push_back({"x86 PE .debug_frame",
                         {"i686-w64-mingw32-gcc", "-O2", "-g", "-fno-asynchronous-unwind-tables", "-o", "chain-debug.exe", "chain.c"},
                         "chain-debug.exe", {"i686-w64-mingw32-objdump", "--dwarf=frames-interp"}, 50});
    }
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A file that should be built here must build, so a compiler error fails the test. Only a
        // system library, which may live elsewhere on another distribution, is passed over when
        // absent.
        if (!c.compile.empty()) {
            const auto built = run(c.compile);
            ASSERT_EQ(built.exitCode, 0) << built.err;
        } else if (!stdfs::exists(c.file)) {
            continue;
        }
        std::vector<std::string> dump = c.dumper;
        dump.push_back(c.file);
        const auto dumped = run(dump);
        ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
        const auto fdes = c.dumper[0] == "llvm-dwarfdump-14" ? parseDwarfdumpRows(dumped.out) : parseFramesInterp(dumped.out);
        const std::string bytes = readWhole(c.file);
        std::string error;
        const auto info = CallFrameInfo::load(bytes, error);
        ASSERT_TRUE(info) << error;
        EXPECT_EQ(info->entryCount(), liveFdes(fdes));
        EXPECT_EQ(info->droppedEntries(), 0u);
        const Comparison comparison = compareRows(*info, fdes);
        EXPECT_GE(comparison.rows, c.minimumRows);
        // Rows that are empty or have an expression for a CFA add nothing to `checked`, and the
        // others add two when both lookups succeed. 20 rows with 3 expressions can reach 34, so
        // the condition fails only when a large share of the table went unchecked.
        EXPECT_GE(comparison.checked, comparison.rows);
        // Prints at most 20 differences, because one wrong rule can repeat over thousands of rows.
        // The expectation after the loop gives the full number.
        for (size_t i = 0; i < comparison.mismatches.size() && i < 20; ++i) ADD_FAILURE() << comparison.mismatches[i];
        EXPECT_TRUE(comparison.mismatches.empty()) << comparison.mismatches.size() << " of " << comparison.checked;
        if (!c.compile.empty()) survivesDamage(bytes, fdes);
    }
}

// Input without a known signature, an ELF identification cut off after six bytes, and a bare "MZ"
// must each be refused with no result. The ELF literal is written in two pieces because the E
// after \x7f is a hex digit and would otherwise be read as part of the escape.
TEST(CallFrameInfo, RefusesWhatIsNotAnImageWithFrames) {
    std::string error;
    EXPECT_FALSE(CallFrameInfo::load("", error));
    EXPECT_EQ(error, "not an ELF or PE file");
    EXPECT_FALSE(CallFrameInfo::load("\x7f" "ELF\x02\x01", error));
    EXPECT_FALSE(CallFrameInfo::load("MZ", error));
    EXPECT_EQ(error, "not a PE file");
}

// ---- Hand-written tables --------------------------------------------------------------

void putLe(std::string& out, size_t at, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out[at + i] = char(value >> (8 * i));
}

std::string le(uint64_t value, unsigned width) {
    std::string out(width, '\0');
    putLe(out, 0, value, width);
    return out;
}

// Builds the string from the list's iterators, so zero bytes among the instructions are kept. A
// plain C string would end at the first of them.
std::string ops(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// An x86-64 ELF file whose one section, .eh_frame at `address`, holds `body`.
std::string elfWithEhFrame(const std::string& body, uint64_t address) {
    // The length is given because the text starts with a zero byte and contains others; 22
    // includes the literal's own terminator. It puts ".shstrtab" at offset 1 and ".eh_frame" at
    // offset 11, the name offsets passed to section() below, so a changed name means new offsets
    // there.
    const std::string names = std::string("\0.shstrtab\0.eh_frame\0", 22);
    std::string out(64, '\0');
    out.replace(0, 4, "\x7f" "ELF");
    out[4] = 2;
    out[5] = 1;
    out[6] = 1;
    putLe(out, 16, 2, 2);  // an executable
    putLe(out, 18, 62, 2);
    putLe(out, 20, 1, 4);
    // The parts follow one another as header, body, names and section table, and each offset is
    // the size of the file just before that part is appended. The body therefore starts at file
    // offset 64, independently of the address it claims in memory.
    const size_t bodyAt = out.size();
    out += body;
    const size_t namesAt = out.size();
    out += names;
    const size_t sectionsAt = out.size();
    // Three headers of 64 bytes, all zero. Index 0 stays that way, as ELF reserves the first
    // section header; 1 is the table of names and 2 the frames.
    out.append(3 * 64, '\0');
    auto section = [&](size_t index, uint64_t name, uint64_t type, uint64_t flags, uint64_t offset, uint64_t size,
                       uint64_t at) {
        const size_t header = sectionsAt + index * 64;
        putLe(out, header, name, 4);
        putLe(out, header + 4, type, 4);
        putLe(out, header + 8, flags, 8);
        putLe(out, header + 16, at, 8);
        putLe(out, header + 24, offset, 8);
        putLe(out, header + 32, size, 8);
        putLe(out, header + 48, 1, 8);
    };
    section(1, 1, 3, 0, namesAt, names.size(), 0);
    section(2, 11, 1, 2, bodyAt, body.size(), address);
    // The section table's place is known only now. These header fields give its offset, the size
    // of the ELF header and of a section header, the count of 3, and 1 as the index of the section
    // that holds the names.
    putLe(out, 0x28, sectionsAt, 8);
    putLe(out, 0x34, 64, 2);
    putLe(out, 0x3a, 64, 2);
    putLe(out, 0x3c, 3, 2);
    putLe(out, 0x3e, 1, 2);
    return out;
}

// .eh_frame entries as GCC writes them for x86-64: one CIE ("zR", pc-relative sdata4
// addresses, data alignment -8, return address in column 16, CFA rsp+8 at entry), then FDEs.
class EhFrameWriter {
public:
    // The CIE is written first, at offset 0, which fde() counts on. In its bytes, 0x78 is -8 as a
    // signed LEB128, and 0x90 0x01 saves column 16 at 1 * -8, that is at cfa-8. The 18 bytes of
    // content are padded to 20, so that with the length field the entry takes 24.
    explicit EhFrameWriter(uint64_t address) : address_(address) {
        std::string body = le(0, 4) + std::string("\x01zR\0", 4) + "\x01\x78\x10" + "\x01\x1b" + "\x0c\x07\x08\x90\x01";
        while ((4 + body.size()) % 8) body += '\0';  // DW_CFA_nop
        bytes_ = le(body.size(), 4) + body;
    }
    // One FDE for [begin, begin + size).
    void fde(uint64_t begin, uint32_t size, const std::string& instructions) {
        // An FDE refers to its CIE by the distance back from this very field. As the CIE is at
        // offset 0, the distance equals the field's own offset: 28 for the first FDE, which starts
        // at 24.
        const size_t pointerAt = bytes_.size() + 4;
        const size_t pcAt = pointerAt + 4;
        // The start address is stored relative to where it is itself loaded. For begin 0x1000, a
        // section at 0x2000 and the field at offset 32, that is 0x1000 - 0x2020 = -0x1020. It has
        // to fit in 32 signed bits. The zero byte after the size says that no augmentation data
        // follows.
        std::string body = le(pointerAt, 4) + le(uint32_t(int32_t(begin - (address_ + pcAt))), 4) + le(size, 4) +
                           std::string(1, '\0') + instructions;
        while ((4 + body.size()) % 8) body += '\0';  // DW_CFA_nop
        bytes_ += le(body.size(), 4) + body;
    }
    // Appends the zero length that ends an .eh_frame section. The writer itself isn't changed, so
    // more FDEs can be added and finish() called again.
    std::string finish() const { return bytes_ + le(0, 4); }

private:
    // Must be the address later given to elfWithEhFrame. The start addresses are relative to it,
    // so any difference would shift the code range of each FDE by the same amount.
    uint64_t address_;
    std::string bytes_;
};

TEST_F(CallFrameInfoTest, HandWrittenRulesAgreeWithBinutils) {
    // Each FDE uses forms compilers rarely write: remember/restore around an epilogue,
    // advance_loc1/2/4, restore, offset_extended_sf, val_offset, register, same_value,
    // GNU_args_size, and an undefined return address.
    EhFrameWriter writer(0x2000);
    writer.fde(0x1000, 0x100,
               ops({0x41, 0x0e, 0x10, 0x86, 0x02,                 // +1: CFA rsp+16, rbp at cfa-16
                    0x02, 0x10, 0x0d, 0x06,                       // +0x11: CFA rbp+16
                    0x03, 0x20, 0x00, 0x0a, 0x0c, 0x07, 0x08, 0xc6,  // +0x31: remember; CFA rsp+8; restore rbp
                    0x41, 0x0b,                                   // +0x32: restore_state
                    0x04, 0x10, 0x00, 0x00, 0x00, 0x11, 0x03, 0x7e,  // +0x42: rbx at cfa+16 (factored -2)
                    0x42, 0x14, 0x0c, 0x03, 0x2e, 0x10,           // +0x44: r12 = cfa-24, args_size
                    0x41, 0x09, 0x0d, 0x03, 0x08, 0x03}));        // +0x45: r13 in rbx, rbx same value
    // From +4 the CFA is rsp+32 and r12 is saved at 3 * -8 = cfa-24. From +12 the CFA is rsp+8
    // again and r12 goes back to the CIE's rule, which is none.
    writer.fde(0x1100, 0x40, ops({0x44, 0x0e, 0x20, 0x8c, 0x03, 0x48, 0x0e, 0x08, 0xcc}));
    writer.fde(0x1200, 0x10, ops({0x07, 0x10}));  // the outermost frame
    const std::string file = elfWithEhFrame(writer.finish(), 0x2000);
    std::ofstream("hand.elf", std::ios::binary) << file;
    const auto dumped = run({"readelf", "-wN", "--debug-dump=frames-interp", "hand.elf"});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
    const auto fdes = parseFramesInterp(dumped.out);
    ASSERT_EQ(fdes.size(), 3u) << dumped.out;
    std::string error;
    const auto info = CallFrameInfo::load(file, error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->entryCount(), 3u);
    const Comparison comparison = compareRows(*info, fdes);
    EXPECT_GE(comparison.rows, 10u) << dumped.out;
    for (const std::string& mismatch : comparison.mismatches) ADD_FAILURE() << mismatch << "\n" << dumped.out;
    // The columns binutils prints besides the CFA, return address and frame pointer.
    const auto late = info->find(0x1045);
    ASSERT_TRUE(late);
    // The three registers were set in the steps at +0x44 and +0x45, and 0x1045 is the first
    // address where all of them hold. The offset of r12 was written as 3 and scaled by the data
    // alignment of -8.
    EXPECT_EQ(describeRule(late->registers[12]), "v-24");
    EXPECT_EQ(describeRule(late->registers[13]), "r3");
    EXPECT_EQ(describeRule(late->registers[3]), "s");
    const auto outermost = info->find(0x1205);
    ASSERT_TRUE(outermost);
    // Looks at the kind itself, since describeRule writes "u" for a missing rule as well. Here the
    // table must say outright that the return address is undefined.
    EXPECT_EQ(outermost->registers[16].kind, RegisterRule::Kind::undefined);
}

TEST(CallFrameInfo, UnwindsAFrameWhoseCfaIsReadThroughItsFramePointer) {
    // GCC's prologue for a function that realigns its stack with a dynamic argument
    // pointer: lea r10,[rsp+8]; and rsp,-32; push [r10-8]; push rbp; mov rbp,rsp; push r10.
    EhFrameWriter writer(0x2000);
    // The last two rules are DWARF expressions. 0x76 takes rbp plus the signed offset after it, so
    // 0x76 0x00 is rbp+0 and 0x76 0x78 is rbp-8; the closing 0x06 reads the word at that address,
    // which makes the CFA a stored value instead of a sum.
    writer.fde(0x1000, 0x80,
               ops({0x45, 0x0c, 0x0a, 0x00,                // +5: CFA r10+0
                    0x49, 0x10, 0x06, 0x02, 0x76, 0x00,    // +14: rbp saved at [rbp+0]
                    0x44, 0x0f, 0x03, 0x76, 0x78, 0x06})); // +18: CFA = [rbp-8]
    std::string error;
    const auto info = CallFrameInfo::load(elfWithEhFrame(writer.finish(), 0x2000), error);
    ASSERT_TRUE(info) << error;
    const auto row = info->find(0x1030);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->cfa.kind, CfaRule::Kind::registerOffsetDeref);
    EXPECT_EQ(row->cfa.reg, 6u);
    EXPECT_EQ(row->cfa.offset, -8);
    const auto early = info->find(0x1008);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->cfa.reg, 10u);

    // The stack as that prologue leaves it: the caller's stack pointer was 0x7000 (CFA),
    // its return address below it; the realigned frame at 0x6f00 keeps the saved rbp and,
    // one word below, the value of r10 (the CFA).
    const uint64_t stack = 0x6e00, cfa = 0x7000, fp = 0x6f00, base = 0x7f0000000000;
    test::Bytes memory;
    // The dumped memory covers 0x6e00 to 0x7100, so the three words land at offsets 0x1f8, 0x100
    // and 0xf8. All of them have to be inside this range for the unwinder to read them.
    memory.zeros(0x300);
    memory.put64(size_t(cfa - 8 - stack), base + 0x5555);    // the return address
    memory.put64(size_t(fp - stack), 0x7100);                 // the caller's rbp
    memory.put64(size_t(fp - 8 - stack), cfa);                // r10
    test::MinidumpBuilder b;
    b.architecture = 9;
    b.memory = {{stack, memory.data}};
    b.withException = false;
    const std::string dump = b.build();
    const auto parsed = readMinidump(dump, error);
    ASSERT_TRUE(parsed) << error;
    const DumpMemory dumpMemory(dump, *parsed);
    MinidumpModule module;
    module.base = base;
    module.size = 0x10000;
    // A frame in the function's body, at +0x30. The stack pointer lies 0x40 below the frame
    // pointer and plays no part in the result: the CFA must come from the word at rbp-8.
    StackFrame frame;
    frame.instruction = base + 0x1030;
    frame.stackPointer = fp - 0x40;
    frame.framePointer = fp;
    frame.trust = FrameTrust::context;
    const CallFrameUnwinder unwind = callFrameUnwinder(std::make_shared<const CallFrameInfo>(*info), 0);
    const auto caller = unwind(module, frame, dumpMemory);
    ASSERT_TRUE(caller);
    // The steps to this result: the word at 0x6f00 - 8 gives the CFA 0x7000, the word below the
    // CFA, at 0x6ff8, is the return address, and the word at 0x6f00 is the caller's rbp. The
    // caller's stack pointer is the CFA itself.
    EXPECT_EQ(caller->instruction, base + 0x5555);
    EXPECT_EQ(caller->stackPointer, cfa);
    EXPECT_EQ(caller->framePointer, 0x7100u);
    // Inside the prologue the CFA counts from r10, which a walk does not carry: no answer,
    // so the walker falls back.
    frame.instruction = base + 0x1008;
    EXPECT_FALSE(unwind(module, frame, dumpMemory));
}

// ---- Stacks walked ---------------------------------------------------------------

// "004015b0 <_capture>:" lines of an objdump -d listing.
std::map<std::string, uint64_t> disassembledSymbols(const std::string& listing) {
    std::map<std::string, uint64_t> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> tokens = words(line);
        // Requires at least one character between "<" and ">:", so "004015b0 <_capture>:" adds
        // "_capture" with the value 0x4015b0. Instruction lines have other words and don't match.
        if (tokens.size() == 2 && isHex(tokens[0]) && tokens[1].size() > 3 && tokens[1].front() == '<' &&
            tokens[1].compare(tokens[1].size() - 2, 2, ">:") == 0)
            out[tokens[1].substr(1, tokens[1].size() - 3)] = std::stoull(tokens[0], nullptr, 16);
    }
    return out;
}

// The return address of the call to `callee` inside [from, to) of an objdump -d listing,
// whose lines read "  4015f8:<TAB>e8 b3 ff ff ff<TAB>call   4015b0 <_capture>".
uint64_t returnAddressOfCall(const std::string& listing, const std::string& callee, uint64_t from, uint64_t to) {
    std::istringstream in(listing);
    const std::string target = "<" + callee + ">";
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> parts;
        std::istringstream fields(line);
        for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
        // Takes only direct calls whose operand ends in exactly "<callee>". A target inside the
        // function is printed as "<callee+0x10>" and doesn't count.
        if (parts.size() < 3 || parts[2].rfind("call", 0) != 0 || parts[2].size() < target.size() ||
            parts[2].compare(parts[2].size() - target.size(), target.size(), target) != 0)
            continue;
        const std::vector<std::string> address = words(parts[0]);
        if (address.size() != 1 || address[0].back() != ':') continue;
        const uint64_t at = std::stoull(address[0].substr(0, address[0].size() - 1), nullptr, 16);
        // The second field holds one word per instruction byte, so its word count is the
        // instruction's length: a call at 0x4015f8 with five bytes returns to 0x4015fd. The first
        // call in the range wins, and 0 means there was none.
        if (at >= from && at < to) return at + words(parts[1]).size();
    }
    return 0;
}

// The CFA rule binutils gives at an address: the register's name and the offset.
std::optional<std::pair<std::string, int64_t>> interpCfa(const std::vector<InterpFde>& fdes, uint64_t address) {
    // Rows are half-open, so an address on a boundary belongs to the later row. No result means
    // either that no row covers the address or that its CFA is an expression, which has no
    // register and offset to return.
    for (const InterpFde& fde : fdes)
        for (const InterpRow& row : fde.rows)
            if (address >= row.location && address < row.next) {
                const std::string& cfa = row.columns.at("CFA");
                const size_t sign = cfa.find_last_of("+-");
                if (sign == std::string::npos) return std::nullopt;
                return std::make_pair(cfa.substr(0, sign), int64_t(std::stoll(cfa.substr(sign))));
            }
    return std::nullopt;
}

TEST_F(CallFrameInfoTest, WalksAWindowsStackLaidOutAsTheCodeKeepsIt) {
    if (!haveTool("i686-w64-mingw32-gcc") || !haveTool("i686-w64-mingw32-objdump"))
        GTEST_SKIP() << "needs i686-w64-mingw32-gcc and its objdump";
    std::ofstream("chain.c") << kChainSource;
    const auto built = run({"i686-w64-mingw32-gcc", "-O2", "-fomit-frame-pointer", "-o", "chain.exe", "chain.c"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const std::string listing = run({"i686-w64-mingw32-objdump", "-d", "chain.exe"}).out;
    const auto fdes = parseFramesInterp(run({"i686-w64-mingw32-objdump", "--dwarf=frames-interp", "chain.exe"}).out);
    const auto symbols = disassembledSymbols(listing);
    const std::vector<std::string> chain = {"_capture", "_level_c", "_level_b", "_level_a", "_main"};
    for (const std::string& name : chain) ASSERT_TRUE(symbols.count(name)) << name;
    // The listing gives no function sizes, so a function is taken to end at the nearest symbol
    // above it. The highest symbol gets the largest 64-bit value as its end.
    auto end = [&](const std::string& name) {
        uint64_t next = ~uint64_t(0);
        for (const auto& [other, address] : symbols)
            if (address > symbols.at(name) && address < next) next = address;
        return next;
    };
    // returns[i]: where frame i returns to, in the file's addresses.
    std::vector<uint64_t> returns;
    // Goes over pairs of neighbours in the chain, so five functions give four return addresses:
    // returns[0] lies in _level_c and returns[3] in _main. A call that was inlined or turned into
    // a jump leaves a 0, and the test stops there.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const std::string& caller = chain[i + 1];
        returns.push_back(returnAddressOfCall(listing, chain[i], symbols.at(caller), end(caller)));
        ASSERT_NE(returns.back(), 0u) << caller << " calls " << chain[i];
    }

    // The program is loaded away from its preferred base; every word of the stack that
    // is not a return address points into its code.
    const std::string bytes = readWhole("chain.exe");
    std::string error;
    const auto file = readDebugFile(bytes, error);
    ASSERT_TRUE(file) << error;
    const uint64_t preferred = file->imageBase, base = 0x10000000, stack = 0x0060f000;
    // Moves an address from the file to the loaded image. With a preferred base of 0x400000,
    // 0x4015fd becomes 0x100015fd. The symbols, the listing and binutils' table use file
    // addresses, while the dump holds loaded ones.
    auto loaded = [&](uint64_t address) { return uint32_t(address - preferred + base); };
    test::Bytes memory;
    memory.zeros(0x400);
    // Each word gets a plausible code address, 7 to 35 bytes into _level_b. The real return
    // addresses written below replace a few of them, so a walk that reads the wrong word still
    // finds code there and gives a wrong frame instead of failing visibly.
    for (size_t at = 0; at < memory.size(); at += 4) memory.put32(at, loaded(symbols.at("_level_b") + 7 + at % 32));
    // Frame 0 stops on capture's first instruction; each caller's CFA is where binutils
    // puts it, its return address one word below.
    uint64_t sp = stack, pc = symbols.at("_capture");
    std::vector<uint64_t> stackPointers;
    for (size_t i = 0; i < returns.size(); ++i) {
        // A return address is the instruction after the call, which may already belong to the next
        // row or function. Looking one byte earlier stays within the call. Frame 0 hasn't made a
        // call and is looked up at its exact address.
        const auto cfa = interpCfa(fdes, i == 0 ? pc : pc - 1);
        ASSERT_TRUE(cfa && cfa->first == "esp") << "frame " << i;
        // On capture's first instruction the CFA is esp+4, so its return address goes to offset 0
        // of the stack memory. The CFA then serves as the caller's stack pointer for the next
        // round. The layout can only be worked out for rules based on esp, which the assertion
        // above ensures. The last round is in _level_a, so _main's own rule isn't needed.
        const uint64_t frameCfa = sp + uint64_t(cfa->second);
        memory.put32(size_t(frameCfa - 4 - stack), loaded(returns[i]));
        sp = frameCfa;
        pc = returns[i];
        stackPointers.push_back(sp);
    }

    test::MinidumpBuilder b;
    b.architecture = 0;
    b.exceptionThread = 7;
    b.exceptionAddress = loaded(symbols.at("_capture"));
    // The walk has to begin with these registers: the thread's own context below is all zero. The
    // frame pointer is 0 as well, so following a chain of frame pointers leads nowhere.
    b.exceptionContext = test::x86Context(loaded(symbols.at("_capture")), uint32_t(stack), 0);
    b.modules = {{"C:\\game\\chain.exe", base, 0x100000, 0, 0, 0, ""}};
    b.threads = {{7, stack, memory.data, test::x86Context(0, 0, 0)}};
    const std::string dump = b.build();

    CrashAnalysisOptions options;
    std::string path = (stdfs::current_path() / "chain.exe").string();
    // Gives the same file for any module, which is enough for a dump with only one. The lambda
    // refers to `path` and `preferred` in this function, so they must outlive the analysis.
    options.symbols = [&](const MinidumpModule&) { return std::optional<SymbolFile>(SymbolFile{path, preferred, {}}); };
    const auto analysis = analyseCrash(dump, options, error);
    ASSERT_TRUE(analysis) << error;
    const auto& frames = analysis->threads.at(0).frames;
    ASSERT_GT(frames.size(), returns.size());
    for (size_t i = 0; i < returns.size(); ++i) {
        // Frame 0 is the place of the exception, so return address i belongs to frame i + 1. The
        // trust is checked along with the address, since a scan could come upon the right word by
        // chance.
        EXPECT_EQ(frames[i + 1].address, loaded(returns[i])) << "frame " << i + 1;
        EXPECT_EQ(frames[i + 1].trust, FrameTrust::callFrameInfo) << "frame " << i + 1;
    }

    // Without the debug file the scan finds capture's return (it is the word the stack
    // pointer points at), then takes the first address into the code above it.
    const auto blind = analyseCrash(dump, {}, error);
    ASSERT_TRUE(blind) << error;
    const auto& guessed = blind->threads.at(0).frames;
    ASSERT_GT(guessed.size(), 2u);
    EXPECT_EQ(guessed[1].address, loaded(returns[0]));
    EXPECT_EQ(guessed[2].trust, FrameTrust::scan);
    EXPECT_NE(guessed[2].address, loaded(returns[1]));
}

// Splits each line at its first space into a key and the rest. "module" lines occur more than
// once, so they go into the vector in the order of the file, the program before libc, while the
// other keys, such as "rip" or "return0", are unique and go into the map.
std::map<std::string, std::string> capturedValues(const std::string& text, std::vector<std::string>& modules) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        if (line.compare(0, space, "module") == 0) modules.push_back(line.substr(space + 1));
        else out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

TEST_F(CallFrameInfoTest, WalksAStackThatAProgramSavedOfItself) {
    std::ofstream("chain.c") << kChainSource;
    const auto built = run({"gcc", "-O2", "-fomit-frame-pointer", "-o", "chain", "chain.c"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    // The program writes capture.txt and stack.bin into the current directory, where they are read
    // below. When it can't find its stack or write a file, it ends with its own exit status from 2
    // to 4, so the assertion also covers an incomplete capture.
    const auto ran = wcrash_test::runProgram((stdfs::current_path() / "chain").string(), {});
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    std::vector<std::string> moduleLines;
    auto values = capturedValues(readWhole("capture.txt"), moduleLines);
    // The values were printed in hex without a prefix. A key that is missing from the file makes
    // at() throw, which ends the test there.
    auto hex = [&](const std::string& key) { return std::stoull(values.at(key), nullptr, 16); };
    ASSERT_EQ(moduleLines.size(), 2u);
    test::MinidumpBuilder b;
    b.architecture = 9;
    b.platformId = 0x8201;
    b.exceptionCode = 11;
    b.exceptionThread = 1;
    b.exceptionAddress = hex("rip");
    b.exceptionContext = test::amd64Context(hex("rip"), hex("rsp"), hex("rbp"));
    std::vector<std::string> paths;
    for (const std::string& line : moduleLines) {
        std::istringstream words(line);
        std::string baseText, sizeText, path;
        words >> baseText >> sizeText >> path;
        b.modules.push_back({path, std::stoull(baseText, nullptr, 16), uint32_t(std::stoull(sizeText, nullptr, 16)), 0, 0, 0, ""});
        paths.push_back(path);
    }
    // The saved stack starts at the captured rsp, so that is its address in the dump. The zero
    // context leaves the exception's registers as the only valid starting point.
    b.threads = {{1, hex("rsp"), readWhole("stack.bin"), test::amd64Context(0, 0, 0)}};
    const std::string dump = b.build();

    // The expected chain: capture's return into level_c, then level_b, level_a, main, and
    // main's return into libc.
    std::vector<uint64_t> expected;
    // return0 to return4 were noted by the functions themselves through __builtin_return_address,
    // so the expected addresses don't depend on any unwind table.
    for (int i = 0; i < 5; ++i) expected.push_back(hex("return" + std::to_string(i)));
    CrashAnalysisOptions options;
    options.symbols = [&](const MinidumpModule& module) -> std::optional<SymbolFile> {
        std::string error;
        // Reads the module from the path the running process reported, so the tables come from the
        // same file that was mapped. A file that can't be parsed leaves its module without
        // symbols.
        const auto file = readDebugFile(readWhole(module.name), error);
        if (!file) return std::nullopt;
        return SymbolFile{module.name, file->imageBase, {}};
    };
    std::string error;
    const auto analysis = analyseCrash(dump, options, error);
    ASSERT_TRUE(analysis) << error;
    const auto& frames = analysis->threads.at(0).frames;
    ASSERT_GT(frames.size(), expected.size());
    EXPECT_EQ(frames[0].address, hex("rip"));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(frames[i + 1].address, expected[i]) << "frame " << i + 1;
        EXPECT_EQ(frames[i + 1].trust, FrameTrust::callFrameInfo) << "frame " << i + 1;
    }
    // Frame 5 is where main returns to, the last of the five noted addresses. The second module
    // line is libc's, hence paths[1].
    EXPECT_EQ(frames[5].module, stdfs::path(paths[1]).filename().string());
    // libc's own information carries the walk to the program's _start, whose return
    // address is undefined: the walk ends there instead of scanning on.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].trust, FrameTrust::callFrameInfo) << "frame " << i;
    // The five known callers and the few frames of program start stay well below 12, so a longer
    // list means that the walk went on into the rest of the stack.
    EXPECT_LT(frames.size(), 12u);
    EXPECT_EQ(frames.back().module, "chain");

    // Without it, frame pointers and the scan go astray on the decoys.
    const auto blind = analyseCrash(dump, {}, error);
    ASSERT_TRUE(blind) << error;
    std::vector<uint64_t> found;
    // Collects as many callers as are expected, or fewer if the walk ends early, so that the two
    // lists can be compared as a whole. A single wrong or absent frame is enough for them to
    // differ.
    for (size_t i = 1; i < blind->threads[0].frames.size() && found.size() < expected.size(); ++i)
        found.push_back(blind->threads[0].frames[i].address);
    EXPECT_NE(found, expected);
}

}  // namespace
}  // namespace wcrash::collector
