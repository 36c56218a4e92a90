// A fault sweep: for N = 1, 2, 3, ... the Nth file call of the platform layer (open, read,
// write, rename, remove, directory) or the Nth allocation fails during one operation: a capture
// of a script error, a pack of the pending report, a send of the backlog to a loopback
// collector. Each N runs in a child (forked on Linux, a second process of this program on
// Windows), so that a crash or a hang is caught, until the operation runs without meeting the
// fault. At every N the result must be clear (an error code, never a success for work not
// done) and every report on disk before the call must still be there byte for byte, or, for a
// send, have reached the collector whole.
#include <WCrashHandler/wcrash.h>

#include "fault/fault_switch.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"
#include "support/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include "support/run_program.h"
#else
#  include "support/confined_child.h"
#endif

namespace stdfs = std::filesystem;
using wcrash_test::readFile;
using wcrash_test::treeSnapshot;
using wcrash_test::writeFile;
using wcrash_test::ZipEntry;

namespace {

using Values = std::map<std::string, std::string>;
using Snapshot = std::map<std::string, std::string>;

const int  kTrialLimitSeconds = 60;
const long kLastN = 20000;  // a sweep that has not run clean by then has gone wrong
const char kScriptText[] = "fault sweep: attempt to index a nil value (field 'hud')";
const char kSlotIndex[] = "CrashDump/myscript.idx";

struct Trial {
    std::string operation;  // prepare, capture, pack, send
    std::string kind;       // none, file, alloc
    long        n = 0;
    std::string folder;
    std::string url;
};

// In the child: one operation with the countdown armed around it and nothing else.
Values runOperation(const Trial& trial) {
    wcrash_fault::Countdown* countdown = trial.kind == "file"    ? &wcrash_fault::fileCalls()
                                       : trial.kind == "alloc" ? &wcrash_fault::allocations()
                                                                : nullptr;
    char archive[512] = "";
    int  sent = -1;
    int  left = -1;
    int  result = 0;
    bool escaped = false;
    if (countdown) countdown->arm(trial.n, false);
    try {
        if (trial.operation == "prepare") {
            for (int i = 0; i < 3 && result >= 0; ++i) {
                result = wcrash_capture_script_error(kScriptText, sizeof kScriptText - 1, nullptr, nullptr, 0);
            }
        } else if (trial.operation == "capture") {
            result = wcrash_capture_script_error(kScriptText, sizeof kScriptText - 1, "LUA_ERROR", archive, sizeof archive);
        } else if (trial.operation == "pack") {
            result = wcrash_pack_pending(archive, sizeof archive);
        } else if (trial.operation == "send") {
            result = wcrash_send_all(trial.url.c_str(), nullptr, 0, 0, &sent, &left);
        }
    } catch (...) {
        escaped = true;  // nothing may leave the C interface
    }
    if (countdown) countdown->disarm();
    Values values;
    values["result"] = std::to_string(result);
    values["archive"] = archive;
    values["sent"] = std::to_string(sent);
    values["left"] = std::to_string(left);
    values["escaped"] = escaped ? "1" : "0";
    values["hit"] = countdown && countdown->hit() ? "1" : "0";
    values["calls"] = countdown ? std::to_string(countdown->seen()) : "0";
    values["failed_call"] = countdown ? countdown->what() : "";
    return values;
}

struct TrialRun {
    bool        ended = false;  // the child ran to its end and reported
    std::string detail;         // else what happened to it
    Values      values;
};

#if defined(_WIN32)
std::string thisProgram() {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, sizeof path);
    return path;
}

TrialRun runTrial(const Trial& trial) {
    const wcrash_test::ProgramRun run = wcrash_test::runProgram(
        thisProgram(), {"--fault-trial", trial.operation, trial.kind, std::to_string(trial.n), trial.folder, trial.url},
        std::string(), kTrialLimitSeconds);
    TrialRun result;
    // Standard output is a text stream there: its lines end in CR LF.
    const std::string marker = "fault-trial-values";
    const size_t at = run.out.find(marker);
    if (run.exitCode != 0 || at == std::string::npos) {
        result.detail = run.exitCode == -1 ? "the child ran past its limit and was killed"
                                           : "the child ended with exit code " + std::to_string(run.exitCode);
        return result;
    }
    std::istringstream lines(run.out.substr(at + marker.size()));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t equals = line.find('=');
        if (equals != std::string::npos) result.values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    result.ended = true;
    return result;
}
#else
TrialRun runTrial(const Trial& trial) {
    const wcrash_test::ChildRun run = wcrash_test::runConfined(
        [&trial](wcrash_test::ChildReport& report) {
            stdfs::current_path(trial.folder);
            for (const auto& value : runOperation(trial)) report.set(value.first, value.second);
            return std::string();
        },
        kTrialLimitSeconds, false);
    TrialRun result;
    result.ended = run.end == wcrash_test::ChildEnd::Reported;
    result.detail = run.detail;
    result.values = run.values;
    return result;
}
#endif

// Reads an archive with minizip's reader; false when it is not a whole zip.
bool readArchive(const std::string& path, std::vector<ZipEntry>& entries) {
    entries.clear();
    unzFile zip = unzOpen(path.c_str());
    if (!zip) return false;
    bool whole = true;
    int status = unzGoToFirstFile(zip);
    for (; status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info info;
        char name[512] = {};
        if (unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(zip) != UNZ_OK) {
            whole = false;
            break;
        }
        ZipEntry entry;
        entry.name = name;
        char chunk[8192];
        int got;
        while ((got = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0) entry.bytes.append(chunk, static_cast<size_t>(got));
        // The CRC is checked when the entry is closed.
        if (got < 0 || unzCloseCurrentFile(zip) != UNZ_OK) whole = false;
        entries.push_back(entry);
        if (!whole) break;
    }
    if (status != UNZ_END_OF_LIST_OF_FILE) whole = false;
    unzClose(zip);
    return whole && !entries.empty();
}

bool isArchiveName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
}

// The slot a CrashDump file belongs to ("myscript3.zip": "myscript3"), or the pending report's
// name for its files; "" for the queue's own files.
std::string reportOf(const std::string& path) {
    const std::string name = stdfs::path(path).filename().string();
    const std::string stem = stdfs::path(path).stem().string();
    if (name == "mymainupload.idx" || stem == "mymaindump7" || name == "crash7.dmp") return "mymaindump7";
    if (stem.rfind("myscript", 0) == 0 && stem.size() > 8) return stem;
    return std::string();
}

struct SweepCase {
    const char* operation;
    const char* kind;
};

std::ostream& operator<<(std::ostream& out, const SweepCase& sweep) {
    return out << sweep.operation << "/" << sweep.kind;
}

class FaultSweepTest : public wcrash_test::ScratchDirTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    // The reports a host leaves behind: three script captures with their archives, and a
    // pending report (its index, device and parameter files, a dump) that was never packed.
    void makeTemplate(const std::string& url) {
        stdfs::create_directories(root() / "template");
        Trial prepare{"prepare", "none", 0, (root() / "template").string(), url};
        const TrialRun run = runTrial(prepare);
        ASSERT_TRUE(run.ended) << run.detail;
        ASSERT_GE(std::atoi(run.values.at("result").c_str()), 0) << "the earlier captures failed";
        const stdfs::path dump = root() / "template" / "CrashDump";
        writeFile(dump / "mymaindump7.di", "cpu_vendor=GenuineIntel\nos=fault sweep\n");
        writeFile(dump / "mymaindump7.log", "error_type=CRASH\nbuild=77\n");
        writeFile(dump / "crash7.dmp", wcrash_test::pseudoRandomBytes(40000));
        writeFile(dump / "mymainupload.idx",
                  "fileidx=7\nfirst=CrashDump/mymaindump7.di\nsecond=CrashDump/crash7.dmp\n");
        pendingEntries_ = {{"mymaindump7.di", readFile(dump / "mymaindump7.di")},
                           {"crash7.dmp", readFile(dump / "crash7.dmp")}};
    }

    // What went wrong at this N; empty when nothing did.
    std::vector<std::string> check(const Trial& trial, const TrialRun& run, const Snapshot& before,
                                   const std::vector<wcrash_test::ReceivedRequest>& received) {
        std::vector<std::string> faults;
        if (!run.ended) return {run.detail};
        const Values& v = run.values;
        const bool hit = v.at("hit") == "1";
        const int result = std::atoi(v.at("result").c_str());
        if (v.at("escaped") == "1") faults.push_back("an exception left the C interface");
        const stdfs::path folder = trial.folder;
        const Snapshot after = treeSnapshot(folder);

        // The result. A capture answers the length of its archive's path, as text out does.
        const std::string op = trial.operation;
        const std::set<int> failures = {WCRASH_E_IO, WCRASH_E_MEMORY, WCRASH_E_NETWORK, WCRASH_E_HTTP};
        const bool failed = failures.count(result) > 0;
        const bool succeeded = op == "capture" ? result >= 0 : result == WCRASH_OK;
        const bool later = op == "send" && result == WCRASH_LATER;
        if (!hit && !succeeded) faults.push_back("without a fault the result is " + v.at("result"));
        if (!succeeded && !failed && !later) faults.push_back("unclear result " + v.at("result"));
        std::vector<ZipEntry> entries;
        if ((op == "capture" || op == "pack") && succeeded) {
            const std::string archive = v.at("archive");
            if (archive.empty() || !readArchive((folder / archive).string(), entries)) {
                faults.push_back("success, but the archive \"" + archive + "\" is not a whole zip");
            } else if (op == "pack" && !holdsPendingFiles(entries)) {
                faults.push_back("success, but the pending archive holds other files");
            } else if (op == "capture") {
                bool holdsText = false;
                for (const ZipEntry& entry : entries) holdsText = holdsText || entry.bytes == kScriptText;
                if (!holdsText) faults.push_back("success, but the archive lacks the script text");
            }
        }

        // What reached the collector whole: slot archives as they were, the pending report
        // packed with its files.
        std::set<std::string> delivered;
        for (const wcrash_test::ReceivedRequest& request : received) {
            for (const wcrash_test::ReceivedPart& part : request.parts) {
                if (part.filename.empty() || !request.parsed) continue;
                const std::string path = "CrashDump/" + part.filename;
                if (part.filename == "mymaindump7.zip") {
                    const stdfs::path copy = root() / "received.zip";
                    writeFile(copy, part.content);
                    if (readArchive(copy.string(), entries) && holdsPendingFiles(entries)) delivered.insert("mymaindump7");
                } else if (before.count(path) && before.at(path) == part.content) {
                    delivered.insert(reportOf(path));
                }
            }
        }
        if (op == "send" && succeeded) {
            for (const auto& file : before) {
                const std::string report = reportOf(file.first);
                if (!report.empty() && !delivered.count(report)) {
                    faults.push_back("success, but " + report + " was not delivered");
                    break;
                }
            }
        }

        // Nothing lost or damaged.
        for (const auto& file : before) {
            const std::string& path = file.first;
            const auto now = after.find(path);
            if (path == kSlotIndex) {
                // The slot counter moves on in place; a counter lost or gone back would let a
                // later capture write over an earlier slot.
                const std::string text = now == after.end() ? std::string() : now->second;
                if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
                    std::stol(text) < std::stol(file.second)) {
                    faults.push_back("the slot counter went from \"" + file.second + "\" to \"" + text + "\"");
                }
                continue;
            }
            if (path == "CrashDump/mysendqueue.state") continue;  // the queue's own, rewritten
            if (now == after.end()) {
                if (!delivered.count(reportOf(path))) faults.push_back(path + " was lost");
            } else if (now->second != file.second) {
                faults.push_back(path + " was changed");
            }
        }
        // An archive left behind is one the queue will send: it must be whole.
        for (const auto& file : after) {
            if (before.count(file.first) || !isArchiveName(file.first)) continue;
            if (!readArchive((folder / file.first).string(), entries)) {
                faults.push_back("a broken archive was left: " + file.first);
            }
        }
        if (!faults.empty()) {
            faults.insert(faults.begin(), "result " + v.at("result") + (hit ? ", fault reached (" + v.at("failed_call") + ")" : ", no fault") +
                                              " (" + v.at("calls") + " calls)");
        }
        return faults;
    }

    // The pending report's files, each whole, or cut short where its read failed: a listed
    // file that cannot be read is packed as far as it could be read, and stays on disk.
    bool holdsPendingFiles(const std::vector<ZipEntry>& entries) const {
        if (entries.size() != pendingEntries_.size()) return false;
        for (size_t i = 0; i < entries.size(); ++i) {
            const ZipEntry& whole = pendingEntries_[i];
            if (entries[i].name != whole.name || whole.bytes.compare(0, entries[i].bytes.size(), entries[i].bytes) != 0) {
                return false;
            }
        }
        return true;
    }

    std::vector<ZipEntry> pendingEntries_;
};

TEST_P(FaultSweepTest, EveryNthCallFailsCleanly) {
    const SweepCase sweep = GetParam();
    wcrash_test::LoopbackServer collector;
    collector.answer(200, "ok");
    const std::string url = collector.url("/upload");
    ASSERT_NO_FATAL_FAILURE(makeTemplate(url));
    collector.takeRequests();

    const stdfs::path folder = root() / "trial";
    long cleanAt = 0;
    int  faultyNs = 0;
    for (long n = 1; n <= kLastN && cleanAt == 0; ++n) {
        std::error_code ignored;
        stdfs::remove_all(folder, ignored);
        stdfs::copy(root() / "template", folder, stdfs::copy_options::recursive);
        const Snapshot before = treeSnapshot(folder);
        const Trial trial{sweep.operation, sweep.kind, n, folder.string(), url};
        const TrialRun run = runTrial(trial);
        const std::vector<std::string> faults = check(trial, run, before, collector.takeRequests());
        if (!faults.empty()) {
            std::string text;
            for (const std::string& fault : faults) text += "\n  " + fault;
            ADD_FAILURE() << sweep << " at N=" << n << ":" << text;
            // A few are enough to see what is wrong; the rest would repeat them.
            if (++faultyNs == 5) break;
        }
        if (run.ended && run.values.at("hit") == "0") cleanAt = n;
    }
    const char* what = std::string(sweep.kind) == "file" ? "file calls" : "allocations";
    if (cleanAt > 0) {
        std::printf("fault sweep: %s clean at N=%ld %s\n", sweep.operation, cleanAt, what);
    } else if (faultyNs < 5) {
        ADD_FAILURE() << sweep << " still meets a fault at N=" << kLastN;
    }
}

// The allocation sweep runs on Linux; the Windows one shows the file calls under Wine, where
// each N is a new process.
const SweepCase kSweeps[] = {
    {"capture", "file"},
    {"pack", "file"},
    {"send", "file"},
#if !defined(_WIN32)
    {"capture", "alloc"},
    {"pack", "alloc"},
    {"send", "alloc"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweepTest, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<SweepCase>& sweepCase) {
                             return std::string(sweepCase.param.operation) + "_" + sweepCase.param.kind;
                         });

}  // namespace

int main(int argc, char** argv) {
    // A trial's child under Windows: --fault-trial OPERATION KIND N FOLDER URL.
    if (argc == 7 && std::strcmp(argv[1], "--fault-trial") == 0) {
        const Trial trial{argv[2], argv[3], std::atol(argv[4]), argv[5], argv[6]};
        stdfs::current_path(trial.folder);
        const Values values = runOperation(trial);
        std::printf("fault-trial-values\n");
        for (const auto& value : values) std::printf("%s=%s\n", value.first.c_str(), value.second.c_str());
        std::fflush(stdout);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
